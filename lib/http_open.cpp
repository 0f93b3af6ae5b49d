// HTTP connections: opening one on a URL (host, port, proxy and the proxy's
// Basic authorization line), giving it a deadline, and closing it again.
#include "lib/http_internal.h"

namespace {

constexpr char kScheme[] = "http://";
constexpr uint64_t kSchemeLength = 7;
constexpr uint64_t kShortestURL = 8;  // a URL must be longer than this
constexpr uint32_t kDefaultPort = 80;
constexpr uint32_t kLargestPort = 65535;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The scheme is "http" in any letter case, then "://".
bool HasScheme(const char* url) {
  for (uint64_t i = 0; i < kSchemeLength; ++i) {
    if (Lower(url[i]) != kScheme[i]) return false;
  }
  return true;
}

// The host goes into the request line and the Host header as it stands:
// blanks and control characters could end a line or add header lines there.
bool SafeHostByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b > ' ' && b != 0x7F;
}

// Copies the host part of the URL (up to the first "/") into the record.
bool TakeHost(v3HTTPConnection* c, const char* url) {
  const char* host = url + kSchemeLength;
  uint64_t n = 0;
  while (host[n] != '\0' && host[n] != '/') {
    if (n == kV3HTTPHostMax || !SafeHostByte(host[n])) return false;
    c->host[n] = host[n];
    ++n;
  }
  c->host[n] = '\0';
  return n > 0;
}

// The port after the first ":" of the host, or 80 without one.
bool TakePort(v3HTTPConnection* c, uint64_t* name_length) {
  const char* colon = v3StrChar(c->host, ':', kV3HTTPHostMax + 1);
  *name_length = colon == nullptr ? v3StrLen(c->host) : static_cast<uint64_t>(colon - c->host);
  uint32_t port = kDefaultPort;
  if (colon != nullptr &&
      (v3TextToInt(&port, 4, nullptr, colon + 1, 10) != 0 || port > kLargestPort)) {
    return false;
  }
  c->server_port = static_cast<uint16_t>(port);
  return true;
}

bool ResolveServer(v3HTTPConnection* c, uint64_t name_length) {
  char name[kV3HTTPHostMax + 1];
  v3MemCopy(name, c->host, name_length);
  name[name_length] = '\0';
  return v3HostResolve(&c->server_address, 1, name) == 1;
}

// Wipes a text that held a secret before its memory goes back.
void FreeSecret(char* text) {
  if (text == nullptr) return;
  v3MemSet(text, v3StrLen(text), 0);
  v3MemFree(text);
}

// "Proxy-Authorization: Basic <user:password in Base64>\r\n".
int BuildProxyAuthorization(v3HTTPConnection* c, const char* user, const char* password) {
  v3Buffer encoded{};
  v3Encoder encoder{};
  int r = v3EncoderInit(&encoded, &encoder, v3Base64EncodeInit, v3Base64EncodeUpdate,
                        v3Base64EncodeFinal, v3Base64DecodeInit, v3Base64DecodeUpdate,
                        v3Base64DecodeFinal, kV3EncoderEncode, 0, nullptr);
  if (r == kV3EncoderOk) {
    const char* parts[] = {user, ":", password};
    for (const char* part : parts) {
      if (r == kV3EncoderOk) r = v3EncoderUpdate(&encoded, &encoder, part, v3StrLen(part));
    }
    const int ended = v3EncoderEnd(&encoded, &encoder);
    if (r == kV3EncoderOk) r = ended;
  }
  const uint64_t length = v3BufferLength(&encoded);
  if (r == kV3EncoderOk) {
    const uint64_t size = length + sizeof "Proxy-Authorization: Basic \r\n";
    c->proxy_authorization = static_cast<char*>(v3MemAlloc(size, kV3MemOrdinary));
    if (c->proxy_authorization == nullptr) {
      r = kV3HTTPNoMemory;
    } else {
      v3Snprintf(c->proxy_authorization, size, "Proxy-Authorization: Basic %.*s\r\n",
                 static_cast<uint32_t>(length),
                 reinterpret_cast<const char*>(v3BufferData(&encoded)));
    }
  }
  if (encoded.storage != nullptr) v3MemSet(encoded.storage, encoded.capacity, 0);
  v3BufferFree(&encoded);
  return r == kV3EncoderOk ? kV3HTTPOk : kV3HTTPNoMemory;
}

int Open(v3HTTPConnection* c, const char* url, uint32_t proxy_address, uint16_t proxy_port,
         const char* proxy_user, const char* proxy_password) {
  if (v3StrLen(url) <= kShortestURL || !HasScheme(url)) return kV3HTTPBadURL;
  if (!TakeHost(c, url)) return kV3HTTPBadURL;
  uint64_t name_length = 0;
  if (!TakePort(c, &name_length)) return kV3HTTPBadURL;
  if (proxy_address != 0 && proxy_port != 0) {
    // The proxy resolves the server's name; the client never does.
    c->proxy_address = proxy_address;
    c->proxy_port = proxy_port;
  } else if (!ResolveServer(c, name_length)) {
    return kV3HTTPBadURL;
  }
  // The credentials are the proxy's: a connection that goes straight to the
  // server never carries them, whatever the caller handed over.
  if (c->proxy_address != 0 && proxy_user != nullptr && proxy_password != nullptr) {
    if (const int r = BuildProxyAuthorization(c, proxy_user, proxy_password); r != kV3HTTPOk) {
      return r;
    }
  }
  c->body_mode = kV3HTTPBodyLength;
  c->remaining = 0;
  c->phase = kV3HTTPPhaseOpened;
  return kV3HTTPOk;
}

}  // namespace

int v3HTTPOpen(v3HTTPConnection* connection, const char* url, uint32_t proxy_address,
               uint16_t proxy_port, const char* proxy_user, const char* proxy_password) {
  if (connection == nullptr || url == nullptr) return kV3HTTPBadArgument;
  if (connection->phase != kV3HTTPPhaseNotOpen) return kV3HTTPWrongPhase;
  const int r = Open(connection, url, proxy_address, proxy_port, proxy_user, proxy_password);
  // A refused open leaves the record as it was handed over: all zero.
  if (r != kV3HTTPOk) v3HTTPClose(connection);
  return r;
}

int v3HTTPClose(v3HTTPConnection* connection) {
  if (connection == nullptr) return kV3HTTPBadArgument;
  v3SocketClose(&connection->socket);
  if (connection->head_present) v3BufferFree(&connection->head);
  FreeSecret(connection->proxy_authorization);
  *connection = v3HTTPConnection{};
  return kV3HTTPOk;
}

int v3HTTPSetDeadline(v3HTTPConnection* connection, uint32_t time_limit_ms) {
  if (connection == nullptr) return kV3HTTPBadArgument;
  if (connection->phase == kV3HTTPPhaseNotOpen) return kV3HTTPWrongPhase;
  // The socket keeps the deadline across the reconnects of a connection
  // that cannot be reused, so it covers the whole of what follows.
  return v3SocketSetDeadline(&connection->socket, time_limit_ms) == kV3SocketOk ? kV3HTTPOk
                                                                                : kV3HTTPBadArgument;
}

void v3http::Drop(v3HTTPConnection* connection) {
  v3SocketClose(&connection->socket);
  connection->phase = kV3HTTPPhaseOpened;
}
