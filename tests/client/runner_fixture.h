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
std::string DateText(v3Time t, bool seconds);

v3Time SecondsFromNow(int64_t delta);

// A FIFO a stand-in core blocks on until the test lets it go.
inline void MakeFifo(const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path; }
// Waits until a reader has opened the FIFO and returns the write end; -1
// when none came (the stand-in died).
int OpenWhenRead(const std::string& fifo);
// Waits until the reader has opened the FIFO, then lets it go on.
void Release(const std::string& fifo);
// Lets go a reader that may be waiting, without waiting for one.
void ReleaseIfWaiting(const std::string& fifo);

// RunCore on a thread of its own, for tests that act while the core runs.
// A stand-in core that waits on FIFOs is let go again and again when the
// test ends early, so that the run, and the test, always end.
class BackgroundRun {
 public:
  BackgroundRun(const char* core, std::vector<std::string> fifos)
      : fifos_(std::move(fifos)),
        result_(std::async(std::launch::async, [core] { return RunCore(core, kWorkDirectory, "04", false); })) {}
  ~BackgroundRun();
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
  explicit ChildCommand(const std::vector<std::string>& argv);
  ~ChildCommand();
  ChildCommand(const ChildCommand&) = delete;
  ChildCommand& operator=(const ChildCommand&) = delete;

  // The exit status, or 1000 + the signal that ended it.
  int Wait();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The client log so far, stamps taken out.
  std::string Log() const { return WithoutLineStamps(ReadBytes(log_path_)); }

  // A stand-in core: a shell script under the core's file name.
  void WriteCore(const std::string& name, const std::string& body) const;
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
