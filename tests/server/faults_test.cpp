// Fault injection: every fault kind is produced on demand, on the request
// and the occurrence a rule names, and the whole reply is what the rule says.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "server_fixture.h"

namespace tvxtest {
namespace {

// Runs the server with fault rules from a file or the command line and compares its replies with
// hand-built ones. A rule names a request kind, an occurrence (a number or *) and a fault, so the
// order and number of requests in a test decide which rule fires; an added request shifts the
// later ones. Head and Chunked build the expected bytes, and GetStatusRaw fetches replies
// unparsed. Other tests follow a forced refusal or a cut reply with another upload, to see whether
// the result was taken.
std::string Head(const char* status_line, const char* type) {
  return std::string(status_line) + "\r\nServer: tvx-server\r\nContent-Type: " + type + "\r\n";
}

// Writes sizes in hexadecimal and ends with the zero chunk: 16 bytes at size 7 become chunks of 7,
// 7 and 2. An empty body gives just the zero chunk. The size must be above 0, or the loop would
// not advance.
std::string Chunked(const std::string& body, size_t size) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += size) {
    size_t n = std::min(size, body.size() - at);
    char line[16];
    std::snprintf(line, sizeof line, "%zx\r\n", n);
    out += line + body.substr(at, n) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

std::string GetStatusRaw(uint16_t port) {
  return RawExchange(port, "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

TEST_F(ServerTest, DeliveryFaultsShapeTheWholeReply) {
  const std::string rules = dir_ / "faults.txt";
  {
    std::ofstream out(rules);
    out << "# the first status request is left alone\n"
           "status 2 crlf\n"
           "status 3 chunked 7   # small chunks\n"
           "status 4 http10\n"
           "status 5 no-head\n"
           "status 6 short 10\n"
           "status 7 close\n"
           "status 8 status 500\n"
           "status 9 type 460\n"
           "\n";
  }
  StartServer({"--faults", rules});
  const std::string body = Status();
  const std::string json = Head("HTTP/1.1 200 OK", "application/json");
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  std::string type460(512, '\0');
  Put32(&type460, 0, 460);
  const std::string expected[] = {
      json + "Content-Length: " + std::to_string(body.size() + 2) + "\r\nConnection: close\r\n\r\n\r\n" + body,
      json + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + Chunked(body, 7),
      Head("HTTP/1.0 200 OK", "application/json") + "Connection: close\r\n\r\n" + body,
      body,
      json + length + "Connection: close\r\n\r\n" + body.substr(0, 10),
      "",
      Head("HTTP/1.1 500 Internal Server Error", "text/plain") +
          "Content-Length: 0\r\nConnection: close\r\n\r\n",
      Head("HTTP/1.1 200 OK", "application/octet-stream") +
          "Content-Length: 512\r\nConnection: close\r\n\r\n" + type460,
  };
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(GetStatusRaw(server_.admin), expected[i]) << "status request " << i + 2;
  }
  EXPECT_EQ(GetStatusRaw(server_.admin), json + length + "Connection: close\r\n\r\n" + body);
}

TEST_F(ServerTest, StallAnswersLateButWhole) {
  StartServer({"--fault", "status * stall 300"});
  // The clock starts after the server is up, so its start-up time cannot pass for the stall.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Status(), "{\"users_issued\":0,\"units_issued\":0,\"results_accepted\":0,"
                      "\"users\":[],\"units\":[]}\n");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

TEST_F(ServerTest, WrongAnswerOnlyWhereTheRuleSays) {
  StartServer({"--fault", "assignment@primary 1 wrong-answer"});
  const uint32_t challenge = 0x0BADF00D;
  Assignment spoiled = NewAssignment(0x1234, challenge);
  EXPECT_FALSE(AnswerAuthentic(challenge, spoiled.answer));
  EXPECT_TRUE(AnswerAuthentic(challenge, NewAssignment(0x1234, challenge).answer));
  Response secondary = Post(server_.secondary, AssignmentRequestBytes(10, 0x1234, challenge));
  EXPECT_TRUE(AnswerAuthentic(challenge, ParseAssignment(secondary.body).answer));
}

TEST_F(ServerTest, ForcedPacketTypesForWorkAndResults) {
  StartServer({"--fault", "work 1 type 460", "--fault", "result 1 type 440", "--fault",
               "collect * type 464"});
  uint64_t user = NewUserId();
  Assignment a = NewAssignment(user);
  // Uses up occurrence 1 of the work rule; the request inside NewUnit is the second and goes
  // through.
  EXPECT_EQ(ParseWorkUnit(Post(port(), WorkRequestBytes(user, 1, a)).body).type, 460u);
  WorkUnit unit = NewUnit(user);
  ASSERT_EQ(unit.type, 200u);
  const std::string result = ReferenceResultFor(unit.data);
  EXPECT_EQ(Upload(300, unit, user, result), 440u);
  EXPECT_EQ(Upload(600, unit, user, result), 464u);
  // Forced refusals did not take the result: the work server still does.
  EXPECT_EQ(Upload(300, unit, user, result), 400u);
}

TEST_F(ServerTest, ReplyCutShortAfterTheResultWasTaken) {
  StartServer({"--fault", "result 1 short"});
  uint64_t user = NewUserId();
  WorkUnit unit = NewUnit(user);
  const std::string result = ReferenceResultFor(unit.data);
  // Exchanged raw because Upload would return 0 for a body shorter than its Content-Length. With
  // no number given, "short" is expected to send half of the 512 bytes.
  std::string raw = RawExchange(port(), PostRequest(ResultUploadBytes(300, unit.core_number, user, 1,
                                                                      unit.ws_ip, result)));
  std::string ack(512, '\0');
  Put32(&ack, 0, 400);
  EXPECT_EQ(raw, Head("HTTP/1.1 200 OK", "application/octet-stream") +
                     "Content-Length: 512\r\nConnection: close\r\n\r\n" + ack.substr(0, 256));
  // Like a reply lost on the way: the server has the result.
  EXPECT_EQ(Upload(300, unit, user, result), 434u);
}

TEST_F(ServerTest, MalformedFaultRulesAreRefusedAtStart) {
  // Among these are a missing occurrence, an occurrence of 0, a stall without its time, a close
  // with an argument it does not take and an HTTP status of 42.
  const char* rules[] = {"assignment", "nothing 1 close", "work 0 close", "work 1 explode",
                         "work 1 stall", "work 1 close 5", "work@third 1 close", "any 1 status 42"};
  for (const char* rule : rules) {
    // Calls Start directly, because StartServer asserts that the start succeeds.
    EXPECT_FALSE(server_.Start({"--state", dir_ / "state", "--fault", rule})) << rule;
    EXPECT_NE(server_.Output().find("tvx-server: fault rule \""), std::string::npos) << server_.Output();
  }
}

}  // namespace
}  // namespace tvxtest
