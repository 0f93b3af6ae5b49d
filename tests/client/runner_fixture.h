// What the core-runner tests share: a fresh working directory with a
// work/ directory, the client log captured in a file, scripted stand-in
// cores, sleeps that take a millisecond and are counted, and the process-wide
// records put back to their start values.
#ifndef TVX_TESTS_CLIENT_RUNNER_FIXTURE_H
#define TVX_TESTS_CLIENT_RUNNER_FIXTURE_H

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/core_runner.h"
#include "lib/v3.h"
#include "local/guard.h"
#include "local/log.h"
#include "local/options.h"
#include "local/queue.h"
#include "local/settings.h"
#include "support/file_bytes.h"
#include "support/log_stamps.h"
#include "support/work_dir.h"

namespace tvxtest {

// Every v3Sleep takes a millisecond; the end-of-file waits of the monitor
// (500 ms) are counted, so a test can wait until the monitor has looked at
// the end of the log again.
inline std::atomic<uint64_t> g_end_of_file_waits{0};
inline void QuickSleep(uint32_t milliseconds) {
  if (milliseconds == 500) g_end_of_file_waits.fetch_add(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Polls until ready() holds; false after a minute, which only a broken
// program takes.
template <typename Pred>
bool WaitFor(Pred ready) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The log text with the time stamps taken out: the "[T] " that begins each
// stamped line goes, a dated stamp inside a line reads "[D]".
inline std::string WithoutLineStamps(const std::string& text) {
  static const std::regex line_stamp(R"((^|\n)\[T\] )");
  return std::regex_replace(WithoutStamps(text), line_stamp, "$1");
}

// "Month d hh:mm" (and ":ss" when asked) of a stored time, from the C
// library's calendar.
inline std::string DateText(v3Time t, bool seconds) {
  static const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};
  const time_t unix_time = static_cast<time_t>(t.seconds + 946684800);
  std::tm tm{};
  gmtime_r(&unix_time, &tm);
  char text[64];
  if (seconds) {
    std::snprintf(text, sizeof text, "%s %d %02d:%02d:%02d", kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
  } else {
    std::snprintf(text, sizeof text, "%s %d %02d:%02d", kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min);
  }
  return text;
}

inline v3Time SecondsFromNow(int64_t delta) {
  v3Time now{};
  v3TimeNow(&now);
  return v3Time{now.seconds + delta, 0};
}

// A FIFO a stand-in core blocks on until the test lets it go.
inline void MakeFifo(const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path; }
// Waits until a reader has opened the FIFO and returns the write end; -1
// when none came (the stand-in died).
inline int OpenWhenRead(const std::string& fifo) {
  int fd = -1;
  WaitFor([&] {
    fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    return fd >= 0 || errno != ENXIO;
  });
  return fd;
}
// Waits until the reader has opened the FIFO, then lets it go on.
inline void Release(const std::string& fifo) {
  const int fd = OpenWhenRead(fifo);
  ASSERT_GE(fd, 0) << fifo;
  ASSERT_EQ(write(fd, "x\n", 2), 2);
  close(fd);
}
// Lets go a reader that may be waiting, without waiting for one.
inline void ReleaseIfWaiting(const std::string& fifo) {
  const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd < 0) return;
  (void)!write(fd, "x\n", 2);
  close(fd);
}

// RunCore on a thread of its own, for tests that act while the core runs.
// A stand-in core that waits on FIFOs is let go again and again when the
// test ends early, so that the run, and the test, always end.
class BackgroundRun {
 public:
  BackgroundRun(const char* core, std::vector<std::string> fifos)
      : fifos_(std::move(fifos)),
        result_(std::async(std::launch::async, [core] { return RunCore(core, kWorkDirectory, "04", false); })) {}
  ~BackgroundRun() {
    if (!result_.valid()) return;
    while (result_.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      for (const std::string& fifo : fifos_) ReleaseIfWaiting(fifo);
    }
  }
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;

  uint32_t Get() { return result_.get(); }

 private:
  std::vector<std::string> fifos_;
  std::future<uint32_t> result_;
};

// A program run to its end by the test, in the working directory.
class ChildCommand {
 public:
  explicit ChildCommand(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      const int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, STDOUT_FILENO);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~ChildCommand() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }
  ChildCommand(const ChildCommand&) = delete;
  ChildCommand& operator=(const ChildCommand&) = delete;

  // The exit status, or 1000 + the signal that ended it.
  int Wait() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_options.Reset();
    g_settings = SettingsValues{};
    g_runner.Reset();
    g_guard.Reset();
    g_work_queue = WorkQueue{};
    g_work_queue.version = kQueueVersion;
    std::filesystem::create_directory(dir_ / "work");
    log_path_ = dir_ / "client-log.txt";
    g_log.console_echo = false;
    g_log.line_start = true;
    g_log.stream = std::fopen(log_path_.c_str(), "a");
    ASSERT_NE(g_log.stream, nullptr);
    g_end_of_file_waits = 0;
    v3SleepSetHook(QuickSleep);
  }
  void TearDown() override {
    v3SleepSetHook(nullptr);
    if (g_log.stream != nullptr) std::fclose(g_log.stream);
    g_log.stream = nullptr;
  }

  // The client log so far, stamps taken out.
  std::string Log() const { return WithoutLineStamps(ReadBytes(log_path_)); }

  // A stand-in core: a shell script under the core's file name.
  void WriteCore(const std::string& name, const std::string& body) const {
    const std::string path = dir_ / name;
    WriteBytes(path, "#!/bin/sh\n" + body);
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }
  // The real reference core under the given file name.
  void LinkReferenceCore(const std::string& name) const {
    std::filesystem::create_symlink(TVX_BIN_DIR "/TvxCore", dir_ / name);
  }

  std::string Path(const std::string& name) const { return dir_ / name; }

  WorkDir dir_;
  std::string log_path_;
};

}  // namespace tvxtest

#endif  // TVX_TESTS_CLIENT_RUNNER_FIXTURE_H
