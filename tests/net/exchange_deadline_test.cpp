// Every server conversation has one deadline: a server that trickles its
// answer a byte at a time, each byte well within the limit of a read, no
// longer holds the client. The time-limit seam shortens every limit to one
// second, the read limits and the conversations' deadlines alike; the
// servers take several seconds to trickle out what they send.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "conv_harness.h"
#include "net/core_download.h"
#include "net/server_exchange.h"
#include "support/scripted_server.h"

namespace {

using convtest::HttpReply;
using tvxtest::ReadRequest;
using tvxtest::Script;
using tvxtest::ScriptedServer;
using tvxtest::Send;
using tvxtest::Trickle;

constexpr uint64_t kTrickleMs = 10;

uint32_t AtMostASecond(uint32_t limit) { return std::min<uint32_t>(limit, 1000); }

// A head padded so that it takes seconds to trickle out.
std::string SlowHead(uint64_t body_length) {
  return "HTTP/1.1 200 OK\r\nX-Padding: " + std::string(400, 'p') +
         "\r\nContent-Length: " + std::to_string(body_length) + "\r\n\r\n";
}
std::string PromptHead(uint64_t body_length) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_length) + "\r\n\r\n";
}

class ExchangeDeadlineTest : public convtest::ConversationTest {
 protected:
  void SetUp() override {
    ConversationTest::SetUp();
    v3SocketSetTimeLimitHook(AtMostASecond);
  }
  void TearDown() override {
    v3SocketSetTimeLimitHook(nullptr);
    ConversationTest::TearDown();
  }
};

TEST_F(ExchangeDeadlineTest, ATrickledAnswerEndsTheExchange) {
  const std::string reply(400, 'r');
  struct Row {
    const char* name;
    Script script;
    uint64_t reply_length;
    std::string log;
  };
  const Row rows[] = {
      {"head trickled", {ReadRequest(), Trickle(SlowHead(8) + "ANSWER!!", kTrickleMs)}, 8,
       "[T] - Couldn't send HTTP request to server\n"},
      {"reply trickled", {ReadRequest(), Send(PromptHead(reply.size())), Trickle(reply, kTrickleMs)},
       reply.size(), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ClearLog();
    ScriptedServer server({row.script});
    std::string got(row.reply_length, '\0');
    EXPECT_EQ(ServerExchange("127.0.0.1", server.port(), "packet", 6, got.data(), got.size(), false,
                             nullptr),
              -1);
    EXPECT_EQ(Log(), row.log);
  }
}

// The rest of a kept reply (a unit's data after its work assignment) is read
// under a deadline of its own.
TEST_F(ExchangeDeadlineTest, TheTrickledRestOfAKeptReplyIsGivenUpOn) {
  const std::string rest(400, 'd');
  ScriptedServer server(
      {{ReadRequest(), Send(PromptHead(8 + rest.size()) + "ANSWER!!"), Trickle(rest, kTrickleMs)}});
  ServerConnection kept;
  std::string reply(8, '\0');
  ASSERT_EQ(ServerExchange("127.0.0.1", server.port(), "packet", 6, reply.data(), 8, true, &kept), 0);
  EXPECT_EQ(reply, "ANSWER!!");
  std::string data(rest.size(), '\0');
  EXPECT_EQ(doReadBytes(&kept, data.data(), data.size(), false), -1);
  EXPECT_FALSE(kept.connection);
  EXPECT_EQ(Log(), "");
}

TEST_F(ExchangeDeadlineTest, ATrickledCoreDownloadEndsWithoutABundle) {
  ScriptedServer server({{ReadRequest(), Trickle(SlowHead(6) + "bundle", kTrickleMs)}});
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(DownloadFile(host.c_str(), "/Core_78.tvx", Path("Core_78.tvx").c_str()), -1);
  EXPECT_EQ(tvxtest::ReadBytes(Path("Core_78.tvx")), "");
  EXPECT_EQ(Log(), "[T] - Error: HTTP GET returned error code 0\n");
}

}  // namespace
