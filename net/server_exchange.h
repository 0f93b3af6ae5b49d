// One server conversation: a binary packet POSTed to "/" of a server, the
// reply read from the start of the response body. A conversation whose reply
// goes on (the unit data after a work assignment) keeps its connection in a
// ServerConnection until doReadBytes has read the rest.
#ifndef TVX_NET_SERVER_EXCHANGE_H
#define TVX_NET_SERVER_EXCHANGE_H

#include <cstdint>
#include <memory>

#include "lib/v3.h"

// Every send and every receive of a conversation is limited to 30 minutes.
constexpr uint32_t kExchangeTimeLimitMs = 1800000;

// The slowest transfer an exchange is still waited for, in bytes per second.
// A volunteer's link is far faster than this; a server that trickles its
// answer more slowly is holding the client, not serving it.
constexpr uint64_t kSlowestTransferRate = 1024;

// The deadline of one whole exchange that moves `bytes` of packets (sent
// and received): one full read limit, for a server that takes its time
// before it answers, plus the time the bytes take at the slowest rate. The
// per-read limit alone would let a server that sends one byte every 29
// minutes stall the work cycle for ever; with this a trickled head or reply
// ends the exchange after the budget, while a genuine transfer of a few
// megabytes on a slow link keeps well over an hour beyond the half hour.
// Saturates at the largest limit (about 49 days).
uint32_t ExchangeDeadlineMs(uint64_t bytes);

enum : int32_t {
  kServerConnectionHTTP = 0,  // the only kind this client creates
};

// Owns a kept connection. Dropping the record closes whatever it still holds,
// so an early return can never leak a socket.
struct ServerConnection {
  int32_t kind = kServerConnectionHTTP;
  std::unique_ptr<v3HTTPConnection> connection;

  ServerConnection() = default;
  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;
};

// Opens (without connecting) an HTTP connection to url with the configured
// proxy, exactly as every conversation of the client does. Result of
// v3HTTPOpen.
int OpenServerURL(v3HTTPConnection* connection, const char* url);

// host: dotted address or host name (at most 128 characters are used).
// keep set: on success the open connection moves into *kept, positioned just
// after the reply; the caller finishes it with doReadBytes, keep clear.
int ServerExchange(const char* host, uint16_t port, const void* request, uint64_t request_length,
                   void* reply, uint64_t reply_length, bool keep, ServerConnection* kept);

// Reads exactly count bytes from a kept connection. keep clear closes and
// frees the connection afterwards; count 0 with keep clear abandons it.
int doReadBytes(ServerConnection* kept, void* buffer, uint64_t count, bool keep);

// Reads a response body's first `wanted` bytes, skipping one stray CR LF in
// front of them. 0 (with *delivered possibly short), or -1 when the
// connection cannot be read at all.
int CliHTTPRecv(void* buffer, uint64_t* delivered, v3HTTPConnection* connection, uint64_t wanted,
                uint32_t time_limit_ms);

#endif  // TVX_NET_SERVER_EXCHANGE_H
