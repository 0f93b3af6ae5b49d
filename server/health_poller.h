// The assignment server's watch over its work servers: every interval it
// asks each one's GET /health and tells the pool (work_servers.h) which
// answered 200. A check that cannot connect, times out or gets any other
// answer marks its server unhealthy at once; the next 200 marks it healthy
// again.
//
// The checks run on a thread of their own with an I/O context of their
// own, all servers of a round at once, so one slow server holds up neither
// the others nor any client request. Each check is bounded in time and in
// the size of the reply it reads.
#ifndef TVX_SERVER_HEALTH_POLLER_H
#define TVX_SERVER_HEALTH_POLLER_H

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "server/work_servers.h"

namespace tvxserver {

// Time a check may take from connect to the end of the reply.
constexpr std::chrono::seconds kHealthCheckTimeout{2};
// The reply's head and body are read up to these sizes; a larger one is a
// failed check.
constexpr uint32_t kHealthHeadLimit = 4096;
constexpr uint64_t kHealthBodyLimit = 1024;

class HealthPoller {
 public:
  HealthPoller(WorkServerPool& pool, std::chrono::seconds interval);
  ~HealthPoller();  // stops the thread
  HealthPoller(const HealthPoller&) = delete;
  HealthPoller& operator=(const HealthPoller&) = delete;

  // Starts the checks; a server without a health port of its own is asked
  // on own_port (our primary port, which clients reach it on too).
  void Start(uint16_t own_port);

  // Ends the checks in progress and the thread; safe to call twice.
  void Stop();

 private:
  void Run(uint16_t own_port);
  void CheckRound(uint16_t own_port);

  WorkServerPool& pool_;
  const std::chrono::seconds interval_;
  boost::asio::io_context io_;  // the checks'; run by thread_ only
  std::mutex mutex_;            // guards stopping_ (thread_ and the stopping thread)
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tvxserver

#endif  // TVX_SERVER_HEALTH_POLLER_H
