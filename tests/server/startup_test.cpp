// tvx-server refuses to start, with the reason on its output, when a
// setting it needs is unusable.
#include <gtest/gtest.h>

#include "server_fixture.h"

namespace tvxtest {
namespace {

const char kCore[] = TVX_BIN_DIR "/TvxCore";
const char kKey[] = TVX_SOURCE_DIR "/deploy/dev-core-key.pem";

TEST_F(ServerTest, UnusableStartSettingsStopTheStart) {
  // A port someone else holds.
  Socket taken(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The zeroed address leaves the port at 0, so bind takes a free port of the system's choice and
  // getsockname then reads back which one it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ASSERT_EQ(bind(taken.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(taken.fd(), 1), 0);
  ASSERT_EQ(getsockname(taken.fd(), reinterpret_cast<sockaddr*>(&addr), &length), 0);
  // The port stays taken for as long as the socket is open, which is until the test ends, so the
  // --secondary row cannot listen on it.
  const std::string busy = std::to_string(ntohs(addr.sin_port));

  // Messages are matched as substrings, so those ending in a colon and a space leave the detail
  // after them open.
  struct Row {
    std::vector<std::string> args;
    std::string message;
  } rows[] = {
      {{"--core", dir_ / "absent", "--key", kKey},
       "tvx-server: cannot read core executable " + (dir_ / "absent")},
      {{"--core", kCore, "--key", dir_ / "absent.pem"},
       "tvx-server: cannot read signing key " + (dir_ / "absent.pem")},
      {{"--core", kCore}, "tvx-server: --core and --key go together"},
      {{"--listen", "::1"}, "tvx-server: bad listen address ::1 (an IPv4 address is needed)"},
      {{"--secondary", busy}, "tvx-server: cannot listen on 127.0.0.1:" + busy + ": "},
      {{"--verbose"}, "tvx-server: unknown option --verbose (tvx-server --help lists the options)"},
      {{"--news", std::string(128, 'n')}, "tvx-server: bad value for --news: "},
  };
  for (const Row& row : rows) {
    // Every row's arguments follow the same --state option, and all rows go through the one
    // server_ object in turn.
    std::vector<std::string> args = {"--state", dir_ / "state"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    EXPECT_FALSE(server_.Start(args));
    EXPECT_NE(server_.Output().find(row.message), std::string::npos) << server_.Output();
  }
}

}  // namespace
}  // namespace tvxtest
