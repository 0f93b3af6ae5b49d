// The load benchmark's own driver: simulated clients, each running the
// protocol in a loop as a real client does (a user ID once, then
// assignment, work request, result upload, again and again). In one mode
// every request goes on a fresh connection that the client closes once it
// has read the reply, as the real client's HTTP layer does; in the other
// each client keeps its connection for the next request, as wrk does and
// as a front like nginx does with its pool of connections to the server.
// Built like wrk: a few threads, each driving its share of the connections
// through one epoll set, so that the server and the reference web server
// are loaded by the same kind of client with the same number of threads
// and connections.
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
  // Each client sends its next request on the connection of the last one
  // (a new connection only when the server closed it); otherwise every
  // request has a connection of its own.
  bool keep_alive = false;
};

struct ProtocolLoadFigures {
  uint64_t requests = 0;   // completed, failed ones included
  uint64_t failures = 0;   // no reply, not 200, or a reply the protocol does not allow
  double seconds = 0;      // from the first request to the last reply
  // To the reply's last byte from connect (a connection per request), or
  // from sending the request (kept connections, as wrk measures).
  double p99_ms = 0;
  uint64_t connections = 0;  // connections opened
  uint64_t by_kind[4] = {};  // user ID, assignment, work, result
};

ProtocolLoadFigures RunProtocolLoad(const ProtocolLoadOptions& options);

}  // namespace tvxbench

#endif  // TVX_BENCH_PROTOCOL_LOAD_H
