// A whole unit through a real Squid that lets only users with the right
// Basic credentials through, set up in client.cfg as the configuration
// dialogue leaves it; and the refusal when the stored password is wrong.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/e2e_harness.h"
#include "support/squid.h"

namespace {

using tvxtest::Deployment;
using tvxtest::InOrder;
using tvxtest::Pty;
using tvxtest::Squid;
using tvxtest::Volunteer;
using tvxtest::WithoutStamps;

constexpr uint32_t kMachineId = 7;

// The password as the dialogue stores it: every byte raised by 0x80, then
// the 0xFF that marks the text as scrambled.
std::string Scrambled(const std::string& password) {
  std::string text;
  for (char c : password) text += static_cast<char>(static_cast<unsigned char>(c) + 0x80);
  return text + "\xFF";
}

// client.cfg for a volunteer who accepted every default but the proxy:
// this one, with this user name and password.
std::string ProxySettings(uint16_t proxy_port, const std::string& password, const Deployment& deployment) {
  return "[settings]\nusername=Anonymous\nteam=0\nasknet=no\nmachineid=" + std::to_string(kMachineId) +
         "\nbigpackets=no\n\n[http]\nactive=yes\nhost=127.0.0.1\nport=" + std::to_string(proxy_port) +
         "\nusepasswd=yes\nproxy_name=pat\nproxy_passwd=" + Scrambled(password) + "\n\n" + deployment.Section();
}

TEST(SquidTest, WholeUnitThroughSquidWithBasicAuthentication) {
  Deployment deployment;
  ASSERT_TRUE(deployment.Start());
  tvxtest::TempDir proxy_dir;
  Squid proxy(proxy_dir.path(), "pat", "s3cret", {deployment.primary(), deployment.secondary()});
  if (proxy.Unavailable()) GTEST_SKIP() << "no Squid to test through: " << proxy.Failure();
  ASSERT_NE(proxy.port(), 0) << proxy.Failure();
  Volunteer home;
  home.Write("client.cfg", ProxySettings(proxy.port(), "s3cret", deployment));

  std::string screen;
  EXPECT_EQ(home.Run({"-oneunit"}, &screen), 0) << screen;
  screen = WithoutStamps(screen);
  const std::string port = std::to_string(proxy.port());
  EXPECT_EQ(screen.find("s3cret"), std::string::npos);
  EXPECT_EQ(home.Read("TVXlog.txt").find("s3cret"), std::string::npos);
  EXPECT_TRUE(InOrder(screen, {"[T] - Proxy: 127.0.0.1:" + port + "\n[T] - Proxy password enabled\n",
                               "[T] Core not found.\n", "[T] CoreStatus = 64 (100)\n",
                               "[T] + Starting local stats count at 1\n", "\nTarvex Client Shutdown.\n"}))
      << screen;
  EXPECT_TRUE(InOrder(home.Read("client.cfg"), {"[http]\nactive=yes\nhost=127.0.0.1\nport=" + port +
                                                    "\nusepasswd=yes\nproxy_name=pat\nproxy_passwd=" +
                                                    Scrambled("s3cret") + "\n\n"}));
  EXPECT_TRUE(InOrder(deployment.Status(), {"\"users_issued\":1", "\"results_accepted\":1"}));
  // Every conversation went through the proxy as user pat, none from its
  // cache: the user ID, the assignment, the unit, the core and the result.
  const std::string server = "http://127.0.0.1:" + std::to_string(deployment.primary());
  proxy.Stop();
  EXPECT_EQ(proxy.Requests(),
            (std::vector<std::string>{"TCP_MISS/200 POST " + server + "/ pat", "TCP_MISS/200 POST " + server + "/ pat",
                                      "TCP_MISS/200 POST " + server + "/ pat",
                                      "TCP_MISS/200 GET " + server + "/cores/Core_78.tvx pat",
                                      "TCP_MISS/200 POST " + server + "/ pat"}));
  EXPECT_TRUE(deployment.Stop());
}

TEST(SquidTest, WrongProxyPasswordIsRefused) {
  Deployment deployment;
  ASSERT_TRUE(deployment.Start());
  tvxtest::TempDir proxy_dir;
  Squid proxy(proxy_dir.path(), "pat", "s3cret", {deployment.primary(), deployment.secondary()});
  if (proxy.Unavailable()) GTEST_SKIP() << "no Squid to test through: " << proxy.Failure();
  ASSERT_NE(proxy.port(), 0) << proxy.Failure();
  Volunteer home;
  home.Write("client.cfg", ProxySettings(proxy.port(), "wrong", deployment));

  Pty pty;
  ASSERT_TRUE(home.Start(&pty, {"-oneunit"}));
  ASSERT_TRUE(pty.WaitFor(tvxtest::OnScreen("+ Could not get ID from server. Retrying...\n"), tvxtest::kUnitTimeout))
      << pty.output();
  ASSERT_TRUE(pty.Write("\x03"));
  const int status = pty.Wait(tvxtest::kUnitTimeout);
  (void)pty.ReadToEnd();
  const std::string screen = WithoutStamps(tvxtest::OffScreen(pty.output()));
  EXPECT_EQ(status, 0);

  // Squid answered 407 to both assignment servers: the client says so, keeps
  // retrying rather than working without an ID, and stops when asked.
  const std::string refused = "[T] - Couldn't send HTTP request to server\n[T]   (Got status 407)\n";
  const std::string expected_tail = "[T] - Proxy: 127.0.0.1:" + std::to_string(proxy.port()) +
                                    "\n[T] - Proxy password enabled\n"
                                    "[T] - User name: Anonymous (Team 0)\n"
                                    "[T] - User ID not found locally\n"
                                    "[T] + Requesting User ID from server\n" +
                                    refused + "[T] + Could not connect to Primary Assignment Server for ID\n" + refused +
                                    "[T] + Could not connect to Secondary Assignment Server for ID\n"
                                    "[T] \n+ Could not get ID from server. Retrying...\n";
  EXPECT_TRUE(InOrder(screen, {expected_tail, "\nTarvex Client Shutdown.\n"})) << screen;
  EXPECT_EQ(screen.find("wrong"), std::string::npos);
  EXPECT_EQ(home.Read("TVXlog.txt").find("wrong"), std::string::npos);
  // The credentials were sent, as user pat, and refused; nothing reached
  // the server, and no unit was fetched or worked.
  const std::string primary = "http://127.0.0.1:" + std::to_string(deployment.primary());
  const std::string secondary = "http://127.0.0.1:" + std::to_string(deployment.secondary());
  proxy.Stop();
  EXPECT_EQ(proxy.Requests(), (std::vector<std::string>{"TCP_DENIED/407 POST " + primary + "/ pat",
                                                        "TCP_DENIED/407 POST " + secondary + "/ pat"}));
  EXPECT_EQ(deployment.Status(),
            std::string(R"({"users_issued":0,"units_issued":0,"results_accepted":0,"users":[],"units":[]})") + "\n");
  EXPECT_EQ(screen.find("Core"), std::string::npos);
  EXPECT_FALSE(home.Has("work"));
  EXPECT_TRUE(deployment.Stop());
}

}  // namespace
