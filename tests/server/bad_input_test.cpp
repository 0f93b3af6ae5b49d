// Bad input never crashes tvx-server and never changes what it stores:
// each request gets a refusal or a closed connection, the state reported
// before and after is the same, and the server still serves afterwards.
#include <gtest/gtest.h>

#include "server_fixture.h"

namespace tvxtest {
namespace {

// Sends malformed HTTP, packets of the wrong size or type and unfinished requests to a live
// server. A real unit is issued and the status text saved before the table of requests runs, so
// the same text and an accepted result afterwards show that nothing was disturbed. Typed builds a
// zero-filled packet with just a type in its first four bytes; below four bytes it stays all
// zeros. The second test holds connections open with bodies that never arrive and asks for user
// IDs meanwhile.
std::string Typed(uint32_t type, size_t size) {
  std::string p(size, '\0');
  if (size >= 4) Put32(&p, 0, type);
  return p;
}

struct BadRequest {
  const char* what;
  std::string bytes;
  int status;  // expected HTTP status
};

TEST_F(ServerTest, BadRequestsAreRefusedAndChangeNothing) {
  StartServer({"--max-body", "65536"});
  uint64_t user = NewUserId();
  WorkUnit unit = NewUnit(user);
  const std::string before = Status();

  std::string garbage(300, '\0');
  // Fixed bytes 11, 48, 85, 122 and so on: neighbours differ by 37 modulo 256, so "\r\n" cannot
  // occur and no header line ever ends.
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(i * 37 + 11);
  const BadRequest rows[] = {
      {"not HTTP", "hello there\r\n\r\n", 400},
      {"binary garbage", garbage, 400},
      {"header never ends", std::string(20000, 'a'), 413},
      {"empty POST", PostRequest(""), 400},
      {"three bytes", PostRequest("abc"), 400},
      {"unknown type", PostRequest(Typed(999, 512)), 400},
      {"type 200 from a client", PostRequest(Typed(200, 512)), 400},
      {"user-ID request too short", PostRequest(Typed(11, 431)), 400},
      {"assignment too long", PostRequest(Typed(10, 433)), 400},
      {"assignment without fixed fields", PostRequest(Typed(10, 432)), 400},
      {"work request too short", PostRequest(Typed(100, 511)), 400},
      {"result shorter than its header", PostRequest(Typed(300, 100)), 400},
      {"body over the limit",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 70000\r\n\r\n" + std::string(1000, 'x'), 413},
      {"bad chunked body", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"unknown path", "GET /etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", 404},
      {"path climbing out", "GET /cores/../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", 404},
      {"no bundle configured", "GET /cores/Core_78.tvx HTTP/1.1\r\nHost: x\r\n\r\n", 404},
      {"other method", "DELETE /status HTTP/1.1\r\nHost: x\r\n\r\n", 405},
      {"body cut off", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 512\r\n\r\nabc", 400},
  };
  for (const BadRequest& row : rows) {
    Socket s = Connect(port());
    ASSERT_GE(s.fd(), 0);
    ASSERT_TRUE(SendAll(s.fd(), row.bytes)) << row.what;
    shutdown(s.fd(), SHUT_WR);  // nothing more comes: a request cut off stays cut off
    std::string raw = ReadToClose(s.fd());
    int status = 0;
    // An empty reply, or one without this prefix, leaves status at 0 and so fails the row.
    std::sscanf(raw.c_str(), "HTTP/1.1 %d", &status);
    EXPECT_EQ(status, row.status) << row.what << ": " << raw;
  }

  EXPECT_EQ(Status(), before);
  // This 400 is the acknowledgment's packet type for an accepted result, not the HTTP status 400
  // of the table.
  EXPECT_EQ(Upload(300, unit, user, ReferenceResultFor(unit.data)), 400u);
  EXPECT_TRUE(server_.Stop());
}

TEST_F(ServerTest, ManyAbandonedConnectionsDoNotStopService) {
  // All from one address here, so its own cap is lifted (limits_test.cpp
  // has what that cap does).
  StartServer({"--max-per-address", "0"});
  std::vector<Socket> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(Connect(port()));
    ASSERT_GE(idle.back().fd(), 0);
    SendAll(idle.back().fd(), "POST / HTTP/1.1\r\nContent-Length: 432\r\n\r\n");
  }
  EXPECT_NE(NewUserId(), 0u);
  idle.clear();
  EXPECT_NE(NewUserId(), 0u);
}

}  // namespace
}  // namespace tvxtest
