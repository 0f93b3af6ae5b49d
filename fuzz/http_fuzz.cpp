// The HTTP response reader. A server thread on a loopback port answers one
// GET per input: it reads the request head, sends the rest of the input as
// the whole response, and closes its side, so that every read of the client
// ends with the data or with the end of the connection, never on a time
// limit. The first input byte picks the piece size the client reads the
// body in. Properties: a body never holds more than was sent; a response
// without an HTTP head is delivered whole as the body; a body framed by a
// length or by the connection's end is exactly the bytes after the head.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "lib/descriptor.h"
#include "lib/v3.h"

namespace {

// Generous: the server never keeps the client waiting, this only bounds a
// run should it ever do so.
constexpr uint32_t kTimeLimitMs = 10000;
constexpr size_t kRequestHeadMax = 8192;

using file_descriptor::Descriptor;

// The listening socket, made once for the whole run.
struct Listener {
  Descriptor fd{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  uint16_t port = 0;
  Listener() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof sa;
    if (fd.get() < 0 || bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(fd.get(), 4) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
      tvxfuzz::Fault("no loopback listener");
    }
    port = ntohs(sa.sin_port);
  }
};

Listener& TheListener() {
  static Listener listener;
  return listener;
}

// One exchange on the server side. Stops early when `stop` becomes readable
// (the client side is done without having connected).
void Serve(int listen_fd, int stop, std::string_view response) {
  pollfd wait[2] = {{listen_fd, POLLIN, 0}, {stop, POLLIN, 0}};
  if (poll(wait, 2, -1) <= 0 || (wait[0].revents & POLLIN) == 0) return;
  Descriptor conn(accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
  if (conn.get() < 0) return;
  // The request head first: closing with unread bytes would reset the
  // connection and could cost the client bytes it has not read yet.
  std::string head;
  char byte = 0;
  while (head.size() < kRequestHeadMax && head.find("\r\n\r\n") == std::string::npos &&
         recv(conn.get(), &byte, 1, 0) == 1) {
    head += byte;
  }
  size_t sent = 0;
  while (sent < response.size()) {
    const ssize_t n =
        send(conn.get(), response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(conn.get(), SHUT_WR);
  // Whatever the client still sends (a second request) is read and dropped
  // until it closes.
  char sink[512];
  while (recv(conn.get(), sink, sizeof sink, 0) > 0) {
  }
}

struct ClientResult {
  int get = 0;
  uint32_t body_mode = 0;
  uint32_t head_length = 0;  // bytes of the response the head took
  uint32_t content_length = 0;
  std::string body;
};

ClientResult Fetch(uint16_t port, size_t piece, size_t sent) {
  ClientResult result;
  v3HTTPConnection c{};
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  if (v3HTTPOpen(&c, url.c_str(), 0, 0, nullptr, nullptr) != kV3HTTPOk)
    tvxfuzz::Fault("open failed");
  uint32_t status = 0;
  result.get = v3HTTPGet(&c, &status, "/unit", kTimeLimitMs);
  if (result.get == kV3HTTPOk) {
    result.body_mode = c.body_mode;
    // The head record holds the head and a terminating zero; without a
    // head it holds the bytes read while looking for one.
    if (c.body_mode != kV3HTTPBodyRaw)
      result.head_length = static_cast<uint32_t>(v3BufferLength(&c.head) - 1);
    result.content_length = c.remaining;
    std::vector<uint8_t> buffer(piece);
    // Each read either delivers or ends the body; more reads than bytes sent
    // means the reader is stuck.
    for (size_t reads = 0; reads <= sent + 2; ++reads) {
      uint64_t got = 0;
      const int r = v3HTTPRead(buffer.data(), &got, &c, piece, kTimeLimitMs);
      // A fault found just after a full read ends the body phase; the next
      // read says so.
      if (r == kV3HTTPWrongPhase && c.phase != kV3HTTPPhaseBody && got == 0) break;
      tvxfuzz::Expect(r == kV3HTTPOk, "reads in the body succeed");
      tvxfuzz::Expect(got <= piece, "a read delivers at most what was asked");
      result.body.append(reinterpret_cast<const char*>(buffer.data()), got);
      if (got < piece) break;
    }
  }
  v3HTTPClose(&c);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TheListener();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tvxfuzz::InputReader in(data, size);
  const size_t piece = 1 + in.Byte() % 128;
  const std::string_view response = in.RestText();

  int stop[2];
  if (pipe(stop) != 0) tvxfuzz::Fault("no pipe");
  Descriptor stop_read(stop[0]);
  Descriptor stop_write(stop[1]);
  std::thread server(Serve, TheListener().fd.get(), stop_read.get(), response);
  const ClientResult result = Fetch(TheListener().port, piece, response.size());
  const char done = 1;
  (void)!write(stop_write.get(), &done, 1);
  server.join();

  if (result.get != kV3HTTPOk) return 0;
  tvxfuzz::Expect(result.body.size() <= response.size(), "the body holds no more than was sent");
  if (result.body_mode == kV3HTTPBodyRaw) {
    tvxfuzz::Expect(result.body == response, "a response without a head is all body");
    return 0;
  }
  tvxfuzz::Expect(result.head_length <= response.size(), "the head is part of the response");
  const std::string_view after_head = response.substr(result.head_length);
  if (result.body_mode == kV3HTTPBodyUntilClose) {
    tvxfuzz::Expect(result.body == after_head, "a body until close is everything after the head");
  } else if (result.body_mode == kV3HTTPBodyLength) {
    tvxfuzz::Expect(result.body == after_head.substr(0, result.content_length),
                    "a body of a length is that many bytes after the head");
  }
  return 0;
}
