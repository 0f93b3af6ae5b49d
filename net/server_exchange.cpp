// The HTTP side of every server conversation.
#include "net/server_exchange.h"

#include <new>

#include "local/log.h"
#include "local/settings.h"

namespace {

// v3HTTPRead delivers what one receive brought; a reply or a payload is read
// until it is complete, a read brings nothing more, or the body is over. A
// chunked body's last chunk puts the connection back in the ready phase at
// once, and a connection that failed is back in the opened phase: reading
// on would only be refused, and what arrived so far is all there is.
int ReadFully(v3HTTPConnection* connection, uint8_t* buffer, uint64_t wanted, uint64_t* got,
              uint32_t time_limit_ms) {
  *got = 0;
  while (*got < wanted && connection->phase == kV3HTTPPhaseBody) {
    uint64_t piece = 0;
    const int r = v3HTTPRead(buffer + *got, &piece, connection, wanted - *got, time_limit_ms);
    if (r != kV3HTTPOk) return -1;
    if (piece == 0) break;
    *got += piece;
  }
  return 0;
}

}  // namespace

uint32_t ExchangeDeadlineMs(uint64_t bytes) {
  constexpr uint64_t kLargest = 0xFFFFFFFFu;
  const uint64_t transfer_ms = bytes / kSlowestTransferRate * 1000 +
                               bytes % kSlowestTransferRate * 1000 / kSlowestTransferRate;
  const uint64_t budget = kExchangeTimeLimitMs + transfer_ms;
  return static_cast<uint32_t>(budget < kLargest ? budget : kLargest);
}

ServerConnection::~ServerConnection() {
  if (connection) v3HTTPClose(connection.get());
}

int OpenServerURL(v3HTTPConnection* connection, const char* url) {
  // The credentials go only with a proxy to hand them to: with its host
  // unresolved the client connects straight to the project's servers.
  const bool proxied = g_settings.proxy_ip != 0 && g_settings.proxy_port != 0;
  const char* user = proxied && g_settings.proxy_name[0] != '\0' ? g_settings.proxy_name : nullptr;
  const char* password =
      proxied && g_settings.proxy_password[0] != '\0' ? g_settings.proxy_password : nullptr;
  return v3HTTPOpen(connection, url, g_settings.proxy_ip, g_settings.proxy_port, user, password);
}

int CliHTTPRecv(void* buffer, uint64_t* delivered, v3HTTPConnection* connection, uint64_t wanted,
                uint32_t time_limit_ms) {
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  *delivered = 0;
  if (wanted < 2) return ReadFully(connection, bytes, wanted, delivered, time_limit_ms);
  uint64_t first = 0;
  if (ReadFully(connection, bytes, 2, &first, time_limit_ms) != 0) return -1;
  if (first < 2) {
    // The body ended within its first two bytes: no room for a CR LF.
    *delivered = first;
    return 0;
  }
  if (LogLevel(9)) LogPrintf("Initial: %04X; ", static_cast<unsigned>(bytes[0] | bytes[1] << 8));
  if (bytes[0] == '\r' && bytes[1] == '\n') {
    if (LogLevel(9)) LogPrintf("CliHTTPRecv: Got extra CRLF, ignoring\n");
    return ReadFully(connection, bytes, wanted, delivered, time_limit_ms);
  }
  uint64_t rest = 0;
  const int r = ReadFully(connection, bytes + 2, wanted - 2, &rest, time_limit_ms);
  *delivered = rest + 2;
  return r;
}

int ServerExchange(const char* host, uint16_t port, const void* request, uint64_t request_length,
                   void* reply, uint64_t reply_length, bool keep, ServerConnection* kept) {
  char url[160];
  v3Snprintf(url, sizeof url, "http://%.128s:%u/", host, static_cast<uint32_t>(port));
  if (LogLevel(5)) LogPrintf("Connecting to %s\n", url);

  v3HTTPConnection connection{};
  if (OpenServerURL(&connection, url) != kV3HTTPOk) {
    if (LogLevel(5)) LogPrintf("- Could not v3HTTPOpen\n");
    return -1;
  }
  HTTPCloser open(&connection);
  (void)v3HTTPSetDeadline(&connection, ExchangeDeadlineMs(request_length + reply_length));

  uint32_t status = 0;
  const int posted = v3HTTPPost(&connection, &status, "/", request, request_length,
                                kExchangeTimeLimitMs);
  if (posted != kV3HTTPOk || (status != 200 && status != 100)) {
    if (LogLevel(3)) {
      LogPrintf("- Couldn't send HTTP request to server\n");
      if (status != 0) LogPrintf("  (Got status %u)\n", status);
    }
    return -1;
  }
  if (LogLevel(9)) LogPrintf("Posted data.\n");

  uint64_t got = 0;
  if (CliHTTPRecv(reply, &got, &connection, reply_length, kExchangeTimeLimitMs) != 0 ||
      got != reply_length) {
    return -1;
  }
  if (!keep) return 0;
  if (kept == nullptr) return -1;

  auto moved = std::unique_ptr<v3HTTPConnection>(new (std::nothrow) v3HTTPConnection(connection));
  if (!moved) return -1;
  // The record is a plain one that may be moved bytewise: the heap copy now
  // owns the socket, and the local record must not close it.
  connection = v3HTTPConnection{};
  open.Release();
  if (kept->connection) v3HTTPClose(kept->connection.get());
  kept->kind = kServerConnectionHTTP;
  kept->connection = std::move(moved);
  return 0;
}

int doReadBytes(ServerConnection* kept, void* buffer, uint64_t count, bool keep) {
  if (kept == nullptr) {
    if (LogLevel(3)) LogPrintf("Empty connection\n");
    return -1;
  }
  if (kept->kind != kServerConnectionHTTP) {
    if (LogLevel(3)) LogPrintf("Bad connection type received by doReadBytes\n");
    return -1;
  }
  if (!kept->connection) {
    if (LogLevel(3)) LogPrintf("Connection not vaild for doReadBytes\n");
    return -1;
  }
  uint64_t got = 0;
  // The rest of a reply is an exchange of its own: its deadline starts now.
  if (count != 0) (void)v3HTTPSetDeadline(kept->connection.get(), ExchangeDeadlineMs(count));
  const int r = count == 0 ? 0
                           : ReadFully(kept->connection.get(), static_cast<uint8_t*>(buffer), count,
                                       &got, kExchangeTimeLimitMs);
  if (!keep) {
    v3HTTPClose(kept->connection.get());
    kept->connection.reset();
  }
  return r == 0 && got == count ? 0 : -1;
}
