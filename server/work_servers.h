// The work servers an assignment server sends its clients to
// (--work-server IP[,weight=N][,health=ADDR:PORT], one per server), and the
// choice among them: smooth weighted round-robin over the servers whose
// last health check passed. The rotation is deterministic, so over any
// whole number of rounds each healthy server is named exactly in
// proportion to its weight.
//
// The health state is set by the health poller's thread (health_poller.h)
// and read by the handlers; both go through the pool's one mutex, held
// for a few assignments of integers and never across a network exchange.
#ifndef TVX_SERVER_WORK_SERVERS_H
#define TVX_SERVER_WORK_SERVERS_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace tvxserver {

class Counter;
class Gauge;
class Metrics;

constexpr unsigned kMaxWorkServerWeight = 1000;
// More work servers than an assignment server could sensibly watch is a
// mistake in the configuration.
constexpr size_t kMaxWorkServers = 256;

struct WorkServerSpec {
  uint32_t ip = 0;        // what assignments name, host order
  unsigned weight = 1;    // 1..kMaxWorkServerWeight
  // Where its /health is asked; port 0: ip on our own primary port, which
  // is where clients reach it.
  uint32_t health_ip = 0;
  uint16_t health_port = 0;
};

// Parses one --work-server value. The address must be one a client can be
// sent to; false (with nothing changed) otherwise.
bool ParseWorkServer(std::string_view text, WorkServerSpec* spec);

class WorkServerPool {
 public:
  // Takes the servers (before any thread uses the pool) and registers
  // their metrics: tvx_work_server_up{server} (1 until a check fails) and
  // tvx_assignments_total{server}.
  void Configure(const std::vector<WorkServerSpec>& servers, Metrics& metrics);

  bool empty() const { return servers_.empty(); }
  size_t size() const { return servers_.size(); }
  const WorkServerSpec& spec(size_t i) const { return servers_[i].spec; }

  // The outcome of server i's last check. A change of which servers are
  // healthy starts the rotation afresh, so that the proportions hold from
  // there on.
  void SetHealthy(size_t i, bool healthy);

  // The next healthy server to name in an assignment, counted as one
  // assignment to it; nothing when none is healthy.
  std::optional<uint32_t> Pick();

 private:
  struct Server {
    WorkServerSpec spec;
    bool healthy = true;     // before the first check a server counts healthy
    int64_t current = 0;     // its running weight in the rotation
    Gauge* up = nullptr;
    Counter* assigned = nullptr;
  };
  std::mutex mutex_;  // guards each server's healthy and current (handlers, poller)
  std::vector<Server> servers_;
};

}  // namespace tvxserver

#endif  // TVX_SERVER_WORK_SERVERS_H
