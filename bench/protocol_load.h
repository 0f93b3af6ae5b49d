// The load benchmark's own driver: simulated clients, each running the
// protocol in a loop as a real client does (a user ID once, then
// assignment, work request, result upload, again and again), every
// request on a fresh connection that the client closes once it has read the
// reply, as the real client's HTTP layer does. Built like wrk: a few
// threads, each driving its share of the connections through one epoll
// set, so that the server and the reference web server are loaded by the
// same kind of client with the same number of threads and connections.
#ifndef TVX_BENCH_PROTOCOL_LOAD_H
#define TVX_BENCH_PROTOCOL_LOAD_H

#include <cstdint>
#include <vector>

namespace tvxbench {

struct ProtocolLoadOptions {
  uint16_t port = 0;       // the server's primary port on 127.0.0.1
  int threads = 2;
  int connections = 500;   // simulated clients, each with one request in flight
  int seconds = 10;        // no request starts after this; those in flight finish
  int request_limit_ms = 60000;  // a request not answered by then has failed
};

struct ProtocolLoadFigures {
  uint64_t requests = 0;   // completed, failed ones included
  uint64_t failures = 0;   // no reply, not 200, or a reply the protocol does not allow
  double seconds = 0;      // from the first request to the last reply
  double p99_ms = 0;       // from connect to the reply's last byte
  uint64_t by_kind[4] = {};  // user ID, assignment, work, result
};

ProtocolLoadFigures RunProtocolLoad(const ProtocolLoadOptions& options);

}  // namespace tvxbench

#endif  // TVX_BENCH_PROTOCOL_LOAD_H
