// Sockets against a scripted loopback server: connecting, every result code,
// receives with one time limit for the whole call and partial counts, sends
// in bounded pieces, and a peer that has gone away.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "lib/v3.h"
#include "support/refusing_port.h"
#include "support/scripted_server.h"

namespace {

using tvxtest::AwaitClose;
using tvxtest::ReadBytes;
using tvxtest::ScriptedServer;
using tvxtest::Send;
using tvxtest::Trickle;

// Most tests here give a ScriptedServer the steps for one connection, connect a v3Socket held in
// Connected, make a few calls and then check the result code, the byte count and the state left in
// the record. Where a test looks at what the server received or how many connections it took, it
// calls WaitDone first, so the script has run to its end. Piece sizes are seen through a
// replacement for the system's send, which records calls only for the descriptor in g_watched_fd.
// Addresses are in host order, so this constant is 127.0.0.1.
constexpr uint32_t kLoopback = 0x7F000001;

// The sizes of the system sends made on one watched descriptor.
std::atomic<int> g_watched_fd{-1};
// Held for each access to g_send_sizes, since send may be called from any thread.
std::mutex g_sizes_mutex;
std::vector<size_t> g_send_sizes;

}  // namespace

// Sees every send of this program before passing it on to the system.
extern "C" ssize_t send(int fd, const void* buf, size_t n, int flags) {
  using SendFn = ssize_t (*)(int, const void*, size_t, int);
  // RTLD_NEXT finds the next definition after this one; calling send by name here would recurse
  // without end. Being static, the lookup is done once, even with several threads.
  static const SendFn real = reinterpret_cast<SendFn>(dlsym(RTLD_NEXT, "send"));
  // No open descriptor is -1, so nothing is recorded until a test stores a real one.
  if (fd == g_watched_fd.load()) {
    std::lock_guard<std::mutex> hold(g_sizes_mutex);
    g_send_sizes.push_back(n);
  }
  return real(fd, buf, n, flags);
}

namespace {

// A connected record that is closed again at the end of the test.
struct Connected {
  v3Socket s{};
  // Also runs when a failed ASSERT leaves the test early. The tests declare this record after the
  // server, so it is destroyed first and the connection closes before the server goes away.
  ~Connected() { v3SocketClose(&s); }
};

// The count bounds the string because received bytes carry no terminator.
std::string Received(const char* buffer, uint64_t count) { return std::string(buffer, count); }

TEST(SocketTest, ConnectRecordsBothEndsAndCloseReturnsTheRecordToClosed) {
  ScriptedServer server({{AwaitClose()}});
  ASSERT_NE(server.port(), 0);
  Connected c;
  ASSERT_EQ(v3SocketConnect(&c.s, kLoopback, server.port()), kV3SocketOk);
  EXPECT_EQ(c.s.state, kV3SocketStateConnected);
  EXPECT_EQ(c.s.kind, kV3SocketKindStream);
  EXPECT_EQ(c.s.remote_address, kLoopback);
  EXPECT_EQ(c.s.remote_port, server.port());
  EXPECT_EQ(c.s.local_address, kLoopback);
  sockaddr_in local{};
  socklen_t size = sizeof local;
  ASSERT_EQ(getsockname(c.s.descriptor, reinterpret_cast<sockaddr*>(&local), &size), 0);
  // The system reports the port in network order while the record keeps host order, hence ntohs.
  EXPECT_EQ(c.s.local_port, ntohs(local.sin_port));
  EXPECT_EQ(v3SocketClose(&c.s), kV3SocketOk);
  EXPECT_EQ(c.s.state, kV3SocketStateClosed);
  EXPECT_EQ(v3SocketClose(&c.s), kV3SocketOk);
  // The script waits for the client to close, so this has to come after v3SocketClose.
  server.WaitDone();
  EXPECT_EQ(server.Connections(), 1);
}

TEST(SocketTest, ConnectToAPortNobodyListensOnIsRefused) {
  tvxtest::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  Connected c;
  EXPECT_EQ(v3SocketConnect(&c.s, kLoopback, refusing.port()), kV3SocketConnectFailed);
  EXPECT_EQ(c.s.state, kV3SocketStateClosed);
}

TEST(SocketTest, ConnectingAConnectedRecordLeavesItsConnectionAlone) {
  ScriptedServer server({{ReadBytes(5)}});
  Connected c;
  ASSERT_EQ(v3SocketConnect(&c.s, kLoopback, server.port()), kV3SocketOk);
  // A copy taken before the second connect: a replaced socket would show up as a different
  // descriptor or local port. The send below then shows that the first connection still carries
  // data.
  const v3Socket before = c.s;
  EXPECT_EQ(v3SocketConnect(&c.s, kLoopback, server.port()), kV3SocketAlreadyConnected);
  EXPECT_EQ(c.s.descriptor, before.descriptor);
  EXPECT_EQ(c.s.local_port, before.local_port);
  uint64_t sent = 0;
  EXPECT_EQ(v3SocketSend(&c.s, &sent, "hello", 5), kV3SocketOk);
  server.WaitDone();
  EXPECT_EQ(server.Requests(), std::vector<std::string>{"hello"});
  EXPECT_EQ(server.Connections(), 1);
}

TEST(SocketTest, MissingArgumentsClosedRecordsAndOtherKindsAreRefused) {
  ScriptedServer server({{AwaitClose()}});
  Connected c;
  char buf[4];
  // 99 is a value no call here would produce, so reading 0 afterwards proves that a refused call
  // still resets the count.
  uint64_t n = 99;
  EXPECT_EQ(v3SocketConnect(nullptr, kLoopback, server.port()), kV3SocketBadArgument);
  EXPECT_EQ(v3SocketSend(&c.s, &n, "x", 1), kV3SocketNotConnected);
  EXPECT_EQ(n, 0u);
  n = 99;
  EXPECT_EQ(v3SocketRecv(buf, &n, &c.s, 1, 10), kV3SocketNotConnected);
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(v3SocketConnect(&c.s, kLoopback, server.port()), kV3SocketOk);
  EXPECT_EQ(v3SocketSend(nullptr, &n, "x", 1), kV3SocketBadArgument);
  EXPECT_EQ(v3SocketSend(&c.s, nullptr, "x", 1), kV3SocketBadArgument);
  EXPECT_EQ(v3SocketSend(&c.s, &n, nullptr, 1), kV3SocketBadArgument);
  EXPECT_EQ(v3SocketSend(&c.s, &n, "x", 0), kV3SocketBadArgument);
  EXPECT_EQ(v3SocketRecv(nullptr, &n, &c.s, 1, 10), kV3SocketBadArgument);
  EXPECT_EQ(v3SocketRecv(buf, nullptr, &c.s, 1, 10), kV3SocketBadArgument);
  EXPECT_EQ(v3SocketRecv(buf, &n, nullptr, 1, 10), kV3SocketBadArgument);
  EXPECT_EQ(v3SocketRecv(buf, &n, &c.s, 0, 10), kV3SocketBadArgument);
  EXPECT_EQ(v3SocketClose(nullptr), kV3SocketBadArgument);
  // Only the kind is changed on a live connection, so the refusals below can come from nothing
  // else. The last check shows that they did not close it.
  c.s.kind = kV3SocketKindDatagram;
  EXPECT_EQ(v3SocketSend(&c.s, &n, "x", 1), kV3SocketNotStream);
  EXPECT_EQ(v3SocketRecv(buf, &n, &c.s, 1, 10), kV3SocketNotStream);
  EXPECT_EQ(c.s.state, kV3SocketStateConnected);
}

TEST(SocketTest, PeerClosingEarlyReportsTheBytesThatArrived) {
  ScriptedServer server({{Send("abcd")}});
  Connected c;
  ASSERT_EQ(v3SocketConnect(&c.s, kLoopback, server.port()), kV3SocketOk);
  char buf[10] = {};
  uint64_t n = 0;
  // Ten bytes are asked for and four arrive before the end of the stream. The result is the same
  // code as for a record that was never connected, so the count and the state tell the caller what
  // happened.
  EXPECT_EQ(v3SocketRecv(buf, &n, &c.s, 10, 5000), kV3SocketNotConnected);
  EXPECT_EQ(Received(buf, n), "abcd");
  EXPECT_EQ(c.s.state, kV3SocketStateClosed);
}

TEST(SocketTest, TimeLimitReachedKeepsTheConnectionAndReportsThePartialCount) {
  ScriptedServer server({{Send("abc"), AwaitClose()}});
  Connected c;
  ASSERT_EQ(v3SocketConnect(&c.s, kLoopback, server.port()), kV3SocketOk);
  char buf[10] = {};
  uint64_t n = 0;
  EXPECT_EQ(v3SocketRecv(buf, &n, &c.s, 10, 200), kV3SocketTimeout);
  EXPECT_EQ(Received(buf, n), "abc");
  EXPECT_EQ(c.s.state, kV3SocketStateConnected);
}

// Bytes keep coming, each well within the limit, but the call as a whole
// takes longer: the one limit for the whole call ends it.
TEST(SocketTest, TimeLimitBoundsTheWholeCallNotEachWait) {
  // Forty bytes 50 ms apart need about 2 s, so a 300 ms limit ends the call after roughly six. A
  // limit restarted at each byte would never run out, and all 40 would arrive. The checks accept 1
  // to 39 to allow for scheduling.
  ScriptedServer server({{Trickle(std::string(40, 't'), 50), AwaitClose()}});
  Connected c;
  ASSERT_EQ(v3SocketConnect(&c.s, kLoopback, server.port()), kV3SocketOk);
  char buf[40];
  uint64_t n = 0;
  EXPECT_EQ(v3SocketRecv(buf, &n, &c.s, 40, 300), kV3SocketTimeout);
  EXPECT_GE(n, 1u);
  EXPECT_LT(n, 40u);
  EXPECT_EQ(Received(buf, n), std::string(n, 't'));
  EXPECT_EQ(c.s.state, kV3SocketStateConnected);
}

// The seam maps a limit of half an hour onto a short one: the receive
// runs out as if the half hour had passed, and the hook saw what was asked.
TEST(SocketTest, TimeLimitHookDecidesTheLimitWaited) {
  // Static, so that the lambda below can use it without a capture.
  static std::atomic<uint32_t> asked{0};
  v3SocketSetTimeLimitHook([](uint32_t limit) {
    asked = limit;
    return uint32_t{50};
  });
  ScriptedServer server({{Send("ab"), AwaitClose()}});
  Connected c;
  ASSERT_EQ(v3SocketConnect(&c.s, kLoopback, server.port()), kV3SocketOk);
  char buf[4] = {};
  uint64_t n = 0;
  EXPECT_EQ(v3SocketRecv(buf, &n, &c.s, 4, 1800000), kV3SocketTimeout);
  // The hook is not tied to one record, so it is removed before the checks and cannot shorten the
  // limits of later tests.
  v3SocketSetTimeLimitHook(nullptr);
  EXPECT_EQ(asked.load(), 1800000u);
  EXPECT_EQ(Received(buf, n), "ab");
  EXPECT_EQ(c.s.state, kV3SocketStateConnected);
}

TEST(SocketTest, TimeLimitZeroTakesOnlyWhatHasArrived) {
  ScriptedServer server({{Send("0123456789"), ReadBytes(1), Send("abc"), AwaitClose()}});
  Connected c;
  ASSERT_EQ(v3SocketConnect(&c.s, kLoopback, server.port()), kV3SocketOk);
  char buf[16] = {};
  uint64_t n = 0;
  // Once the first byte is here, the rest of the one segment is too.
  ASSERT_EQ(v3SocketRecv(buf, &n, &c.s, 1, 5000), kV3SocketOk);
  EXPECT_EQ(v3SocketRecv(buf, &n, &c.s, 9, 0), kV3SocketOk);
  EXPECT_EQ(Received(buf, n), "123456789");
  // The server is now waiting for a byte from the client, so nothing can be on its way and a zero
  // limit gives a timeout with a count of 0.
  EXPECT_EQ(v3SocketRecv(buf, &n, &c.s, 4, 0), kV3SocketTimeout);
  EXPECT_EQ(n, 0u);
  uint64_t sent = 0;
  // This byte releases the server's next step, "abc". The following receive waits for "a", and the
  // zero-limit one then takes "bc", reporting a timeout with 2 of 5 bytes.
  ASSERT_EQ(v3SocketSend(&c.s, &sent, "!", 1), kV3SocketOk);
  ASSERT_EQ(v3SocketRecv(buf, &n, &c.s, 1, 5000), kV3SocketOk);
  EXPECT_EQ(v3SocketRecv(buf, &n, &c.s, 5, 0), kV3SocketTimeout);
  EXPECT_EQ(Received(buf, n), "bc");
  EXPECT_EQ(c.s.state, kV3SocketStateConnected);
}

TEST(SocketTest, LargeSendsGoOutInPiecesOfAtMost49152Bytes) {
  std::string data(100000, '\0');
  // Neighbouring bytes always differ, so a piece resumed a few bytes off would not match what the
  // server received.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13);
  ScriptedServer server({{ReadBytes(data.size())}});
  Connected c;
  ASSERT_EQ(v3SocketConnect(&c.s, kLoopback, server.port()), kV3SocketOk);
  // The descriptor exists only after the connect. It is unset right after the send, because the
  // system may give the same number to a later socket.
  g_watched_fd = c.s.descriptor;
  uint64_t sent = 0;
  const int r = v3SocketSend(&c.s, &sent, data.data(), data.size());
  g_watched_fd = -1;
  EXPECT_EQ(r, kV3SocketOk);
  EXPECT_EQ(sent, data.size());
  {
    std::lock_guard<std::mutex> hold(g_sizes_mutex);
    // 100000 = 2 * 49152 + 1696: two full pieces, then the rest.
    EXPECT_EQ(g_send_sizes, (std::vector<size_t>{49152, 49152, 1696}));
  }
  server.WaitDone();
  EXPECT_EQ(server.Requests(), std::vector<std::string>{data});
}

TEST(SocketTest, WritingToAPeerThatHasGoneGivesAnErrorNotSigpipe) {
  ScriptedServer server({tvxtest::Script{}});  // accepts, then closes at once
  Connected c;
  ASSERT_EQ(v3SocketConnect(&c.s, kLoopback, server.port()), kV3SocketOk);
  server.WaitDone();  // the server has closed its end
  struct sigaction current {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
  // Under the default action, a send to the closed peer would end the test program before any
  // result could be checked.
  EXPECT_EQ(current.sa_handler, SIG_IGN);
  const std::string piece(1000, 'p');
  int r = kV3SocketOk;
  // The first sends can still succeed, because the system accepts the data before the peer's reset
  // comes back. The loop goes on until one fails, and its bound ends the test if none does.
  for (int i = 0; i < 1000 && r == kV3SocketOk; ++i) {
    uint64_t sent = 0;
    r = v3SocketSend(&c.s, &sent, piece.data(), piece.size());
  }
  EXPECT_EQ(r, kV3SocketNotConnected);
  EXPECT_EQ(c.s.state, kV3SocketStateClosed);
}

TEST(SocketTest, HostResolveStoresAddressesInHostOrder) {
  uint32_t addresses[4] = {};
  EXPECT_EQ(v3HostResolve(addresses, 4, "localhost"), 1u);
  EXPECT_EQ(addresses[0], kLoopback);
  EXPECT_EQ(v3HostResolve(addresses, 1, "10.1.2.3"), 1u);
  EXPECT_EQ(addresses[0], 0x0A010203u);
  // The .invalid domain is reserved and never resolves.
  EXPECT_EQ(v3HostResolve(addresses, 4, "no-such-host.invalid"), 0u);
  EXPECT_EQ(v3HostResolve(addresses, 0, "localhost"), 0u);
  EXPECT_EQ(v3HostResolve(nullptr, 4, "localhost"), 0u);
  EXPECT_EQ(v3HostResolve(addresses, 4, nullptr), 0u);
  EXPECT_EQ(v3NetInit(), 0);
  EXPECT_EQ(v3NetInit(), 0);
}

}  // namespace
