// Test helpers for tvx-server: the server process (support/tvx_server.h),
// HTTP over raw sockets, and build the protocol's packets byte by byte from
// the layout tables (independently of the server's own encoders).
#ifndef TVX_TESTS_SERVER_SERVER_HARNESS_H
#define TVX_TESTS_SERVER_SERVER_HARNESS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../support/tvx_server.h"

namespace tvxtest {

// ---------------------------------------------------------------------------
// Raw HTTP over loopback
// ---------------------------------------------------------------------------

class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

Socket Connect(uint16_t port);
// A connection to another loopback address (a server listening on
// 127.0.0.2 only, say).
Socket ConnectTo(const char* address, uint16_t port);
// A connection to 127.0.0.1 from a chosen loopback source address (the
// whole of 127.0.0.0/8 is this machine), for limits kept per address.
Socket ConnectFrom(const char* source, uint16_t port);

bool SendAll(int fd, const std::string& data);

// Everything the peer sends until it closes (or the time limit passes:
// then *timed_out is set).
std::string ReadToClose(int fd, int limit_ms = 10000, bool* timed_out = nullptr);

// Sends raw bytes on a fresh connection and returns all that comes back.
// The server keeps an HTTP/1.1 connection open after its reply unless the
// request says "Connection: close", as PostRequest's and Get's do.
std::string RawExchange(uint16_t port, const std::string& request, int limit_ms = 10000);

std::string PostRequest(const std::string& body);

struct Response {
  int status = 0;
  std::string head;
  std::string body;
};

// Splits a plain (Content-Length) response; status 0 when it is not one.
Response ParseResponse(const std::string& raw);

Response Post(uint16_t port, const std::string& body);
Response PostTo(const char* address, uint16_t port, const std::string& body);

Response Get(uint16_t port, const std::string& path);

// The user IDs the running server has issued, in ascending order, as its
// admin /status lists them: asked of the server itself, so that the test
// does not depend on how the server stores them. Empty when the server has
// no admin listener or /status did not answer.
std::vector<uint64_t> IssuedUserIds(const ServerProcess& server);

// An ID as the client prints it: upper-case hexadecimal, no leading zeros.
std::string ClientHex(uint64_t id);
// Sixteen lower-case hexadecimal digits, as the state and the log write
// user IDs and digests.
std::string Hex16(uint64_t v);

// ---------------------------------------------------------------------------
// Packets, byte by byte
// ---------------------------------------------------------------------------

inline void Put32(std::string* p, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*p)[off + i] = static_cast<char>(v >> (24 - 8 * i));
}
inline void Put64(std::string* p, size_t off, uint64_t v) {
  for (int i = 0; i < 8; ++i) (*p)[off + i] = static_cast<char>(v >> (56 - 8 * i));
}
inline uint32_t Get32(const std::string& p, size_t off) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(p[off + i]);
  return v;
}
inline uint32_t GetLE32(const std::string& p, size_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(p[off + i]);
  return v;
}
inline uint64_t Get64(const std::string& p, size_t off) {
  return uint64_t{Get32(p, off)} << 32 | Get32(p, off + 4);
}
inline std::string TextAt(const std::string& p, size_t off, size_t size) {
  std::string field = p.substr(off, size);
  return field.substr(0, field.find('\0'));
}

// The 432-byte request of types 11 and 10.
std::string AssignmentRequestBytes(uint32_t type, uint64_t user_id, uint32_t challenge);

struct Assignment {
  uint32_t work_server_ip = 0;
  std::string core_url;
  std::string news;
  uint32_t answer = 0;
  uint32_t ticket1 = 0;
  uint32_t ticket2 = 0;
};
Assignment ParseAssignment(const std::string& b);

// The 512-byte work request (type 100) with every field a client sets.
std::string WorkRequestBytes(uint64_t user_id, uint32_t machine_id, const Assignment& a);

struct WorkUnit {
  uint32_t type = 0;
  uint32_t core_number = 0;
  uint32_t payload_length = 0;
  uint32_t ws_ip = 0;
  uint32_t ws_port = 0;
  std::string core_name;
  int32_t deadline_seconds = 0;
  uint32_t cs_ip = 0;
  std::string data;
};
WorkUnit ParseWorkUnit(const std::string& b);

// A result upload (type 300 or 600): the header, then the result bytes.
std::string ResultUploadBytes(uint32_t type, uint32_t core_number, uint64_t user_id,
                                     uint32_t machine_id, uint32_t ws_ip, const std::string& result);

// DESIGN's rule for an authentic assignment answer.
inline bool AnswerAuthentic(uint32_t challenge, uint32_t answer) {
  return answer == 0x54565835u || answer == ((challenge + 0x13579BDFu) ^ 0x2468ACE0u);
}

}  // namespace tvxtest

#endif  // TVX_TESTS_SERVER_SERVER_HARNESS_H
