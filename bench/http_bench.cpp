// Download throughput of the HTTP client against curl: both fetch the same
// 256 MiB body from one in-process loopback server in the same run; the
// client reads it with v3HTTPGet/v3HTTPRead in 10240-byte pieces, as the
// core download does. Prints the client's throughput as a share of curl's.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lib/v3.h"

// Runs one loopback server thread, two download benchmarks and a result-collecting reporter in a
// single process. main starts the server, publishes it through g_server and only then runs the
// benchmarks, since both build their URL from its port. Each benchmark passes its byte count to
// SetBytesProcessed; the library turns it into a bytes_per_second counter, which the reporter
// stores by function name. main then prints the ratio of the two stored values, or nothing when
// either is absent.
extern char** environ;

namespace {

constexpr uint64_t kBodyBytes = uint64_t{256} << 20;
constexpr uint64_t kPiece = 10240;
constexpr uint32_t kLimit = 60000;

// Answers every request on a connection of its own with the whole body
// (Content-Length), sent from one block in large pieces, then closes.
class BodyServer {
 public:
  BodyServer() : block_(1 << 20) {
    for (size_t i = 0; i < block_.size(); ++i) block_[i] = static_cast<char>(i % 251);
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof sa;
    // sa holds port 0, so the kernel picks a free port and getsockname reads it back. If one of
    // these calls fails, port_ stays 0 and no thread starts; main takes port 0 as the sign of
    // failure.
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(listen_fd_, 8) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &size) != 0) {
      return;
    }
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // stop_ is set first so that Serve leaves its loop once the current answer or 100 ms poll ends.
  // The socket is closed only after the join, so the thread never polls a closed descriptor.
  ~BodyServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(listen_fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      Answer(fd);
      close(fd);
    }
  }
  void Answer(int fd) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
    }
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBodyBytes) +
                             "\r\nContent-Type: application/octet-stream\r\n\r\n";
    if (send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
    uint64_t sent = 0;
    // With full sends this takes 256 rounds of 1 MiB. After a short send the next one starts at
    // the front of block_ again, so the byte count is exact but the pattern may not be continuous.
    // MSG_NOSIGNAL turns a client that hung up into an error return instead of a SIGPIPE that
    // would end the process.
    while (sent < kBodyBytes) {
      const size_t piece = std::min<uint64_t>(block_.size(), kBodyBytes - sent);
      const ssize_t n = send(fd, block_.data(), piece, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<uint64_t>(n);
    }
  }

  std::vector<char> block_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

BodyServer* g_server = nullptr;

std::string BodyUrl() { return "http://127.0.0.1:" + std::to_string(g_server->port()) + "/body"; }

void BM_V3HTTPDownload(benchmark::State& state) {
  const std::string url = BodyUrl();
  std::vector<char> piece(kPiece);
  for (auto _ : state) {
    // The server closes after one answer, so each iteration opens a connection of its own, inside
    // the measured time.
    v3HTTPConnection c{};
    uint32_t status = 0;
    if (v3HTTPOpen(&c, url.c_str(), 0, 0, nullptr, nullptr) != 0 ||
        v3HTTPGet(&c, &status, "/body", kLimit) != 0 || status != 200) {
      state.SkipWithError("request failed");
      v3HTTPClose(&c);
      break;
    }
    uint64_t total = 0;
    for (;;) {
      uint64_t n = 0;
      // A read error and the end of the body both leave the loop; the total check below catches a
      // body cut short. At 10240 bytes a piece the body takes at least 26215 reads.
      if (v3HTTPRead(piece.data(), &n, &c, kPiece, kLimit) != 0 || n == 0) break;
      total += n;
      benchmark::DoNotOptimize(piece.data());
    }
    v3HTTPClose(&c);
    if (total != kBodyBytes) {
      state.SkipWithError("short body");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodyBytes));
}

void BM_CurlDownload(benchmark::State& state) {
  const std::string url = BodyUrl();
  for (auto _ : state) {
    std::vector<std::string> args = {"curl", "-s", "-f", "-o", "/dev/null", url};
    // argv points into the strings of args, so args must stay unchanged until the spawn; the null
    // pointer ends the list.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int status = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodyBytes));
}

// Repeated, so that the ratio compares medians on a busy machine.
BENCHMARK(BM_V3HTTPDownload)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0)
    ->Repetitions(3);
// curl works in a child process, whose processor time is not this process's own, so the rate has
// to rest on wall time.
BENCHMARK(BM_CurlDownload)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0)
    ->Repetitions(3);

// Keeps the median throughput of each benchmark (or its single run when
// repetitions are turned off) for the closing ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Single runs are stored as they come, each replacing the last, until a median arrives;
  // has_median_ then keeps later single runs from overwriting it. Failed runs are left out.
  // function_name lacks the suffixes for time and repetitions that the full name carries, so main
  // can look up the plain name.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end() || run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const std::string& name = run.run_name.function_name;
      if (median || (run.run_type == Run::RT_Iteration && !has_median_[name])) {
        throughput_[name] = it->second.value;
        has_median_[name] = has_median_[name] || median;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> throughput_;
  std::map<std::string, bool> has_median_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  BodyServer server;
  if (server.port() == 0) {
    std::fprintf(stderr, "could not start the loopback server\n");
    return 1;
  }
  g_server = &server;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto ours = reporter.throughput_.find("BM_V3HTTPDownload");
  const auto curl = reporter.throughput_.find("BM_CurlDownload");
  if (ours != reporter.throughput_.end() && curl != reporter.throughput_.end() &&
      curl->second > 0) {
    std::printf("v3HTTP download throughput: %.1f%% of curl's (goal: at least 90%%)\n",
                100.0 * ours->second / curl->second);
  }
  g_server = nullptr;
  return 0;
}
