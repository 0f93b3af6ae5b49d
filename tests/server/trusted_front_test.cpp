// Whose request it is behind a reverse proxy: X-Forwarded-For is believed
// from a front named with --trusted-front, for its last entry only, and
// from no one else; the rate limits and the request log then count the
// client it names.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/forwarded_for.h"
#include "server_fixture.h"

namespace tvxtest {
namespace {

uint32_t Ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

TEST(TrustedFront, OnlyAFrontsLastEntryNamesTheClient) {
  struct Row {
    const char* what;
    std::vector<const char*> fronts;
    const char* peer;
    std::vector<std::string_view> fields;
    const char* expected;
  } rows[] = {
      {"a trusted front's client", {"127.0.0.2"}, "127.0.0.2", {"10.0.0.5"}, "10.0.0.5"},
      {"anyone else's header", {"127.0.0.2"}, "127.0.0.1", {"10.0.0.5"}, "127.0.0.1"},
      {"no front configured", {}, "127.0.0.2", {"10.0.0.5"}, "127.0.0.2"},
      {"the second of two fronts", {"127.0.0.2", "127.0.0.3"}, "127.0.0.3", {"10.0.0.5"}, "10.0.0.5"},
      {"a front without the header", {"127.0.0.2"}, "127.0.0.2", {}, "127.0.0.2"},
      {"what the client wrote before the front's entry", {"127.0.0.2"}, "127.0.0.2",
       {"203.0.113.9, 10.0.0.5"}, "10.0.0.5"},
      {"the last of several fields", {"127.0.0.2"}, "127.0.0.2", {"203.0.113.9", "198.51.100.1,10.0.0.5 "},
       "10.0.0.5"},
      {"a list ending in a comma", {"127.0.0.2"}, "127.0.0.2", {"10.0.0.5,"}, "127.0.0.2"},
      {"an empty entry", {"127.0.0.2"}, "127.0.0.2", {" "}, "127.0.0.2"},
      {"a name", {"127.0.0.2"}, "127.0.0.2", {"unknown"}, "127.0.0.2"},
      {"an IPv6 address", {"127.0.0.2"}, "127.0.0.2", {"2001:db8::1"}, "127.0.0.2"},
      {"an address with a port", {"127.0.0.2"}, "127.0.0.2", {"10.0.0.5:4321"}, "127.0.0.2"},
      {"leading zeros", {"127.0.0.2"}, "127.0.0.2", {"010.0.0.5"}, "127.0.0.2"},
      {"the wildcard address", {"127.0.0.2"}, "127.0.0.2", {"0.0.0.0"}, "127.0.0.2"},
  };
  for (const Row& row : rows) {
    std::vector<uint32_t> fronts;
    for (const char* f : row.fronts) fronts.push_back(Ip(f));
    EXPECT_EQ(tvxserver::RequestingAddress(fronts, Ip(row.peer), row.fields), Ip(row.expected)) << row.what;
  }
}

// A user-ID request from source, with this X-Forwarded-For (none when
// empty); the HTTP status of the answer.
int AskForIdFrom(const char* source, uint16_t port, const std::string& forwarded_for) {
  const std::string body = AssignmentRequestBytes(11, 0, 0);
  const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                              (forwarded_for.empty() ? "" : "X-Forwarded-For: " + forwarded_for + "\r\n") +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  Socket s = ConnectFrom(source, port);
  if (s.fd() < 0 || !SendAll(s.fd(), request)) return 0;
  return ParseResponse(ReadToClose(s.fd())).status;
}

// One user-ID request per address and minute: each client behind the
// trusted front has its own, while a header from anyone else changes
// nothing, and a spoofed entry before the front's does not either.
TEST_F(ServerTest, RateLimitsCountTheClientsBehindATrustedFrontAndNoOneElsesHeader) {
  StartServer({"--user-id-rate", "1", "--user-id-burst", "1", "--trusted-front", "127.0.0.2"});
  struct Step {
    const char* source;
    std::string forwarded_for;
    int status;
  } steps[] = {
      {"127.0.0.2", "10.0.0.1", 200},
      {"127.0.0.2", "10.0.0.2", 200},
      {"127.0.0.2", "10.0.0.1", 503},
      {"127.0.0.2", "10.0.0.3, 10.0.0.1", 503},
      {"127.0.0.2", "", 200},  // the front's own
      {"127.0.0.2", "", 503},
      {"127.0.0.1", "10.0.0.4", 200},  // not a front: its own, whatever it says
      {"127.0.0.1", "10.0.0.5", 503},
      {"127.0.0.1", "10.0.0.6", 503},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(AskForIdFrom(step.source, port(), step.forwarded_for), step.status)
        << step.source << " for " << step.forwarded_for;
  }
  // The log, complete once the server has stopped, names the client and
  // the front it came through, and no address it was not to believe.
  ASSERT_TRUE(server_.Stop());
  const std::string log = server_.Output();
  EXPECT_NE(log.find("10.0.0.2 via 127.0.0.2:"), std::string::npos) << log;
  EXPECT_NE(log.find("10.0.0.1 via 127.0.0.2:"), std::string::npos) << log;
  for (const char* unbelieved : {"10.0.0.3 ", "10.0.0.4", "10.0.0.5", "10.0.0.6"}) {
    EXPECT_EQ(log.find(unbelieved), std::string::npos) << unbelieved << " in\n" << log;
  }
}

TEST_F(ServerTest, ATrustedFrontMustNameOneMachine) {
  for (const char* bad : {"0.0.0.0", "255.255.255.255", "front.example", "127.0.0.1:80", "127.0.0.01", ""}) {
    EXPECT_FALSE(server_.Start({"--state", dir_ / "state", "--trusted-front", bad})) << bad;
    EXPECT_NE(server_.Output().find("tvx-server: bad value for --trusted-front: " + std::string(bad)),
              std::string::npos)
        << server_.Output();
  }
}

}  // namespace
}  // namespace tvxtest
