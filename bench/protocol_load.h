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
//
// For a deployment of several server processes the clients can follow the
// replies as the real client does: the work request to the address the
// assignment names, the result to the unit's work server and, from the
// second failed upload of a unit on, to its collection server, all on the
// one port. They then keep a ledger of every unit they received and what
// became of its result, for the caller to hold against the database.
#ifndef TVX_BENCH_PROTOCOL_LOAD_H
#define TVX_BENCH_PROTOCOL_LOAD_H

#include <cstdint>
#include <string>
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
  // Where the assignment server is (IPv4, host order). With follow_replies
  // every later request goes where the replies send it, on `port`;
  // otherwise every request goes to the assignment server's address.
  uint32_t assignment_ip = 0x7F000001;
  bool follow_replies = false;
};

// One unit a simulated client received, and what became of its result.
struct LedgerEntry {
  uint64_t digest = 0;     // the unit data's digest, as its result names it
  uint64_t user = 0;       // the user it was issued to
  uint32_t ws_ip = 0;      // where the client sends the result (host order)
  uint32_t cs_ip = 0;      // where it falls back to; 0 none
  // The acknowledgment that settled the result (400 accepted, or a refusal
  // code), 0 while none came, and the packet type it answered (300, 600).
  uint32_t ack = 0;
  uint32_t acked_via = 0;
  uint32_t uploads = 0;     // result uploads sent for it
  uint32_t unanswered = 0;  // of them, ones that got no acknowledgment at all
};

struct ProtocolLoadFigures {
  uint64_t requests = 0;   // completed, failed ones included
  uint64_t failures = 0;   // no reply, not 200, or a reply the protocol does not allow
  double seconds = 0;      // from the first request to the last reply
  // To the reply's last byte from connect (a connection per request), or
  // from sending the request (kept connections, as wrk measures).
  double p99_ms = 0;
  uint64_t connections = 0;  // connections opened
  uint64_t by_kind[5] = {};  // user ID, assignment, work, result, collection upload
  uint64_t failures_by_kind[5] = {};
  std::vector<LedgerEntry> ledger;  // filled with follow_replies only
};

extern const char* const kRequestKindNames[5];

ProtocolLoadFigures RunProtocolLoad(const ProtocolLoadOptions& options);

}  // namespace tvxbench

#endif  // TVX_BENCH_PROTOCOL_LOAD_H
