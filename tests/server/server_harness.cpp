// The raw HTTP and packet helpers of server_harness.h.
#include "server_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace tvxtest {

Socket Connect(uint16_t port) { return ConnectTo("127.0.0.1", port); }

// The returned Socket holds -1 when the socket or the connection fails, so callers test fd() < 0
// before they send.
Socket ConnectTo(const char* address, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, address, &addr.sin_addr);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    fd = -1;
  }
  return Socket(fd);
}

Socket ConnectFrom(const char* source, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
                  connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)) {
    close(fd);
    fd = -1;
  }
  return Socket(fd);
}

// send may take only part of the data, so the loop goes on from the first unsent byte.
// MSG_NOSIGNAL turns a write to a closed connection into a false return; without it SIGPIPE would
// end the test process.
bool SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The limit covers the whole read, not each wait, so a peer that trickles bytes can't extend it.
// Whatever arrived is returned in every case. timed_out is only ever set to true: the caller must
// start it at false.
std::string ReadToClose(int fd, int limit_ms, bool* timed_out) {
  std::string data;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // The count is tested first because a negative timeout would make poll wait forever. A poll
    // error is reported as a timeout too.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      if (timed_out) *timed_out = true;
      return data;
    }
    char buffer[65536];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return data;
    data.append(buffer, static_cast<size_t>(n));
  }
}

// An empty string means no connection, a failed send or no reply. The request should ask the
// server to close, or the read lasts until limit_ms.
std::string RawExchange(uint16_t port, const std::string& request, int limit_ms) {
  Socket s = Connect(port);
  if (s.fd() < 0 || !SendAll(s.fd(), request)) return {};
  return ReadToClose(s.fd(), limit_ms);
}

std::string PostRequest(const std::string& body) {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
         "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A reply whose Content-Length is absent or differs from the bytes received gets status 0 but
// keeps its head and body, so a truncated 200 can't pass for a good one.
Response ParseResponse(const std::string& raw) {
  Response r;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || std::sscanf(raw.c_str(), "HTTP/1.1 %d", &r.status) != 1) return r;
  r.head = raw.substr(0, end + 4);
  r.body = raw.substr(end + 4);
  size_t at = r.head.find("Content-Length: ");
  if (at == std::string::npos || std::stoul(r.head.substr(at + 16)) != r.body.size()) r.status = 0;
  return r;
}

Response Post(uint16_t port, const std::string& body) {
  return ParseResponse(RawExchange(port, PostRequest(body)));
}

// Only the connection goes to the given address; the Host header is still 127.0.0.1.
Response PostTo(const char* address, uint16_t port, const std::string& body) {
  Socket s = ConnectTo(address, port);
  if (s.fd() < 0 || !SendAll(s.fd(), PostRequest(body))) return {};
  return ParseResponse(ReadToClose(s.fd()));
}

Response Get(uint16_t port, const std::string& path) {
  return ParseResponse(RawExchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
}

std::vector<uint64_t> IssuedUserIds(const ServerProcess& server) {
  std::vector<uint64_t> ids;
  if (server.admin == 0) return ids;
  const Response r = Get(server.admin, "/status");
  if (r.status != 200) return ids;
  // {"users_issued":N,...,"users":[{"id":"<16 hex>","registered":true|false,...},...],"units":[...
  // A user who only appears through units of theirs is not registered: not issued here.
  const size_t begin = r.body.find("\"users\":[");
  const size_t end = r.body.find("],\"units\":[", begin);
  if (begin == std::string::npos || end == std::string::npos) return ids;
  const std::string entry = "{\"id\":\"";
  const std::string registered = "\",\"registered\":true";
  // The bound at end keeps the scan inside the users array, so an id within units is not picked
  // up.
  for (size_t at = r.body.find(entry, begin); at != std::string::npos && at < end;
       at = r.body.find(entry, at + 1)) {
    const size_t digits = at + entry.size();
    const size_t quote = r.body.find('"', digits);
    // One ID of unexpected length drops the whole list, so a changed format doesn't yield a
    // partial one.
    if (quote == std::string::npos || quote - digits != 16) return {};
    if (r.body.compare(quote, registered.size(), registered) != 0) continue;
    ids.push_back(std::stoull(r.body.substr(digits, 16), nullptr, 16));
  }
  return ids;
}

// Upper case without leading zeros: 0x1234 gives "1234", where Hex16 gives "0000000000001234".
std::string ClientHex(uint64_t id) {
  char text[24];
  std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(id));
  return text;
}

std::string Hex16(uint64_t v) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
  return text;
}

// Type 11 asks for a user ID and leaves the bytes from 200 on zero, so challenge counts only for
// type 10. The zero fill also terminates the copied texts.
std::string AssignmentRequestBytes(uint32_t type, uint64_t user_id, uint32_t challenge) {
  std::string p(432, '\0');
  Put32(&p, 0, type);
  Put64(&p, 16, user_id);
  std::memcpy(p.data() + 24, "5.04", 4);
  Put32(&p, 32, 1);
  Put32(&p, 40, 4);
  std::memcpy(p.data() + 48, "tester", 6);
  if (type == 10) {
    Put32(&p, 200, 1);
    Put32(&p, 204, challenge);
    Put32(&p, 208, 5);
  }
  return p;
}

// The last field ends at 268 + 4 = 272, the size callers check before parsing since nothing here
// does.
Assignment ParseAssignment(const std::string& b) {
  Assignment a;
  a.work_server_ip = Get32(b, 0);
  a.core_url = TextAt(b, 4, 127);
  a.news = TextAt(b, 132, 128);
  a.answer = Get32(b, 260);
  a.ticket1 = Get32(b, 264);
  a.ticket2 = Get32(b, 268);
  return a;
}

std::string WorkRequestBytes(uint64_t user_id, uint32_t machine_id, const Assignment& a) {
  std::string p(512, '\0');
  Put32(&p, 0, 100);
  Put32(&p, 4, 101);
  Put32(&p, 8, 504);
  Put32(&p, 84, machine_id);
  Put32(&p, 88, a.work_server_ip);
  std::memcpy(p.data() + 160, "tester", 6);
  p[224] = '0';
  // The sum travels here and the machine ID alone at 84, so subtraction gives the user back:
  // 0x1234 with machine 1 is sent as 0x1235. Unsigned wraparound keeps this true for UINT64_MAX,
  // which is sent as 0.
  Put64(&p, 288, user_id + machine_id);
  Put64(&p, 296, 1000);
  Put32(&p, 304, 1);
  Put32(&p, 308, 4);
  Put32(&p, 332, 1);
  Put32(&p, 336, a.ticket1);
  Put32(&p, 340, a.ticket2);
  Put32(&p, 352, 5);
  Put32(&p, 356, 6);
  return p;
}

// A body shorter than the 512-byte header yields a default WorkUnit. data is everything after the
// header, whatever payload_length says, and is empty for a bare header.
WorkUnit ParseWorkUnit(const std::string& b) {
  WorkUnit u;
  if (b.size() < 512) return u;
  u.type = Get32(b, 0);
  u.core_number = Get32(b, 4);
  u.payload_length = Get32(b, 12);
  u.ws_ip = GetLE32(b, 88);
  u.ws_port = GetLE32(b, 92);
  u.core_name = TextAt(b, 96, 224);
  u.deadline_seconds = static_cast<int32_t>(Get32(b, 320));
  u.cs_ip = GetLE32(b, 344);
  u.data = b.substr(512);
  return u;
}

// Types 300 (work server) and 600 (collection server) share this layout. The result follows the
// header and its size stands at 12: 16 result bytes make a 528-byte packet.
std::string ResultUploadBytes(uint32_t type, uint32_t core_number, uint64_t user_id,
                                     uint32_t machine_id, uint32_t ws_ip, const std::string& result) {
  std::string p(512, '\0');
  Put32(&p, 0, type);
  Put32(&p, 4, core_number);
  Put32(&p, 8, 504);
  Put32(&p, 12, static_cast<uint32_t>(result.size()));
  Put32(&p, 84, machine_id);
  Put32(&p, 88, ws_ip);
  std::memcpy(p.data() + 160, "tester", 6);
  p[224] = '0';
  Put64(&p, 288, user_id + machine_id);
  Put32(&p, 304, 1);
  Put32(&p, 308, 4);
  Put32(&p, 344, ws_ip);
  Put32(&p, 356, 6);
  return p + result;
}

}  // namespace tvxtest
