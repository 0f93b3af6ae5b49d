// Several tvx-server processes of one deployment, each on a loopback
// address of its own and all on one port number: the client reaches a work
// server on the port of the assignment server that answered, and a
// collection server on the work server's port, so a deployment that
// spreads the roles over processes must use one port everywhere. The port
// is one the system hands out on 127.0.0.1; when another process holds it
// on one of the other addresses, the whole set starts again on a new one.
//
//   tvxtest::OnePortServers servers;
//   ASSERT_TRUE(servers.Start({{"127.0.0.2", {"--role", "work", ...}},
//                              {"127.0.0.1", {"--role", "assignment",
//                               "--core-url", "127.0.0.1:@PORT@/cores", ...}}},
//                             &why)) << why;
//   servers[1].admin ...; servers.port() ...
//
// Every process is stopped (SIGTERM, then reaped) when the set goes, or
// killed by its owner through operator[].
#ifndef TVX_TESTS_SUPPORT_ONE_PORT_SERVERS_H
#define TVX_TESTS_SUPPORT_ONE_PORT_SERVERS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/tvx_server.h"

namespace tvxtest {

class OnePortServers {
 public:
  // One process: the address it listens on (its --listen) and its other
  // arguments, in which every "@PORT@" stands for the shared port number.
  struct Process {
    std::string address;
    std::vector<std::string> args;
  };

  OnePortServers() = default;
  ~OnePortServers() { StopAll(); }
  OnePortServers(const OnePortServers&) = delete;
  OnePortServers& operator=(const OnePortServers&) = delete;

  // Starts the processes in this order, each with --listen ADDRESS and
  // --primary PORT; false, with what the last failed process said, when
  // they could not all be started on any of a few ports.
  bool Start(const std::vector<Process>& processes, std::string* error);

  uint16_t port() const { return port_; }
  size_t size() const { return servers_.size(); }
  ServerProcess& operator[](size_t i) { return *servers_[i]; }

  // Stops every process still running; true when each stopped cleanly.
  bool StopAll();

 private:
  std::vector<std::unique_ptr<ServerProcess>> servers_;
  uint16_t port_ = 0;
};

// The text with every "@PORT@" replaced by the port number.
std::string WithPort(const std::string& text, uint16_t port);

}  // namespace tvxtest

#endif  // TVX_TESTS_SUPPORT_ONE_PORT_SERVERS_H
