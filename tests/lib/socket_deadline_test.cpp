// A socket's overall deadline: receives and sends never wait past it, whatever
// limit each call has, and the time-limit seam maps it like every other limit.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "lib/v3.h"
#include "support/scripted_server.h"

namespace {

using tvxtest::AwaitClose;
using tvxtest::ScriptedServer;
using tvxtest::Send;

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kHalfHour = 1800000;

struct Connected {
  v3Socket s{};
  ~Connected() { v3SocketClose(&s); }
};

// A loopback port whose connections are taken by the system but never
// accepted or read: once the buffers are full, a send can only wait.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 1) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~SilentListener() {
    if (fd_ >= 0) close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(SocketDeadlineTest, AReceiveStopsAtTheDeadlineWhateverItsOwnLimit) {
  ScriptedServer server({{Send("ab"), AwaitClose()}});
  Connected c;
  ASSERT_EQ(v3SocketConnect(&c.s, kLoopback, server.port()), kV3SocketOk);
  ASSERT_EQ(v3SocketSetDeadline(&c.s, 100), kV3SocketOk);
  char buf[4] = {};
  uint64_t n = 0;
  EXPECT_EQ(v3SocketRecv(buf, &n, &c.s, 4, kHalfHour), kV3SocketTimeout);
  EXPECT_EQ(std::string(buf, n), "ab");
  // A receive that runs out of time leaves the connection to its owner.
  EXPECT_EQ(c.s.state, kV3SocketStateConnected);
  // A deadline that has passed holds for every later receive too.
  EXPECT_EQ(v3SocketRecv(buf, &n, &c.s, 1, kHalfHour), kV3SocketTimeout);
  EXPECT_EQ(n, 0u);
}

TEST(SocketDeadlineTest, ASendToAPeerThatStopsReadingStopsAtTheDeadlineAndCloses) {
  SilentListener peer;
  ASSERT_NE(peer.port(), 0);
  Connected c;
  ASSERT_EQ(v3SocketConnect(&c.s, kLoopback, peer.port()), kV3SocketOk);
  ASSERT_EQ(v3SocketSetDeadline(&c.s, 200), kV3SocketOk);
  // Far more than the system buffers of both ends can hold.
  const std::string data(64u << 20, 'x');
  uint64_t sent = 0;
  EXPECT_EQ(v3SocketSend(&c.s, &sent, data.data(), data.size()), kV3SocketTimeout);
  EXPECT_GT(sent, 0u);
  EXPECT_LT(sent, data.size());
  // Part of the data went out: the stream cannot carry anything else.
  EXPECT_EQ(c.s.state, kV3SocketStateClosed);
  EXPECT_EQ(c.s.descriptor, -1);
}

TEST(SocketDeadlineTest, TheTimeLimitSeamMapsTheDeadline) {
  static std::atomic<uint32_t> asked{0};
  // Only the deadline's limit (one day) is shortened: the receive's own
  // half hour stays, so only the deadline can end it.
  v3SocketSetTimeLimitHook([](uint32_t limit) {
    if (limit != kHalfHour) asked = limit;
    return limit == kHalfHour ? limit : uint32_t{50};
  });
  ScriptedServer server({{Send("ab"), AwaitClose()}});
  Connected c;
  ASSERT_EQ(v3SocketConnect(&c.s, kLoopback, server.port()), kV3SocketOk);
  ASSERT_EQ(v3SocketSetDeadline(&c.s, 86400000), kV3SocketOk);
  char buf[4] = {};
  uint64_t n = 0;
  const int r = v3SocketRecv(buf, &n, &c.s, 4, kHalfHour);
  v3SocketSetTimeLimitHook(nullptr);
  EXPECT_EQ(r, kV3SocketTimeout);
  EXPECT_EQ(asked.load(), 86400000u);
  EXPECT_EQ(std::string(buf, n), "ab");
}

TEST(SocketDeadlineTest, SettingADeadlineNeedsARecord) {
  EXPECT_EQ(v3SocketSetDeadline(nullptr, 100), kV3SocketBadArgument);
}

}  // namespace
