// The client log: rotation and its fallbacks, the run header, time stamps
// and the line-start rule, the 255-character cut, literal text, the console
// mirror, and the whole-file helpers.
#include "local/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

#include "local/options.h"
#include "support/child_process.h"
#include "support/file_bytes.h"
#include "support/log_stamps.h"
#include "support/work_dir.h"

namespace {

using tvxtest::ReadBytes;
using tvxtest::WithoutStamps;
using tvxtest::WriteBytes;

constexpr char kHeader[] = "\n\n--- Opening Log file [D] \n\n";

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_options.Reset();
    g_log.stream = nullptr;
    g_log.console_echo = true;
    g_log.line_start = true;
  }
  void TearDown() override {
    if (g_log.stream != nullptr) std::fclose(g_log.stream);
    g_log.stream = nullptr;
    g_log.console_echo = false;
  }

  // Opens the log with the console captured; returns what reached it.
  std::string OpenCaptured() {
    testing::internal::CaptureStdout();
    std::FILE* stream = reinterpret_cast<std::FILE*>(1);
    EXPECT_EQ(OpenLogFile(&stream), 0);
    EXPECT_EQ(stream, g_log.stream);
    return testing::internal::GetCapturedStdout();
  }

  tvxtest::WorkDir dir_;
};

TEST_F(LogTest, RotatesFrom50000BytesAndAppendsBelow) {
  struct Case {
    size_t size;
    bool rotated;
  };
  for (const Case& c : {Case{49999, false}, Case{50000, true}}) {
    const std::string old = std::string(c.size - 1, 'a') + "\n";
    WriteBytes("TVXlog.txt", old);
    WriteBytes("TVXlog-Prev.txt", "older run\n");
    SetUp();
    const std::string console = OpenCaptured();
    EXPECT_EQ(WithoutStamps(console), kHeader) << c.size;
    if (c.rotated) {
      EXPECT_EQ(ReadBytes("TVXlog-Prev.txt"), old);
      EXPECT_EQ(ReadBytes("TVXlog.txt"), console);
    } else {
      EXPECT_EQ(ReadBytes("TVXlog-Prev.txt"), "older run\n");
      EXPECT_EQ(ReadBytes("TVXlog.txt"), old + console);
    }
    TearDown();
  }
}

TEST_F(LogTest, MissingLogDiscardsThePreviousOne) {
  WriteBytes("TVXlog-Prev.txt", "older run\n");
  const std::string console = OpenCaptured();
  EXPECT_EQ(WithoutStamps(console), kHeader);
  EXPECT_EQ(ReadBytes("TVXlog.txt"), console);
  EXPECT_FALSE(std::filesystem::exists("TVXlog-Prev.txt"));
}

// Runs body in a child process with its standard output in console.txt and
// returns the child's exit status.
int RunInChild(const std::function<void()>& body) {
  std::fflush(nullptr);
  tvxtest::ChildProcess child([&](tvxtest::ChildProcess&) {
    const int out = open("console.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || dup2(out, 1) < 0) return 90;
    body();
    std::fflush(nullptr);
    return 0;
  });
  if (!child.started()) return -1;
  const int status = child.Wait();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A log the client may write but not read cannot be opened for appending;
// it is deleted and started anew. Permission bits do not stop root, so the
// child gives up root first.
TEST_F(LogTest, UnopenableLogIsDeletedAndStartedAnew) {
  constexpr uid_t kNobody = 65534;
  WriteBytes("TVXlog.txt", "old run\n");
  ASSERT_EQ(chmod("TVXlog.txt", 0200), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(dir_.path().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chown("TVXlog.txt", kNobody, kNobody), 0);
  }
  const int status = RunInChild([root] {
    if (root && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(91);
    std::FILE* stream = nullptr;
    OpenLogFile(&stream);
    if (stream == nullptr) _exit(92);
    LogPrintf("+ next\n");
  });
  ASSERT_EQ(status, 0);
  const std::string expected =
      "[T] \nTarvex was originally unable to open TVXlog.txt, so it was deleted and a new copy started.\n" +
      std::string(kHeader) + "[T] + next\n";
  const std::string log = ReadBytes("TVXlog.txt");
  EXPECT_EQ(WithoutStamps(log), expected);
  EXPECT_EQ(ReadBytes("console.txt"), log);
  EXPECT_FALSE(std::filesystem::exists("TVXlog-Prev.txt"));
}

constexpr char kLockedNotice[] =
    "\nThe file TVXlog.txt has been locked by the operating system and cannot be\n opened for writing (possibly "
    "because it is open in another application).\n"
    "Before you next run Tarvex, please ensure TVXlog.txt is not open anywhere,\n or simply delete it. For now, "
    "TVXlog2.txt will be used.\n";

// A directory in the log's place can be neither opened nor deleted. A
// non-empty directory as the previous log keeps rotation from moving it.
void BlockLogName(const char* name) {
  std::filesystem::create_directories(std::string(name) + "/inside");
}

TEST_F(LogTest, UndeletableLogFallsBackToTheSecondFile) {
  BlockLogName("TVXlog.txt");
  BlockLogName("TVXlog-Prev.txt");
  const std::string console = OpenCaptured();
  EXPECT_EQ(WithoutStamps(console), kLockedNotice + std::string(kHeader));
  testing::internal::CaptureStdout();
  LogPrintf("+ next\n");
  const std::string more = testing::internal::GetCapturedStdout();
  EXPECT_EQ(ReadBytes("TVXlog2.txt"), console + more);
  EXPECT_TRUE(std::filesystem::is_directory("TVXlog.txt"));
}

TEST_F(LogTest, WithoutAnyLogFileEverythingStillReachesTheConsole) {
  BlockLogName("TVXlog.txt");
  BlockLogName("TVXlog-Prev.txt");
  BlockLogName("TVXlog2.txt");
  const std::string console = OpenCaptured();
  EXPECT_EQ(g_log.stream, nullptr);
  testing::internal::CaptureStdout();
  LogPrintf("+ still %s\n", "here");
  const std::string more = testing::internal::GetCapturedStdout();
  EXPECT_EQ(WithoutStamps(console + more), kHeader + std::string("[T] + still here\n"));
}

// One stamp per assembled line; raw text neither stamps nor ends a line.
TEST_F(LogTest, StampsOnlyAtTheStartOfALine) {
  OpenCaptured();
  const long header_bytes = std::ftell(g_log.stream);
  testing::internal::CaptureStdout();
  LogPrintf("- User name: %s", "Ann");
  LogRawPrintf("<%s>", "raw");
  LogPrintf(" (Team %u)\n", 7u);
  LogPrintf("\nblank first\n");
  LogPrintf("%s", "");  // an empty text leaves the line open
  LogPrintf("x\n");
  LogRawPrintf("raw, no newline ");
  LogPrintf("y\n");
  LogPrintf("100%%s %s\n", "50%off%s%n%%");  // arguments are never formatted again
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(WithoutStamps(console),
            "[T] - User name: Ann<raw> (Team 7)\n"
            "[T] \nblank first\n"
            "[T] x\n"
            "raw, no newline [T] y\n"
            "[T] 100%s 50%off%s%n%%\n");
  EXPECT_EQ(ReadBytes("TVXlog.txt").substr(static_cast<size_t>(header_bytes)), console);
}

TEST_F(LogTest, CutsMessagesAt255Characters) {
  OpenCaptured();
  const long header_bytes = std::ftell(g_log.stream);
  testing::internal::CaptureStdout();
  LogPrintf("%s\n", std::string(300, 'm').c_str());  // the cut takes the newline too
  LogPrintf("tail\n");
  LogPrintf("%s", std::string(255, 'k').c_str());
  LogPrintf("!\n");
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(WithoutStamps(console), "[T] " + std::string(255, 'm') + "tail\n[T] " + std::string(255, 'k') + "!\n");
  EXPECT_EQ(ReadBytes("TVXlog.txt").substr(static_cast<size_t>(header_bytes)), console);
}

TEST_F(LogTest, LevelsAreWrittenUpToTheVerbosity) {
  struct Case {
    uint32_t verbosity;
    uint32_t level;
    bool written;
  };
  for (const Case& c : {Case{1, 2, false}, Case{2, 2, true}, Case{3, 3, true}, Case{3, 4, false}, Case{9, 9, true},
                        Case{1, 1, true}}) {
    g_options.verbosity = c.verbosity;
    EXPECT_EQ(LogLevel(c.level), c.written) << c.verbosity << " " << c.level;
  }
}

// The stamps against the C library's calendar, taken within one second.
TEST_F(LogTest, StampsShowTheUtcTimeOfDay) {
  static const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};
  for (int attempt = 0; attempt < 50; ++attempt) {
    timespec before{}, after{};
    clock_gettime(CLOCK_REALTIME, &before);
    const std::string long_form = MakeTimestamp(true);
    const std::string short_form = MakeTimestamp(false);
    clock_gettime(CLOCK_REALTIME, &after);
    if (before.tv_sec != after.tv_sec) continue;
    std::tm tm{};
    gmtime_r(&before.tv_sec, &tm);
    char expected_short[32], expected_long[48];
    std::snprintf(expected_short, sizeof expected_short, "[%02d:%02d:%02d]", tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::snprintf(expected_long, sizeof expected_long, "[%s %d %s", kMonths[tm.tm_mon], tm.tm_mday,
                  expected_short + 1);
    EXPECT_EQ(long_form, expected_long);
    EXPECT_EQ(short_form, expected_short);
    std::lock_guard<std::mutex> hold(g_log.stamp_lock);
    EXPECT_STREQ(g_log.stamp, expected_short);
    return;
  }
  FAIL() << "the clock never held still for a whole pair of stamps";
}

TEST_F(LogTest, WholeFileRoundTrip) {
  const std::string data = std::string("\0binary\xff\n", 9) + std::string(10000, 'z');
  ASSERT_EQ(WriteWholeFile(data.data(), data.size(), "whole.bin"), 0);
  EXPECT_EQ(ReadBytes("whole.bin"), data);

  std::string buffer(20000, '#');
  uint64_t count = 0;
  ASSERT_EQ(ReadWholeFile(buffer.data(), buffer.size(), &count, "whole.bin"), 0);
  EXPECT_EQ(count, data.size());
  EXPECT_EQ(buffer.substr(0, data.size()), data);
  // A smaller buffer takes what fits; the caller compares the count.
  ASSERT_EQ(ReadWholeFile(buffer.data(), 5, &count, "whole.bin"), 0);
  EXPECT_EQ(count, 5u);

  // Rewriting truncates.
  ASSERT_EQ(WriteWholeFile("abc", 3, "whole.bin"), 0);
  EXPECT_EQ(ReadBytes("whole.bin"), "abc");
}

TEST_F(LogTest, WholeFileFailures) {
  uint64_t count = 77;
  char buffer[16];
  EXPECT_EQ(ReadWholeFile(buffer, sizeof buffer, &count, "missing.bin"), -1);
  EXPECT_EQ(count, 77u);  // not set when the file cannot be opened
  WriteBytes("empty.bin", "");
  EXPECT_EQ(ReadWholeFile(buffer, sizeof buffer, &count, "empty.bin"), -1);
  EXPECT_EQ(count, 0u);

  EXPECT_EQ(WriteWholeFile("abc", 3, "no/such/dir/file.bin"), -1);
  // Nothing to write is a write that did not happen: the file is made
  // (and emptied), and the write reported as short.
  WriteBytes("nothing.bin", "old bytes");
  EXPECT_EQ(WriteWholeFile("abc", 0, "nothing.bin"), -2);
  EXPECT_EQ(ReadBytes("nothing.bin"), "");
  EXPECT_EQ(WriteWholeFile(nullptr, 0, "nothing-new.bin"), -2);
  EXPECT_EQ(ReadBytes("nothing-new.bin"), "");
  // A device that is always full refuses the bytes, whether they pass
  // through the stream's buffer or go out directly.
  const std::string big(100000, 'b');
  EXPECT_EQ(WriteWholeFile("abc", 3, "/dev/full"), -2);
  EXPECT_EQ(WriteWholeFile(big.data(), big.size(), "/dev/full"), -2);
}

}  // namespace
