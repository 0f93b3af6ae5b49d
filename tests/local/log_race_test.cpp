// Many threads logging at once: every piece reaches the log file and the
// console whole, each exactly once. Built into the ThreadSanitizer run too.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "local/log.h"
#include "local/options.h"
#include "support/file_bytes.h"
#include "support/work_dir.h"

namespace {

constexpr int kThreads = 8;
constexpr int kLines = 400;

// Lengths vary so that pieces straddle the streams' buffer boundaries.
size_t PayloadLength(int thread, int line) { return static_cast<size_t>((thread * 37 + line * 11) % 200); }

// Checks that text, after the run header, consists of whole lines, each
// written exactly once.
void ExpectWholeLines(const std::string& text, const std::string& where) {
  static const std::regex stamped(R"(\[\d\d:\d\d:\d\d\] t(\d+) n(\d+) (x*))");
  static const std::regex raw(R"(raw t(\d+) n(\d+) (y*))");
  std::map<std::pair<int, int>, int> seen;
  std::istringstream lines(text);
  std::string line;
  int index = 0;
  while (std::getline(lines, line)) {
    ++index;
    if (index <= 4) continue;  // the run header: two empty lines, the stamp line, one empty line
    std::smatch m;
    const bool is_stamped = std::regex_match(line, m, stamped);
    if (!is_stamped && !std::regex_match(line, m, raw)) {
      ADD_FAILURE() << where << ": broken line " << index << ": " << line;
      continue;
    }
    const int thread = std::stoi(m[1]);
    const int n = std::stoi(m[2]);
    EXPECT_EQ(static_cast<size_t>(m[3].length()), PayloadLength(thread, n)) << where << ": " << line;
    EXPECT_EQ(is_stamped, thread % 2 == 0) << where << ": " << line;
    ++seen[{thread, n}];
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines)) << where;
  for (const auto& [key, count] : seen) EXPECT_EQ(count, 1) << where << ": t" << key.first << " n" << key.second;
}

TEST(LogRace, PiecesFromManyThreadsNeverInterleave) {
  tvxtest::WorkDir dir;
  g_options.Reset();
  g_log.console_echo = true;
  testing::internal::CaptureStdout();
  std::FILE* stream = nullptr;
  ASSERT_EQ(OpenLogFile(&stream), 0);
  ASSERT_NE(stream, nullptr);

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int n = 0; n < kLines; ++n) {
        const std::string payload(PayloadLength(t, n), t % 2 == 0 ? 'x' : 'y');
        if (t % 2 == 0) {
          LogPrintf("t%d n%d %s\n", t, n, payload.c_str());
        } else {
          LogRawPrintf("raw t%d n%d %s\n", t, n, payload.c_str());
        }
        if (n % 50 == 0) (void)MakeTimestamp(n % 100 == 0);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const std::string console = testing::internal::GetCapturedStdout();
  std::fclose(g_log.stream);
  g_log.stream = nullptr;
  g_log.console_echo = false;

  ExpectWholeLines(tvxtest::ReadBytes("TVXlog.txt"), "log file");
  ExpectWholeLines(console, "console");
}

// The last line stays last while other threads go on logging, as the core
// monitor may while the client shuts down.
TEST(LogRace, NothingFollowsTheLastLine) {
  tvxtest::WorkDir dir;
  g_options.Reset();
  g_log.console_echo = true;
  g_log.closed = false;
  testing::internal::CaptureStdout();
  std::FILE* stream = nullptr;
  ASSERT_EQ(OpenLogFile(&stream), 0);

  std::atomic<int> written{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &written] {
      for (int n = 0; n < kLines; ++n) {
        if (t % 2 == 0) {
          LogPrintf("t%d n%d\n", t, n);
        } else {
          LogRawPrintf("raw t%d n%d\n", t, n);
        }
        written.fetch_add(1);
      }
    });
  }
  // Halfway through the others' lines.
  while (written.load() < kThreads * kLines / 2) std::this_thread::yield();
  LogLastLine("\nThe end.\n");
  for (std::thread& t : threads) t.join();
  const std::string console = testing::internal::GetCapturedStdout();
  std::fclose(g_log.stream);
  g_log.stream = nullptr;
  g_log.console_echo = false;
  g_log.closed = false;

  for (const std::string& text : {tvxtest::ReadBytes("TVXlog.txt"), console}) {
    const std::string last = "\nThe end.\n";
    ASSERT_GE(text.size(), last.size());
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
    EXPECT_EQ(text.find(last), text.size() - last.size());
  }
}

}  // namespace
