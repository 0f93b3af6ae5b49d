// What one client, or many, may hold of tvx-server: a connection lives no
// longer than its deadline however it trickles bytes, connections over the
// caps are closed at once while other addresses are served, a body over the
// limit is refused with 413, bodies announced at once cannot take more
// memory than the budget, and an address over its rate is told to come
// back later while another address is not. The real program is run for
// what a client sees; the server's parts in this process for the metrics.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <barrier>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "server/listener.h"
#include "server/request_log.h"
#include "server/server_context.h"
#include "server_fixture.h"

namespace tvxtest {
namespace {

Response PostFrom(const char* source, uint16_t port, const std::string& body) {
  Socket s = ConnectFrom(source, port);
  if (s.fd() < 0 || !SendAll(s.fd(), PostRequest(body))) return {};
  return ParseResponse(ReadToClose(s.fd()));
}

// True once the peer has closed (or reset) the connection.
bool PeerClosed(int fd, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, wait_ms) <= 0) return false;
  char c;
  return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// Waits for a condition that an event elsewhere makes true; the limit only
// keeps a broken server from hanging the test.
bool WaitUntil(const std::function<bool()>& condition, int limit_ms = 20000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A line of the process's /proc status file, in kB.
// Adds options to ASAN_OPTIONS for the programs started while it lives
// (the test's own process read them at its start and is not affected).
class ScopedSanitizerOption {
 public:
  explicit ScopedSanitizerOption(const std::string& options) {
    const char* old = std::getenv("ASAN_OPTIONS");
    had_ = old != nullptr;
    if (had_) old_ = old;
    const std::string joined = had_ && !old_.empty() ? old_ + ":" + options : options;
    setenv("ASAN_OPTIONS", joined.c_str(), 1);
  }
  ~ScopedSanitizerOption() {
    if (had_) {
      setenv("ASAN_OPTIONS", old_.c_str(), 1);
    } else {
      unsetenv("ASAN_OPTIONS");
    }
  }
  ScopedSanitizerOption(const ScopedSanitizerOption&) = delete;
  ScopedSanitizerOption& operator=(const ScopedSanitizerOption&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

long ProcStatusKb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// ---------------------------------------------------------------------------
// The fixed deadline
// ---------------------------------------------------------------------------

struct TrickleCase {
  const char* what;
  bool reply_first;  // the request is whole and answered before the trickle
};

// A byte every 100 ms, in the request head or after the reply, never buys
// more time: the one-second deadline closes the connection while the client
// is still sending (the sending is bounded at 20 s, well past it).
TEST_F(ServerTest, TrickledBytesDoNotHoldAConnectionPastItsDeadline) {
  StartServer({"--connection-deadline", "1"});
  const TrickleCase cases[] = {{"in the request head", false}, {"after the reply", true}};
  int deadline_lines = 0;
  for (const TrickleCase& c : cases) {
    Socket s = Connect(port());
    ASSERT_GE(s.fd(), 0);
    if (c.reply_first) {
      ASSERT_TRUE(SendAll(s.fd(), PostRequest(AssignmentRequestBytes(11, 0, 0))));
      // The reply comes whole (the client has what it asked for) ...
      std::string raw;
      ASSERT_TRUE(WaitUntil([&] {
        char buffer[4096];
        ssize_t n = recv(s.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) raw.append(buffer, static_cast<size_t>(n));
        return ParseResponse(raw).status == 200;
      })) << raw;
      EXPECT_EQ(ParseResponse(raw).body.size(), 8u);
    } else {
      ASSERT_TRUE(SendAll(s.fd(), "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: "));
    }
    // ... and the trickle that follows is cut off all the same.
    // (After the reply the server has ended its half of the conversation,
    // so only a failing send shows that it closed the connection.)
    bool closed = false;
    for (int i = 0; i < 200 && !closed; ++i) {
      if (c.reply_first) {
        closed = !SendAll(s.fd(), "a");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      } else {
        closed = !SendAll(s.fd(), "a") || PeerClosed(s.fd(), 100);
      }
    }
    EXPECT_TRUE(closed) << c.what;
    if (!c.reply_first) ++deadline_lines;
  }
  // Only the request that never ended is logged as cut at its deadline.
  EXPECT_TRUE(server_.WaitForText("deadline passed"));
  const std::string out = server_.Output();
  size_t count = 0;
  for (size_t at = out.find("deadline passed"); at != std::string::npos;
       at = out.find("deadline passed", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, static_cast<size_t>(deadline_lines)) << out;
}

// ---------------------------------------------------------------------------
// Connection caps
// ---------------------------------------------------------------------------

// Two hundred trickling connections from one address: those over its cap
// are closed at once, the rest are held, and a client at another address
// is served meanwhile. When the address's connections end, it is served
// again.
TEST_F(ServerTest, ConnectionsOverTheAddressCapAreClosedAtOnceWhileOtherAddressesAreServed) {
  StartServer({"--max-per-address", "20", "--max-connections", "100", "--connection-deadline", "60"});
  std::vector<Socket> slow;
  for (int i = 0; i < 200; ++i) {
    slow.push_back(ConnectFrom("127.0.0.1", port()));
    ASSERT_GE(slow.back().fd(), 0);
    SendAll(slow.back().fd(), "POST / HTTP/1.1\r\n");
  }
  std::vector<bool> closed(slow.size(), false);
  auto closed_count = [&] {
    size_t n = 0;
    for (size_t i = 0; i < slow.size(); ++i) {
      if (!closed[i]) closed[i] = PeerClosed(slow[i].fd(), 0);
      n += closed[i];
    }
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return closed_count() == 180; })) << closed_count();
  // Twenty were admitted (which twenty depends on which I/O thread took
  // which connection first), and they stay open.
  for (size_t i = 0; i < slow.size(); ++i) {
    if (!closed[i]) SendAll(slow[i].fd(), "X");
  }

  Response other = PostFrom("127.0.0.2", port(), AssignmentRequestBytes(11, 0, 0));
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body.size(), 8u);
  EXPECT_EQ(PostFrom("127.0.0.1", port(), AssignmentRequestBytes(11, 0, 0)).status, 0);
  EXPECT_EQ(closed_count(), 180u);

  slow.clear();
  EXPECT_TRUE(WaitUntil([&] {
    return PostFrom("127.0.0.1", port(), AssignmentRequestBytes(11, 0, 0)).body.size() == 8;
  }));
}

// The global cap holds against every address; a connection that ends makes
// room for the next.
TEST_F(ServerTest, ConnectionsOverTheGlobalCapAreClosedFromEveryAddress) {
  StartServer({"--max-connections", "10", "--max-per-address", "0", "--connection-deadline", "60"});
  std::vector<Socket> held;
  for (int i = 0; i < 10; ++i) {
    held.push_back(ConnectFrom("127.0.0.1", port()));
    ASSERT_GE(held.back().fd(), 0);
    SendAll(held.back().fd(), "POST / HTTP/1.1\r\n");
  }
  // The ten are admitted before the next comes (the I/O threads take
  // connections in parallel, so otherwise any ten of the eleven might be);
  // the operator's admin listener is not shut out by them.
  ASSERT_TRUE(WaitUntil([&] {
    return Get(server_.admin, "/metrics").body.find("\ntvx_connections_open 10\n") != std::string::npos;
  }));
  Socket over = ConnectFrom("127.0.0.2", port());
  ASSERT_GE(over.fd(), 0);
  SendAll(over.fd(), PostRequest(AssignmentRequestBytes(11, 0, 0)));
  EXPECT_EQ(ReadToClose(over.fd()), "");
  for (const Socket& s : held) EXPECT_FALSE(PeerClosed(s.fd(), 0));
  EXPECT_EQ(Get(server_.admin, "/health").status, 200);

  held.pop_back();
  EXPECT_TRUE(WaitUntil([&] {
    return PostFrom("127.0.0.2", port(), AssignmentRequestBytes(11, 0, 0)).body.size() == 8;
  }));
}

// ---------------------------------------------------------------------------
// Body limit
// ---------------------------------------------------------------------------

struct BodyCase {
  const char* what;
  std::string request;
  int status;
};

std::string Chunked(const std::string& body) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  return "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) +
         "\r\n" + body + "\r\n0\r\n\r\n";
}

// By default the limit is the largest upload a client sends: a result
// upload of the 512-byte header and a result as the reference core writes
// it, in the longest format there is. That upload is read and accepted;
// one byte more is refused unread, however the length comes.
TEST_F(ServerTest, BodiesOverTheLargestUploadAreRefusedWith413) {
  StartServer();
  const uint64_t user = NewUserId();
  const WorkUnit unit = NewUnit(user);
  const std::string result = ReferenceResultFor(unit.data);
  for (uint32_t version = 1; tvxcore::ResultSizeFor(version) != 0; ++version) {
    ASSERT_LE(tvxcore::ResultSizeFor(version), result.size()) << "version " << version;
  }
  const std::string upload = ResultUploadBytes(300, unit.core_number, user, 1, unit.ws_ip, result);
  ASSERT_EQ(upload.size(), 512 + result.size());
  const std::string one_more = std::to_string(upload.size() + 1);
  const BodyCase cases[] = {
      {"largest result upload", PostRequest(upload), 200},
      {"one byte more, announced",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + one_more + "\r\n\r\n", 413},
      {"one byte more, sent", PostRequest(upload + "x"), 413},
      {"one byte more, chunked", Chunked(upload + "x"), 413},
      {"a gigabyte announced", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\n", 413},
  };
  for (const BodyCase& c : cases) {
    Socket s = Connect(port());
    ASSERT_GE(s.fd(), 0);
    ASSERT_TRUE(SendAll(s.fd(), c.request)) << c.what;
    Response r = ParseResponse(ReadToClose(s.fd()));
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.status == 200) {
      ASSERT_EQ(r.body.size(), 512u) << c.what;
      EXPECT_EQ(Get32(r.body, 0), 400u) << c.what;  // accepted
    }
  }
}

// ---------------------------------------------------------------------------
// Memory budget
// ---------------------------------------------------------------------------

// 128 clients announce 8 MiB bodies at once and send them slowly: first
// 7 MiB, then (once every client is that far or refused) the rest, and
// they keep their connections until all are answered. A 32 MiB budget
// admits four; the others are told 503 before their bodies are read, and
// the server's peak resident size grows by no more than the budget and a
// margin for buffers (on a server without a budget it grows by a gigabyte).
TEST_F(ServerTest, BodiesAnnouncedAtOnceCannotTakeMoreMemoryThanTheBudget) {
  constexpr int kClients = 128;
  constexpr size_t kBody = 8u << 20;
  constexpr long kBudget = 32l << 20;
  // A sanitizer build keeps freed memory aside for a while to catch uses
  // after free, so its high-water mark would measure that, not the budget;
  // this server of the test lets freed memory go at once.
  ScopedSanitizerOption no_quarantine("quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
  StartServer({"--max-body", std::to_string(kBody), "--memory-budget", std::to_string(kBudget),
               "--max-per-address", "0", "--connection-deadline", "120", "--threads", "4"});
  const long before_kb = ProcStatusKb(server_.pid(), "VmHWM");
  ASSERT_GT(before_kb, 0);

  const std::string piece(64 * 1024, '\0');
  std::barrier sent_most(kClients);
  std::barrier answered(kClients);
  std::vector<int> status(kClients, -1);
  auto client = [&](int index) {
    Socket s = Connect(port());
    std::string raw;
    bool refused = s.fd() < 0 ||
                   !SendAll(s.fd(), "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                        std::to_string(kBody) + "\r\n\r\n");
    // Sends one piece unless the server has answered already.
    auto send_piece = [&] {
      if (refused) return;
      pollfd p{s.fd(), POLLIN, 0};
      refused = poll(&p, 1, 0) > 0 || !SendAll(s.fd(), piece);
    };
    for (size_t sent = 0; sent < kBody - (1u << 20); sent += piece.size()) send_piece();
    sent_most.arrive_and_wait();
    for (size_t sent = kBody - (1u << 20); sent < kBody; sent += piece.size()) send_piece();
    if (s.fd() >= 0) {
      // The reply, as far as its length says; the connection stays open.
      WaitUntil([&] {
        char buffer[4096];
        ssize_t n = recv(s.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) raw.append(buffer, static_cast<size_t>(n));
        return ParseResponse(raw).status != 0 || n == 0;
      });
    }
    status[static_cast<size_t>(index)] = ParseResponse(raw).status;
    answered.arrive_and_wait();
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) threads.emplace_back(client, i);
  for (std::thread& t : threads) t.join();

  // Read whole and answered (a body of zeros is no packet of ours: 400),
  // or refused for want of room.
  EXPECT_EQ(std::count(status.begin(), status.end(), 400), 4);
  EXPECT_EQ(std::count(status.begin(), status.end(), 503), kClients - 4);
  const long grown_kb = ProcStatusKb(server_.pid(), "VmHWM") - before_kb;
  EXPECT_LT(grown_kb * 1024, kBudget + (32l << 20)) << grown_kb << " kB";
  EXPECT_TRUE(server_.WaitForText("503 0 memory budget full"));
  // The server serves on.
  EXPECT_NE(NewUserId(), 0u);
}

// ---------------------------------------------------------------------------
// Rate limits
// ---------------------------------------------------------------------------

// A burst of user-ID or work requests from one address is cut at the
// configured burst (503: the client backs off and tries again), while the
// same requests from another address are served.
TEST_F(ServerTest, AnAddressOverItsRateIsToldToComeBackWhileAnotherIsServed) {
  StartServer({"--user-id-rate", "1", "--user-id-burst", "3", "--work-rate", "1", "--work-burst",
               "2"});
  const uint64_t user = NewUserId();  // the first of 127.0.0.1's three
  const Assignment assignment = NewAssignment(user);
  struct RateCase {
    const char* what;
    std::string body;
    int allowed;  // what is left of the burst
  };
  const RateCase cases[] = {
      {"user-ID requests", AssignmentRequestBytes(11, 0, 0), 2},
      {"work requests", WorkRequestBytes(user, 1, assignment), 2},
  };
  for (const RateCase& c : cases) {
    for (int i = 0; i < c.allowed; ++i) {
      EXPECT_EQ(PostFrom("127.0.0.1", port(), c.body).status, 200) << c.what << " " << i;
    }
    EXPECT_EQ(PostFrom("127.0.0.1", port(), c.body).status, 503) << c.what;
    EXPECT_EQ(PostFrom("127.0.0.2", port(), c.body).status, 200) << c.what;
    EXPECT_EQ(PostFrom("127.0.0.1", port(), c.body).status, 503) << c.what;
  }
  // Other kinds are not limited.
  EXPECT_EQ(PostFrom("127.0.0.1", port(), AssignmentRequestBytes(10, user, 7)).status, 200);
  EXPECT_TRUE(server_.WaitForText("503 0 rate limited"));
}

// ---------------------------------------------------------------------------
// The metrics, from the server's parts in this process
// ---------------------------------------------------------------------------

class InProcessServer {
 public:
  explicit InProcessServer(const std::function<void(tvxserver::ServerConfig*)>& configure) {
    ctx_.config.state_dir = dir_ / "state";
    configure(&ctx_.config);
    std::string error;
    ok_ = log_.Open(dir_ / "requests.log") && ctx_.state.Open(ctx_.config.state_dir, &error) &&
          listener_.Listen("127.0.0.1", 0, tvxserver::PortRole::kPrimary, &port_, &error);
    for (int i = 0; i < 2 && ok_; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~InProcessServer() {
    listener_.Stop();
    io_.stop();
    for (std::thread& t : threads_) t.join();
  }

  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }

  // The value of one series in the exposition text; -1 when it is missing.
  double Metric(const std::string& series) const {
    std::istringstream text(ctx_.metrics.Render());
    std::string line;
    while (std::getline(text, line)) {
      if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
    }
    return -1;
  }

 private:
  TempDir dir_;
  tvxserver::ServerContext ctx_;
  tvxserver::RequestLog log_;
  boost::asio::io_context io_;
  tvxserver::Listener listener_{io_, ctx_, log_};
  std::vector<std::thread> threads_;
  uint16_t port_ = 0;
  bool ok_ = false;
};

TEST(LimitMetrics, EachLimitCountsWhatItRefusedAndTheGaugesFollowTheSessions) {
  InProcessServer server([](tvxserver::ServerConfig* c) {
    c->connection_deadline = 4;
    c->max_connections = 3;
    c->max_per_address = 2;
    c->max_body = 4096;
    c->memory_budget = 4096;
    c->user_id_rate = 1;
    c->user_id_burst = 1;
    c->work_rate = 1;
    c->work_burst = 1;
  });
  ASSERT_TRUE(server.ok());
  const uint16_t port = server.port();
  auto equals = [&](const std::string& series, double value) {
    return WaitUntil([&] { return server.Metric(series) == value; });
  };

  // Two connections from one address; the body announced by the first is
  // held in the budget as soon as its head is read.
  Socket a = ConnectFrom("127.0.0.1", port);
  SendAll(a.fd(), "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3000\r\n\r\nab");
  Socket b = ConnectFrom("127.0.0.1", port);
  EXPECT_TRUE(equals("tvx_connections_open", 2));
  EXPECT_TRUE(equals("tvx_buffered_bytes", 3000));
  // A third from that address, and a fourth (over the global cap) from
  // another address once a third connection is held.
  Socket c = ConnectFrom("127.0.0.1", port);
  EXPECT_TRUE(equals("tvx_connections_refused_total{reason=\"address_cap\"}", 1));
  Socket d = ConnectFrom("127.0.0.3", port);
  EXPECT_TRUE(equals("tvx_connections_open", 3));
  Socket e = ConnectFrom("127.0.0.4", port);
  EXPECT_TRUE(equals("tvx_connections_refused_total{reason=\"global_cap\"}", 1));
  EXPECT_EQ(ReadToClose(c.fd()), "");
  EXPECT_EQ(ReadToClose(e.fd()), "");

  // A body the budget (already 3000 of its 4096 taken) has no room for.
  SendAll(d.fd(), "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n");
  EXPECT_EQ(ParseResponse(ReadToClose(d.fd())).status, 503);
  EXPECT_TRUE(equals("tvx_connections_refused_total{reason=\"memory\"}", 1));

  // The first connection never finishes its body: its deadline ends it and
  // gives the budget back.
  EXPECT_EQ(ReadToClose(a.fd(), 30000), "");
  EXPECT_TRUE(equals("tvx_connection_deadline_total", 2));  // a and the idle b
  EXPECT_TRUE(equals("tvx_buffered_bytes", 0));
  EXPECT_TRUE(equals("tvx_connections_open", 0));

  // A body over the limit, and requests over their rates.
  Socket big = ConnectFrom("127.0.0.1", port);
  SendAll(big.fd(), "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n");
  EXPECT_EQ(ParseResponse(ReadToClose(big.fd())).status, 413);
  EXPECT_TRUE(equals("tvx_body_too_large_total", 1));
  // Each request waits until the server has let the one before go: a
  // connection it has not closed yet would still count against the caps.
  auto post_alone = [&](const std::string& body) {
    EXPECT_TRUE(equals("tvx_connections_open", 0));
    return PostFrom("127.0.0.1", port, body).status;
  };
  EXPECT_EQ(post_alone(AssignmentRequestBytes(11, 0, 0)), 200);
  EXPECT_EQ(post_alone(AssignmentRequestBytes(11, 0, 0)), 503);
  EXPECT_TRUE(equals("tvx_rate_limited_total{kind=\"user_id\"}", 1));
  Assignment none;
  EXPECT_EQ(post_alone(WorkRequestBytes(1, 1, none)), 200);
  EXPECT_EQ(post_alone(WorkRequestBytes(1, 1, none)), 503);
  EXPECT_TRUE(equals("tvx_rate_limited_total{kind=\"work\"}", 1));
  EXPECT_TRUE(equals("tvx_connections_open", 0));
  EXPECT_TRUE(equals("tvx_buffered_bytes", 0));
}

}  // namespace
}  // namespace tvxtest
