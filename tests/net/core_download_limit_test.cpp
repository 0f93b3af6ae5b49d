// A download host that never ends its answer, or sends more than a bundle
// may be: the download stops at the limit with a message, the part already
// stored is removed, and a body of exactly the limit is still taken whole.
// The endless host is a loopback server of this file that streams until the
// client goes away.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "conv_harness.h"
#include "net/core_download.h"
#include "net/core_limits.h"

namespace {

using convtest::Answer;
using convtest::HttpReply;
using convtest::ScriptedServer;

// Answers one GET with a head that promises no length and then a body of
// zeros for ever, until a send fails (the client closed) or, as a bound for
// a client that never stops, 1 GiB past the limit.
class EndlessServer {
 public:
  EndlessServer() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listen_fd_, 1) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~EndlessServer() {
    if (thread_.joinable()) {
      shutdown(listen_fd_, SHUT_RDWR);  // an accept still waiting returns
      thread_.join();
    }
    if (listen_fd_ >= 0) close(listen_fd_);
  }
  EndlessServer(const EndlessServer&) = delete;
  EndlessServer& operator=(const EndlessServer&) = delete;

  uint16_t port() const { return port_; }
  uint64_t sent() const { return sent_.load(); }

 private:
  void Serve() {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string head;
    char byte = 0;
    while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &byte, 1, 0) == 1) head += byte;
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
    if (send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(answer.size())) {
      static const char block[65536] = {};
      const uint64_t bound = kMaxBundleBytes + (uint64_t{1} << 30);
      while (sent_.load() < bound) {
        const ssize_t n = send(fd, block, sizeof block, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent_ += static_cast<uint64_t>(n);
      }
    }
    close(fd);
  }

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<uint64_t> sent_{0};
  std::thread thread_;
};

// The progress lines of pieces of 10240 bytes up to `stored`.
std::string Progress(uint64_t stored) {
  std::string text;
  for (uint64_t total = kDownloadPiece; total <= stored; total += kDownloadPiece) {
    text += "[T] + " + std::to_string(total) + " bytes downloaded\n";
  }
  return text;
}

std::string Stopped(uint64_t limit) {
  return "[T] - Error: Core bundle larger than " + std::to_string(limit) + " bytes, download stopped\n";
}

class CoreDownloadLimitTest : public convtest::ConversationTest {};

// Through DownloadCore: the endless host is cut off at the limit, and
// nothing of its answer is left in the directory. (The shipped limit is
// the default of the same parameter.)
TEST_F(CoreDownloadLimitTest, AnEndlessDownloadStopsAtTheLimitAndLeavesNoBundle) {
  static_assert(kMaxBundleBytes == TVX_MAX_BUNDLE_BYTES);
  EndlessServer server;
  ASSERT_NE(server.port(), 0);
  const std::string url = "127.0.0.1:" + std::to_string(server.port()) + "/cores";
  constexpr uint64_t kLimit = 2u << 20;
  EXPECT_EQ(DownloadCore(0x78, "TvxCore_78.exe", url.c_str(), 0, kLimit), -1);
  const uint64_t whole_pieces = kLimit / kDownloadPiece * kDownloadPiece;
  EXPECT_EQ(Log(), "[T] + Downloading new core: TvxCore_78.exe\n" + Progress(whole_pieces) + Stopped(kLimit) +
                       "[T] + Error: Could not download core\n");
  v3FileStat info{};
  EXPECT_NE(v3FileInfo(&info, "Core_78.tvx"), 0);
  EXPECT_NE(v3FileInfo(&info, "TvxCore_78.exe"), 0);
}

struct LimitRow {
  const char* name;
  uint64_t body;   // bytes the host sends (with their length); 0: without end
  uint64_t limit;
  bool taken;
};

TEST_F(CoreDownloadLimitTest, ABodyUpToTheLimitIsStoredAndOneBeyondItIsRemoved) {
  const LimitRow rows[] = {
      {"exactly the limit", 3 * kDownloadPiece, 3 * kDownloadPiece, true},
      {"one byte under", 30000, 30001, true},
      {"one byte over", 30001, 30000, false},
      {"a whole piece over", 4 * kDownloadPiece, 3 * kDownloadPiece, false},
      {"endless", 0, 1u << 20, false},
  };
  for (const LimitRow& row : rows) {
    SCOPED_TRACE(row.name);
    ClearLog();
    std::string body(row.body, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13 + 1);
    ScriptedServer scripted({Answer(HttpReply(body))});
    EndlessServer endless;
    const uint16_t port = row.body == 0 ? endless.port() : scripted.port();
    ASSERT_NE(port, 0);
    const int result =
        DownloadFile(("127.0.0.1:" + std::to_string(port)).c_str(), "/b", "b.tvx", row.limit);
    v3FileStat info{};
    if (row.taken) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(tvxtest::ReadBytes("b.tvx"), body);
      std::string progress = Progress(row.body);
      if (row.body % kDownloadPiece != 0) progress += "[T] + " + std::to_string(row.body) + " bytes downloaded\n";
      EXPECT_EQ(Log(), progress);
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_NE(v3FileInfo(&info, "b.tvx"), 0);
      const uint64_t stored = row.limit / kDownloadPiece * kDownloadPiece;
      EXPECT_EQ(Log(), Progress(stored) + Stopped(row.limit));
    }
    std::remove("b.tvx");
  }
}

}  // namespace
