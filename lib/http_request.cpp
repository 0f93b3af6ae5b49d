// HTTP requests: GET and POST with an absolute URI in the request line, over
// the kept connection when the last response allows it, else a new one.
#include "lib/http_internal.h"

namespace {

// Room for the request line and header lines around the variable parts.
constexpr uint64_t kHeadFixedRoom = 160;

// The path goes into the request line as it stands: a blank or a control
// character there could split the line or add header lines.
bool SafePath(const char* path) {
  for (const char* p = path; *p != '\0'; ++p) {
    const auto b = static_cast<unsigned char>(*p);
    if (b <= ' ' || b == 0x7F) return false;
  }
  return true;
}

// A buffer from the allocator, wiped before it is released: a request head
// may carry the proxy's credentials.
class HeadText {
 public:
  explicit HeadText(uint64_t size)
      : text_(static_cast<char*>(v3MemAlloc(size, kV3MemOrdinary))), size_(size) {}
  ~HeadText() {
    if (text_ == nullptr) return;
    v3MemSet(text_, size_, 0);
    v3MemFree(text_);
  }
  HeadText(const HeadText&) = delete;
  HeadText& operator=(const HeadText&) = delete;
  char* text() const { return text_; }
  uint64_t size() const { return size_; }

 private:
  char* text_;
  uint64_t size_;
};

// Makes sure the connection is ready for a request: a connection that may
// not carry another one is closed and made again.
int Connect(v3HTTPConnection* c) {
  if (!c->reusable) {
    v3SocketClose(&c->socket);
    c->phase = kV3HTTPPhaseOpened;
  }
  if (c->phase == kV3HTTPPhaseOpened) {
    const bool proxied = c->proxy_address != 0;
    const int r = v3SocketConnect(&c->socket, proxied ? c->proxy_address : c->server_address,
                                  proxied ? c->proxy_port : c->server_port);
    if (r != kV3SocketOk) return kV3HTTPRequestFailed;
    c->phase = kV3HTTPPhaseReady;
  }
  return c->phase == kV3HTTPPhaseReady ? kV3HTTPOk : kV3HTTPWrongPhase;
}

bool Send(v3HTTPConnection* c, const void* bytes, uint64_t length) {
  uint64_t sent = 0;
  if (v3SocketSend(&c->socket, &sent, bytes, length) == kV3SocketOk) return true;
  c->phase = kV3HTTPPhaseOpened;
  return false;
}

// One request: the head, then for a POST the body, then the response head.
int Request(v3HTTPConnection* c, uint32_t* status, const char* path, const void* body,
            uint64_t body_length, bool post, uint32_t time_limit_ms) {
  if (status != nullptr) *status = 0;
  if (c == nullptr || status == nullptr || path == nullptr) return kV3HTTPBadArgument;
  if (post && ((body == nullptr && body_length > 0) || body_length > 0xFFFFFFFFull)) {
    return kV3HTTPBadArgument;
  }
  if (!SafePath(path)) return kV3HTTPBadArgument;
  if (c->phase == kV3HTTPPhaseNotOpen) return kV3HTTPWrongPhase;
  if (const int r = Connect(c); r != kV3HTTPOk) return r;

  const uint32_t host_length = static_cast<uint32_t>(v3StrLen(c->host));
  const uint64_t path_length = v3StrLen(path);
  const uint64_t auth_length = v3StrLen(c->proxy_authorization);
  HeadText head(2 * uint64_t{host_length} + path_length + auth_length + kHeadFixedRoom);
  if (head.text() == nullptr) return kV3HTTPNoMemory;
  // The second empty line slot would hold the origin server's authorization.
  const uint64_t head_length =
      post
          ? v3Snprintf(head.text(), head.size(),
                       "POST http://%.*s%.*s HTTP/1.1\r\nHost: %.*s\r\n%.*s%.*s"
                       "Connection: Keep-Alive\r\nContent-Length: %u\r\n\r\n",
                       host_length, c->host, static_cast<uint32_t>(path_length), path, host_length,
                       c->host, static_cast<uint32_t>(auth_length), c->proxy_authorization, 0u, "",
                       static_cast<uint32_t>(body_length))
          : v3Snprintf(head.text(), head.size(),
                       "GET http://%.*s%.*s HTTP/1.1\r\nHost: %.*s\r\n%.*s%.*s"
                       "Connection: Keep-Alive\r\n\r\n",
                       host_length, c->host, static_cast<uint32_t>(path_length), path, host_length,
                       c->host, static_cast<uint32_t>(auth_length), c->proxy_authorization, 0u, "");
  if (!Send(c, head.text(), head_length)) return kV3HTTPRequestFailed;
  if (post && body_length > 0 && !Send(c, body, body_length)) return kV3HTTPRequestFailed;

  if (const int r = v3http::ReadHead(c, time_limit_ms); r != kV3HTTPOk) return r;
  *status = c->status;
  return kV3HTTPOk;
}

}  // namespace

int v3HTTPGet(v3HTTPConnection* connection, uint32_t* status, const char* path,
              uint32_t time_limit_ms) {
  return Request(connection, status, path, nullptr, 0, false, time_limit_ms);
}

int v3HTTPPost(v3HTTPConnection* connection, uint32_t* status, const char* path, const void* body,
               uint64_t body_length, uint32_t time_limit_ms) {
  return Request(connection, status, path, body, body_length, true, time_limit_ms);
}
