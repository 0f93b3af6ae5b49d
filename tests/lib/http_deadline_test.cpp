// One deadline for everything an HTTP connection does: a server that trickles
// its response head or its body a byte at a time, each byte well within the
// half hour a read may wait, is given up on when the deadline passes; a
// prompt server is not affected.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/v3.h"
#include "support/http_body.h"
#include "support/scripted_server.h"

namespace {

using tvxtest::ReadRequest;
using tvxtest::Script;
using tvxtest::ScriptedServer;
using tvxtest::Send;
using tvxtest::Trickle;

constexpr uint32_t kHalfHour = 1800000;
constexpr uint64_t kTrickleMs = 10;

using Client = tvxtest::HttpClient;

std::string Url(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

// A head that takes a few seconds to trickle out: far beyond the deadlines
// below, while every byte comes long before a read's half hour.
std::string LongHead(uint64_t body_length) {
  return "HTTP/1.1 200 OK\r\nX-Padding: " + std::string(250, 'p') +
         "\r\nContent-Length: " + std::to_string(body_length) + "\r\n\r\n";
}

struct Row {
  const char* name;
  Script script;
  uint32_t deadline_ms;
  int get;               // result of the GET
  uint32_t status;       // status it reports
  std::string body;      // what reading the body then gives
  bool cut_short;        // ... or only some first part of it
  uint32_t phase;        // the connection's phase at the end
};

TEST(HttpDeadlineTest, ARequestEndsAtItsDeadlineHoweverSlowlyTheServerSends) {
  const std::string body(300, 'b');
  const Row rows[] = {
      {"head trickled", {ReadRequest(), Trickle(LongHead(2) + "ok", kTrickleMs)}, 300,
       kV3HTTPRequestFailed, 0, "", false, kV3HTTPPhaseOpened},
      {"body trickled", {ReadRequest(), Send(LongHead(body.size())), Trickle(body, kTrickleMs)}, 500,
       kV3HTTPOk, 200, body, true, kV3HTTPPhaseOpened},
      {"prompt server", {ReadRequest(), Send(LongHead(2) + "ok")}, 300000, kV3HTTPOk, 200, "ok",
       false, kV3HTTPPhaseReady},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedServer server({row.script});
    Client client;
    ASSERT_EQ(v3HTTPOpen(&client.c, Url(server.port()).c_str(), 0, 0, nullptr, nullptr), kV3HTTPOk);
    ASSERT_EQ(v3HTTPSetDeadline(&client.c, row.deadline_ms), kV3HTTPOk);
    uint32_t status = 7;
    EXPECT_EQ(v3HTTPGet(&client.c, &status, "/", kHalfHour), row.get);
    EXPECT_EQ(status, row.status);
    std::string got;
    if (row.get == kV3HTTPOk) got = tvxtest::ReadWholeBody(&client.c, 1000, kHalfHour);
    if (row.cut_short) {
      EXPECT_LT(got.size(), row.body.size());
      EXPECT_EQ(got, row.body.substr(0, got.size()));
    } else {
      EXPECT_EQ(got, row.body);
    }
    EXPECT_EQ(client.c.phase, row.phase);
  }
}

// A connection that cannot be reused is made again for the next request;
// the deadline still holds for the new one.
TEST(HttpDeadlineTest, TheDeadlineCoversTheNewConnectionOfTheNextRequest) {
  ScriptedServer server({{ReadRequest(), Send("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok")},
                         {ReadRequest(), Trickle(LongHead(2) + "ok", kTrickleMs)}});
  Client client;
  ASSERT_EQ(v3HTTPOpen(&client.c, Url(server.port()).c_str(), 0, 0, nullptr, nullptr), kV3HTTPOk);
  ASSERT_EQ(v3HTTPSetDeadline(&client.c, 300), kV3HTTPOk);
  uint32_t status = 0;
  ASSERT_EQ(v3HTTPGet(&client.c, &status, "/", kHalfHour), kV3HTTPOk);
  EXPECT_EQ(tvxtest::ReadWholeBody(&client.c, 100, kHalfHour), "ok");
  EXPECT_EQ(v3HTTPGet(&client.c, &status, "/", kHalfHour), kV3HTTPRequestFailed);
  EXPECT_EQ(server.Connections(), 2);
  EXPECT_EQ(client.c.phase, kV3HTTPPhaseOpened);
}

TEST(HttpDeadlineTest, ADeadlineNeedsAnOpenedConnection) {
  Client client;
  EXPECT_EQ(v3HTTPSetDeadline(nullptr, 100), kV3HTTPBadArgument);
  EXPECT_EQ(v3HTTPSetDeadline(&client.c, 100), kV3HTTPWrongPhase);
  ASSERT_EQ(v3HTTPOpen(&client.c, "http://127.0.0.1/", 0, 0, nullptr, nullptr), kV3HTTPOk);
  EXPECT_EQ(v3HTTPSetDeadline(&client.c, 100), kV3HTTPOk);
  // Closing forgets it with the rest of the record.
  EXPECT_EQ(v3HTTPClose(&client.c), kV3HTTPOk);
  EXPECT_EQ(client.c.socket.deadline_ms, 0);
}

}  // namespace
