// A whole unit through a real HTTP proxy (tinyproxy) that wants Basic
// authentication, set up in the configuration dialogue.
#include <termios.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "e2e/e2e_harness.h"
#include "support/proxy.h"

namespace {

using tvxtest::Deployment;
using tvxtest::InOrder;
using tvxtest::Pty;
using tvxtest::WithoutStamps;
using tvxtest::Volunteer;

// The request lines the proxy passed on, in order.
std::vector<std::string> ProxiedRequests(const std::string& log) {
  static const std::regex request(R"(Request \(file descriptor [0-9]+\): ([^\n]*))");
  std::vector<std::string> lines;
  // A default-constructed iterator marks the end, so a log without a match gives an empty list.
  for (std::sregex_iterator it(log.begin(), log.end(), request), end; it != end; ++it) lines.push_back((*it)[1]);
  return lines;
}

// Predicate for WaitForMode: true once the terminal has stopped echoing what is typed.
bool EchoOff(const termios& t) { return (t.c_lflag & ECHO) == 0; }

TEST(ProxyTest, WholeUnitThroughAnAuthenticatingProxy) {
  Deployment deployment;
  ASSERT_TRUE(deployment.Start());
  Volunteer home;
  tvxtest::TempDir proxy_dir;
  tvxtest::TinyProxy proxy(proxy_dir.path(), "pat", "s3cret");
  ASSERT_NE(proxy.port(), 0);
  const std::string port = std::to_string(proxy.port());
  home.Write("client.cfg", tvxtest::ConfiguredSettings(1, deployment));

  Pty pty;
  ASSERT_TRUE(home.Start(&pty, {"-config", "-oneunit"}));
  // Each prompt is paired with the keys that answer it; a bare newline accepts the default shown
  // in brackets.
  const std::pair<const char*, std::string> answers[] = {
      {"User name [Anonymous]? ", "\n"},
      {"Team Number [0]? ", "\n"},
      {"Ask before fetching/sending work (no/yes) [no]? ", "\n"},
      {"Use proxy (yes/no) [no]? ", "yes\n"},
      {"Proxy Name [localhost]? ", "127.0.0.1\n"},
      {"Proxy Port [8080]? ", port + "\n"},
      {"Use username & password with proxy [no]? ", "yes\n"},
      {"Proxy Username? ", "pat\n"},
  };
  for (const auto& [prompt, keys] : answers) {
    // Waiting for each prompt before typing ties every answer to its question, and a prompt that
    // never comes fails here with the screen so far.
    ASSERT_TRUE(pty.WaitFor(prompt)) << pty.output();
    ASSERT_TRUE(pty.Write(keys));
  }
  // The password stays out of the table because seeing its prompt is not enough: keys sent while
  // echo is still on would appear on the screen and fail the search for them below.
  ASSERT_TRUE(pty.WaitFor("Proxy Password? ")) << pty.output();
  ASSERT_TRUE(pty.WaitForMode(EchoOff));
  ASSERT_TRUE(pty.Write("s3cret\n"));
  // The first of these prompts is recognised by its ending alone, the second by its full text.
  for (const char* prompt : {"[no]? ", "Change advanced options (yes/no) [no]? "}) {
    ASSERT_TRUE(pty.WaitFor(prompt)) << pty.output();
    ASSERT_TRUE(pty.Write("\n"));
  }
  EXPECT_EQ(pty.Wait(tvxtest::kUnitTimeout), 0);
  ASSERT_TRUE(pty.ReadToEnd());
  const std::string screen = WithoutStamps(tvxtest::OffScreen(pty.output()));

  // The password never shows, neither typed nor logged.
  EXPECT_EQ(screen.find("s3cret"), std::string::npos);
  EXPECT_EQ(home.Read("TVXlog.txt").find("s3cret"), std::string::npos);
  // "Core not found." matters here: it makes the client download the core, which accounts for the
  // GET among the proxied requests below.
  EXPECT_TRUE(InOrder(screen, {"[T] - Proxy: 127.0.0.1:" + port + "\n[T] - Proxy password enabled\n",
                               "[T] Core not found.\n", "[T] CoreStatus = 64 (100)\n",
                               "[T] + Starting local stats count at 1\n", "\nTarvex Client Shutdown.\n"}))
      << screen;
  EXPECT_TRUE(InOrder(home.Read("client.cfg"),
                      {"[http]\nactive=yes\nhost=127.0.0.1\nport=" + port +
                       "\nusepasswd=yes\nproxy_name=pat\nproxy_passwd=\xF3\xB3\xE3\xF2\xE5\xF4\xFF\n\n"}));
  EXPECT_TRUE(InOrder(deployment.Status(), {"\"users_issued\":1", "\"results_accepted\":1"}));
  // The user ID was fetched before the dialogue set the proxy up; every
  // conversation after it went through the proxy: the assignment, the
  // unit, the core and the result.
  const std::string server = "http://127.0.0.1:" + std::to_string(deployment.primary());
  // The lists must be equal, so an extra request fails the test, and so does one that went around
  // the proxy, even if the unit still completed. Requests to a proxy name the full URL, hence the
  // server prefix.
  EXPECT_EQ(ProxiedRequests(proxy.Log()),
            (std::vector<std::string>{"POST " + server + "/ HTTP/1.1", "POST " + server + "/ HTTP/1.1",
                                      "GET " + server + "/cores/Core_78.tvx HTTP/1.1",
                                      "POST " + server + "/ HTTP/1.1"}));
  EXPECT_TRUE(deployment.Stop());
}

}  // namespace
