// Conversations through a real HTTP proxy (tinyproxy requiring Basic
// authorization): the configured proxy and credentials are used, and a
// refusal by the proxy is reported with its status.
#include <gtest/gtest.h>

#include <string>

#include "conv_harness.h"
#include "net/server_exchange.h"
#include "support/proxy.h"

namespace {

using convtest::Answer;
using convtest::HttpReply;
using convtest::ScriptedServer;

class ProxyExchangeTest : public convtest::ConversationTest {
 protected:
  void SetUp() override {
    ConversationTest::SetUp();
    ASSERT_NE(proxy_.port(), 0) << "tinyproxy did not start";
    g_settings.proxy_ip = 0x7F000001;
    g_settings.proxy_port = proxy_.port();
    std::strcpy(g_settings.proxy_name, "volunteer");
  }
  tvxtest::TinyProxy proxy_{dir_.path(), "volunteer", "s3cret-pw"};
};

TEST_F(ProxyExchangeTest, ThePacketReachesTheServerThroughTheProxy) {
  std::strcpy(g_settings.proxy_password, "s3cret-pw");
  ScriptedServer server({Answer(HttpReply("ANSWER!!"))});
  std::string reply(8, '\0');
  ASSERT_EQ(ServerExchange("127.0.0.1", server.port(), "packet", 6, reply.data(), 8, false, nullptr),
            0)
      << proxy_.Log();
  EXPECT_EQ(reply, "ANSWER!!");
  server.WaitDone();
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].body, "packet");
  EXPECT_EQ(Log(), "");
}

// Without a password no credentials are sent, and the proxy's refusal is
// the status the client reports.
TEST_F(ProxyExchangeTest, AProxyRefusalIsReportedWithItsStatus) {
  for (const char* password : {"", "wrong"}) {
    SCOPED_TRACE(password);
    ClearLog();
    std::strcpy(g_settings.proxy_password, password);
    ScriptedServer server({Answer(HttpReply("ANSWER!!"))});
    std::string reply(8, '\0');
    EXPECT_EQ(ServerExchange("127.0.0.1", server.port(), "packet", 6, reply.data(), 8, false, nullptr),
              -1);
    EXPECT_EQ(server.Connections(), 0);
    const std::string status = password[0] == '\0' ? "407" : "401";
    EXPECT_EQ(Log(), "[T] - Couldn't send HTTP request to server\n[T]   (Got status " + status + ")\n");
  }
}

}  // namespace
