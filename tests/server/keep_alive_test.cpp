// Persistent connections: after a reply to an HTTP/1.1 request that did not
// ask to close, the server reads the next request on the same connection;
// each request is still answered, logged and limited on its own. Requests
// that cannot or must not share a connection (HTTP/1.0, "Connection:
// close", unreadable ones, the broken delivery forms of the fault plan)
// end it after their reply, and so does a reply in the last half of the
// connection's fixed deadline; an idle kept connection ends at the deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "server_fixture.h"

namespace tvxtest {
namespace {

using Clock = std::chrono::steady_clock;

// A request as the real client sends it on HTTP/1.1: it asks to keep the
// connection, and reads the reply by its length.
std::string KeptPost(const std::string& body) {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Keep-Alive\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string KeptGet(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// Reads from fd until *in holds a whole reply (a head with a
// Content-Length, and that many body bytes), and takes it off the front of
// *in: whatever the server sent after it stays there. A reply that did not
// come whole in time, or came without a length, gives status 0.
Response NextReply(int fd, std::string* in, int limit_ms = 10000) {
  const auto end = Clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    const size_t head_end = in->find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const size_t at = in->find("Content-Length: ");
      if (at == std::string::npos || at > head_end) return {};
      const size_t total = head_end + 4 + std::stoul(in->substr(at + 16));
      if (in->size() >= total) {
        Response r = ParseResponse(in->substr(0, total));
        in->erase(0, total);
        return r;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return {};
    in->append(buffer, static_cast<size_t>(n));
  }
}

// Sends one request and reads its reply, on a connection kept between calls.
Response Ask(int fd, const std::string& request, std::string* in) {
  if (!SendAll(fd, request)) return {};
  return NextReply(fd, in);
}

bool SaysClose(const Response& r) { return r.head.find("\r\nConnection: close\r\n") != std::string::npos; }

// The local port of a connection, as the server's log names its peer.
std::string PeerOf(int fd) {
  sockaddr_in addr{};
  socklen_t size = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// Whether the server ended the connection (we read its close) within the
// limit, with nothing more sent before it.
bool ClosedByServer(int fd, int limit_ms = 10000) {
  bool timed_out = false;
  const std::string rest = ReadToClose(fd, limit_ms, &timed_out);
  return !timed_out && rest.empty();
}

// The protocol's whole round on one connection: user ID, assignment, unit,
// result (accepted), each answered in full and none closing the
// connection; one log line per request, all from the one connection.
TEST_F(ServerTest, OneConnectionCarriesTheWholeProtocolRound) {
  StartServer();
  Socket s = Connect(port());
  ASSERT_GE(s.fd(), 0);
  std::string in;

  const Response id = Ask(s.fd(), KeptPost(AssignmentRequestBytes(11, 0, 0)), &in);
  ASSERT_EQ(id.status, 200);
  ASSERT_EQ(id.body.size(), 8u);
  EXPECT_FALSE(SaysClose(id)) << id.head;
  const uint64_t user = Get64(id.body, 0);

  const Response assignment = Ask(s.fd(), KeptPost(AssignmentRequestBytes(10, user, 0x1234)), &in);
  ASSERT_EQ(assignment.status, 200);
  ASSERT_EQ(assignment.body.size(), 272u);
  EXPECT_FALSE(SaysClose(assignment)) << assignment.head;
  const Assignment a = ParseAssignment(assignment.body);
  EXPECT_TRUE(AnswerAuthentic(0x1234, a.answer));

  const Response work = Ask(s.fd(), KeptPost(WorkRequestBytes(user, 1, a)), &in);
  ASSERT_EQ(work.status, 200);
  EXPECT_FALSE(SaysClose(work)) << work.head;
  const WorkUnit unit = ParseWorkUnit(work.body);
  ASSERT_EQ(unit.type, 200u);

  const Response ack = Ask(s.fd(),
                           KeptPost(ResultUploadBytes(300, unit.core_number, user, 1, unit.ws_ip,
                                                      ReferenceResultFor(unit.data))),
                           &in);
  ASSERT_EQ(ack.status, 200);
  ASSERT_EQ(ack.body.size(), 512u);
  EXPECT_EQ(Get32(ack.body, 0), 400u);  // accepted
  EXPECT_FALSE(SaysClose(ack)) << ack.head;
  EXPECT_EQ(in, "");

  // The client closes when it is done; the server follows.
  const std::string peer = PeerOf(s.fd());
  shutdown(s.fd(), SHUT_WR);
  EXPECT_TRUE(ClosedByServer(s.fd()));
  EXPECT_NE(Status().find("\"users_issued\":1,\"units_issued\":1,\"results_accepted\":1"),
            std::string::npos);
  ASSERT_TRUE(server_.WaitForText(peer + " primary POST / result 200 512 "));
  const std::string out = server_.Output();
  for (const char* kind : {" userid 200 8 ", " assignment 200 272 ", " work 200 ", " result 200 512 "}) {
    EXPECT_NE(out.find(peer + " primary POST / " + std::string(kind).substr(1)), std::string::npos)
        << kind << "\n" << out;
  }
  EXPECT_EQ(out.find("deadline passed"), std::string::npos) << out;
}

// Requests after whose reply the connection ends, each on a connection of
// its own: the reply says so (where it has a head) and the server closes.
TEST_F(ServerTest, RepliesThatEndTheirConnection) {
  StartServer({"--fault", "assignment 1 http10", "--fault", "assignment 2 short", "--fault",
               "assignment 3 chunked", "--fault", "assignment 4 no-head", "--fault",
               "assignment 5 crlf", "--fault", "assignment 6 close"});
  const uint64_t user = NewUserId();
  const std::string id_request = AssignmentRequestBytes(11, 0, 0);
  const std::string length = "Content-Length: " + std::to_string(id_request.size()) + "\r\n";
  struct Row {
    const char* what;
    std::string request;
    int status;  // of a reply with a well-formed head; 0: a delivery fault's form
  } rows[] = {
      {"asks to close", "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + length + "\r\n" + id_request, 200},
      {"asks to close among other tokens",
       "POST / HTTP/1.1\r\nHost: x\r\nConnection: TE, close\r\n" + length + "\r\n" + id_request, 200},
      {"HTTP/1.0", "POST / HTTP/1.0\r\nHost: x\r\n" + length + "\r\n" + id_request, 200},
      {"HTTP/1.0 asking to keep", "POST / HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\n" + length + "\r\n" +
                                      id_request, 200},
      {"unreadable head", "POST / HTTP/1.1\r\nHost x\r\n\r\n", 400},
      {"bad chunked body", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"body over the limit", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 70000\r\n\r\n", 413},
      {"reply without a length", KeptPost(AssignmentRequestBytes(10, user, 1)), 0},
      {"reply cut short", KeptPost(AssignmentRequestBytes(10, user, 2)), 0},
      {"reply in chunks", KeptPost(AssignmentRequestBytes(10, user, 3)), 0},
      {"reply without a head", KeptPost(AssignmentRequestBytes(10, user, 4)), 0},
      {"stray line before the body", KeptPost(AssignmentRequestBytes(10, user, 5)), 0},
      {"no reply", KeptPost(AssignmentRequestBytes(10, user, 6)), 0},
  };
  for (const Row& row : rows) {
    Socket s = Connect(port());
    ASSERT_GE(s.fd(), 0);
    ASSERT_TRUE(SendAll(s.fd(), row.request)) << row.what;
    // The client keeps its side open: only the server can end this.
    bool timed_out = false;
    const std::string raw = ReadToClose(s.fd(), 10000, &timed_out);
    EXPECT_FALSE(timed_out) << row.what << " left the connection open";
    if (row.status != 0) {
      const Response r = ParseResponse(raw);
      EXPECT_EQ(r.status, row.status) << row.what << ": " << raw;
      EXPECT_TRUE(SaysClose(r)) << row.what << ": " << r.head;
    }
  }
  // After all that the kept form still keeps.
  Socket s = Connect(port());
  std::string in;
  const Response after = Ask(s.fd(), KeptPost(AssignmentRequestBytes(10, user, 7)), &in);
  EXPECT_EQ(after.status, 200);
  EXPECT_FALSE(SaysClose(after)) << after.head;
}

// Requests sent before the replies to the earlier ones (in one send, and
// one cut off in the middle of its head) are all read, answered in order
// and each on its own; the last asks to close and the connection ends.
TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  StartServer();
  const uint64_t user = NewUserId();
  Socket s = Connect(port());
  ASSERT_GE(s.fd(), 0);
  const std::string third = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE(SendAll(s.fd(), KeptPost(AssignmentRequestBytes(11, 0, 0)) +
                                  KeptPost(AssignmentRequestBytes(10, user, 0xCAFE)) + third.substr(0, 9)));
  std::string in;
  const Response id = NextReply(s.fd(), &in);
  const Response assignment = NextReply(s.fd(), &in);
  ASSERT_TRUE(SendAll(s.fd(), third.substr(9)));
  const Response health = NextReply(s.fd(), &in);

  ASSERT_EQ(id.status, 200);
  ASSERT_EQ(id.body.size(), 8u);
  EXPECT_NE(Get64(id.body, 0), user);
  ASSERT_EQ(assignment.status, 200);
  ASSERT_EQ(assignment.body.size(), 272u);
  EXPECT_TRUE(AnswerAuthentic(0xCAFE, ParseAssignment(assignment.body).answer));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
  EXPECT_TRUE(SaysClose(health)) << health.head;
  EXPECT_EQ(in, "");
  EXPECT_TRUE(ClosedByServer(s.fd()));
  EXPECT_NE(Status().find("\"users_issued\":2"), std::string::npos);
}

// Each request on a kept connection is limited and logged as its own,
// under the client a trusted front names for it: several clients' requests
// share one connection from a front.
TEST_F(ServerTest, RequestsOnAKeptConnectionAreLimitedAndLoggedEachOnItsOwn) {
  StartServer({"--trusted-front", "127.0.0.1", "--user-id-rate", "1", "--user-id-burst", "1"});
  Socket s = Connect(port());
  ASSERT_GE(s.fd(), 0);
  const std::string peer = PeerOf(s.fd());
  const std::string body = AssignmentRequestBytes(11, 0, 0);
  auto from = [&](const char* client) {
    return "POST / HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: " + std::string(client) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  std::string in;
  const Response first = Ask(s.fd(), from("10.0.0.1"), &in);
  const Response again = Ask(s.fd(), from("10.0.0.1"), &in);
  const Response other = Ask(s.fd(), from("10.0.0.2"), &in);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(again.status, 503);  // over that client's rate
  EXPECT_EQ(other.status, 200);  // another client's is not
  for (const Response* r : {&first, &again, &other}) EXPECT_FALSE(SaysClose(*r)) << r->head;

  ASSERT_TRUE(server_.WaitForText("10.0.0.2 via " + peer + " primary POST / userid 200 8 "));
  const std::string out = server_.Output();
  EXPECT_NE(out.find("10.0.0.1 via " + peer + " primary POST / userid 200 8 "), std::string::npos) << out;
  EXPECT_NE(out.find("10.0.0.1 via " + peer + " primary POST / userid 503 0 rate limited"), std::string::npos)
      << out;
  EXPECT_EQ(out.find(" via 10.0.0."), std::string::npos) << out;
}

// The deadline stays fixed from accept: a kept connection that goes idle
// is closed there, not earlier (and not counted as a connection cut with
// a request unanswered), and a reply made in the last half of it says
// "Connection: close" and ends the connection.
TEST_F(ServerTest, KeptConnectionsEndByTheirFixedDeadline) {
  StartServer({"--connection-deadline", "3", "--fault", "assignment 1 stall 2000"});
  const uint64_t user = NewUserId();

  Socket idle = Connect(port());
  ASSERT_GE(idle.fd(), 0);
  const auto accepted = Clock::now();
  std::string in;
  const Response id = Ask(idle.fd(), KeptPost(AssignmentRequestBytes(11, 0, 0)), &in);
  ASSERT_EQ(id.status, 200);
  EXPECT_FALSE(SaysClose(id)) << id.head;

  Socket late = Connect(port());
  ASSERT_GE(late.fd(), 0);
  const Response early = Ask(late.fd(), KeptGet("/health"), &in);
  EXPECT_EQ(early.status, 200);
  EXPECT_FALSE(SaysClose(early)) << early.head;
  const Response stalled = Ask(late.fd(), KeptPost(AssignmentRequestBytes(10, user, 9)), &in);
  ASSERT_EQ(stalled.status, 200);
  EXPECT_EQ(stalled.body.size(), 272u);
  EXPECT_TRUE(SaysClose(stalled)) << stalled.head;
  EXPECT_TRUE(ClosedByServer(late.fd()));

  EXPECT_TRUE(ClosedByServer(idle.fd()));
  EXPECT_GE(Clock::now() - accepted, std::chrono::milliseconds(2900));
  EXPECT_NE(Get(server_.admin, "/metrics").body.find("\ntvx_connection_deadline_total 0\n"),
            std::string::npos);
  EXPECT_EQ(server_.Output().find("deadline passed"), std::string::npos) << server_.Output();
}

}  // namespace
}  // namespace tvxtest
