// The proxy's user name and password go only to the proxy. Settings are
// loaded from a real client.cfg; the conversation then goes to loopback
// servers that record every request head they receive, one as the project's
// server and one as the proxy.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "client/load_settings.h"
#include "lib/v3.h"
#include "local/log.h"
#include "local/options.h"
#include "local/settings.h"
#include "net/server_exchange.h"
#include "support/file_bytes.h"
#include "support/proxy.h"
#include "support/scripted_server.h"
#include "support/work_dir.h"

namespace {

using tvxtest::ReadRequest;
using tvxtest::ScriptedServer;
using tvxtest::Send;

const char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nANSWER!!";
const char kUser[] = "[settings]\nusername=Ann\nteam=42\nmachineid=2\n\n";

// "s3cret-pw" as client.cfg keeps it: every byte plus 0x80, then 0xFF.
std::string Scrambled(const std::string& password) {
  std::string s;
  for (const char c : password) s += static_cast<char>(static_cast<unsigned char>(c) + 0x80);
  return s + "\xFF";
}

std::string ProxySection(const std::string& active, const std::string& host, uint16_t port) {
  return "[http]\nactive=" + active + "\nhost=" + host + "\nport=" + std::to_string(port) +
         "\nusepasswd=yes\nproxy_name=volunteer\nproxy_passwd=" + Scrambled("s3cret-pw") + "\n\n";
}

// The authorization line, encoded independently of the client.
std::string AuthorizationLine() {
  const std::string credentials = "volunteer:s3cret-pw";
  unsigned char encoded[64] = {};
  const int n = EVP_EncodeBlock(encoded, reinterpret_cast<const unsigned char*>(credentials.data()),
                                static_cast<int>(credentials.size()));
  return "Proxy-Authorization: Basic " + std::string(reinterpret_cast<char*>(encoded), n) + "\r\n";
}

std::string Post(const std::string& host, const std::string& authorization) {
  return "POST http://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\n" + authorization +
         "Connection: Keep-Alive\r\nContent-Length: 6\r\n\r\npacket";
}

class ProxyCredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_options.Reset();
    g_settings = SettingsValues{};
    v3ConfigFree(&g_config);
    g_log.console_echo = false;
    g_log.line_start = true;
    g_log.stream = std::fopen("test.log", "w+");
    ASSERT_NE(g_log.stream, nullptr);
    const uint64_t id = 0x1A2B3C4D5E6F7081;
    tvxtest::WriteBytes("machinedependent.dat", std::string(reinterpret_cast<const char*>(&id), sizeof id));
  }
  void TearDown() override {
    if (g_log.stream != nullptr) std::fclose(g_log.stream);
    g_log.stream = nullptr;
    v3ConfigFree(&g_config);
    g_settings = SettingsValues{};
  }
  // Loads each client.cfg in turn, as successive starts of the settings do.
  void Load(const std::vector<std::string>& configs) {
    for (const std::string& cfg : configs) {
      tvxtest::WriteBytes("client.cfg", cfg);
      ASSERT_EQ(LoadSettings(), kSettingsLoaded);
    }
  }
  // One conversation with the project's server; true when it answered.
  bool Exchange() {
    std::string reply(8, '\0');
    return ServerExchange("127.0.0.1", server_.port(), "packet", 6, reply.data(), 8, false, nullptr) == 0 &&
           reply == "ANSWER!!";
  }
  std::string ServerHost() { return "127.0.0.1:" + std::to_string(server_.port()); }

  tvxtest::WorkDir dir_;
  ScriptedServer server_{{{ReadRequest(), Send(kReply)}}};
  ScriptedServer proxy_{{{ReadRequest(), Send(kReply)}}};
};

// The proxy host cannot be resolved: the client connects directly, and the
// credentials stay at home.
TEST_F(ProxyCredentialsTest, AnUnresolvableProxyHostSendsNoCredentialsToTheServer) {
  Load({kUser + ProxySection("yes", "no-such-host.invalid", proxy_.port())});
  ASSERT_TRUE(Exchange());
  server_.WaitDone();
  EXPECT_EQ(server_.Requests(), std::vector<std::string>{Post(ServerHost(), "")});
  EXPECT_EQ(proxy_.Connections(), 0);
}

// A later load finds the proxy switched off (its credentials still in
// client.cfg): the server never sees them.
TEST_F(ProxyCredentialsTest, AProxySwitchedOffByALaterLoadSendsNoCredentialsToTheServer) {
  for (const char* off : {"no", "No"}) {
    SCOPED_TRACE(off);
    ScriptedServer server({{ReadRequest(), Send(kReply)}});
    Load({kUser + ProxySection("yes", "127.0.0.1", proxy_.port()),
          kUser + ProxySection(off, "127.0.0.1", proxy_.port())});
    std::string reply(8, '\0');
    ASSERT_EQ(ServerExchange("127.0.0.1", server.port(), "packet", 6, reply.data(), 8, false, nullptr), 0);
    server.WaitDone();
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(server.Requests(), std::vector<std::string>{Post(host, "")});
    EXPECT_EQ(proxy_.Connections(), 0);
  }
}

// With the proxy in use the credentials go to it, and only to it.
TEST_F(ProxyCredentialsTest, TheProxyInUseReceivesTheCredentials) {
  Load({kUser + ProxySection("yes", "127.0.0.1", proxy_.port())});
  ASSERT_TRUE(Exchange());
  proxy_.WaitDone();
  EXPECT_EQ(proxy_.Requests(), std::vector<std::string>{Post(ServerHost(), AuthorizationLine())});
  EXPECT_EQ(server_.Connections(), 0);
}

// Through a real proxy that demands them (it refuses a request without them),
// the loaded credentials are accepted and the conversation reaches the server.
TEST_F(ProxyCredentialsTest, ARealProxyAcceptsTheLoadedCredentials) {
  tvxtest::TinyProxy proxy(dir_.path(), "volunteer", "s3cret-pw");
  ASSERT_NE(proxy.port(), 0) << "tinyproxy did not start";
  Load({kUser + ProxySection("yes", "127.0.0.1", proxy.port())});
  ASSERT_TRUE(Exchange()) << proxy.Log();
  server_.WaitDone();
  ASSERT_EQ(server_.Requests().size(), 1u);
  const std::string request = server_.Requests()[0];
  ASSERT_GE(request.size(), 6u);
  EXPECT_EQ(request.substr(request.size() - 6), "packet");
}

}  // namespace
