// What the work-cycle tests share: a fresh working directory with work/,
// the client log captured to TVXlog.txt with its stamps masked, the sleep
// seam recording every requested delay (so that no test waits for real),
// the process-wide values reset, stand-in cores written as shell scripts,
// queue slots built field by field, and a loopback port that refuses every
// connection.
#ifndef TVX_TESTS_CLIENT_CYCLE_FIXTURE_H
#define TVX_TESTS_CLIENT_CYCLE_FIXTURE_H

#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "client/core_runner.h"
#include "client/results.h"
#include "client/work_cycle.h"
#include "lib/v3.h"
#include "local/dates.h"
#include "local/guard.h"
#include "local/log.h"
#include "local/options.h"
#include "local/queue.h"
#include "local/settings.h"
#include "net/asknet.h"
#include "net/backoff.h"
#include "support/log_stamps.h"
#include "support/refusing_port.h"
#include "support/work_dir.h"

namespace cycletest {

// ----- The sleep seam -----

// What the seam has recorded. It is made once and never destroyed: an
// autosend thread parked in its sleep outlives the test, and the record must
// not be torn down at exit under a thread that last used it.
struct SleepRecord {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint32_t> sleeps;
};
inline SleepRecord& Recorded() {
  static SleepRecord* record = new SleepRecord;
  return *record;
}
// How many six-hour sleeps of the autosend thread return at once; after
// them the thread stays in its sleep for the rest of the test program, so
// that it never touches what a finished test tears down.
inline std::atomic<int> g_autosend_passes_free{0};

// The core runner's own polls while a core runs are not recorded: they
// return at once like every other sleep, but they are not what the tests
// count.
inline bool IsCorePoll(uint32_t ms) { return ms == 100 || ms == 250 || ms == 500; }

inline void RecordSleep(uint32_t ms) {
  if (IsCorePoll(ms)) return;
  SleepRecord& r = Recorded();
  {
    std::lock_guard<std::mutex> hold(r.mutex);
    r.sleeps.push_back(ms);
  }
  r.changed.notify_all();
  if (ms == kAutosendIntervalMs && g_autosend_passes_free.fetch_sub(1) <= 0) {
    for (;;) pause();
  }
}
// Waits until `count` sleeps of `ms` have been asked for.
inline bool WaitForSleeps(uint32_t ms, size_t count) {
  SleepRecord& r = Recorded();
  std::unique_lock<std::mutex> hold(r.mutex);
  return r.changed.wait_for(hold, std::chrono::seconds(60), [&] {
    size_t n = 0;
    for (uint32_t s : r.sleeps) n += s == ms ? 1 : 0;
    return n >= count;
  });
}
inline std::vector<uint32_t> Sleeps() {
  std::lock_guard<std::mutex> hold(Recorded().mutex);
  return Recorded().sleeps;
}
inline void ClearSleeps() {
  std::lock_guard<std::mutex> hold(Recorded().mutex);
  Recorded().sleeps.clear();
}

// ----- Shutdown -----

// Shutdown ends the client by sending it SIGTERM. Tests that reach it block
// the signal (before any thread starts, so every thread inherits the mask)
// and then find it pending instead of being ended by it.
inline void BlockSigterm(bool block = true) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}
// True when a SIGTERM was pending; takes it.
inline bool TakePendingSigterm() {
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) != 0 || sigismember(&pending, SIGTERM) != 1) return false;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  int got = 0;
  return sigwait(&set, &got) == 0 && got == SIGTERM;
}

// ----- Files -----

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}
inline bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

inline constexpr uint32_t kCore = 0x78;
inline constexpr char kCoreFile[] = "TvxCore_78.exe";
inline constexpr uint32_t kLoopback = 0x7F000001;

// A stand-in core. A normal run notes "run NN" (with " -notermcheck" when
// the command line carries it) in runs.txt and ends with the next code from
// codes.txt, 100 once they are used up; 100 and 114 leave a result. A
// cleanup run notes "cleanup NN", removes the unit's files and ends with
// 101, as a real core does.
inline void WriteStandInCore(const std::string& file = kCoreFile) {
  WriteFile(file,
            "#!/bin/sh\n"
            "suffix=; cleanup=; restart=; prev=\n"
            "for a in \"$@\"; do\n"
            "  [ \"$prev\" = -suffix ] && suffix=$a\n"
            "  [ \"$a\" = -cleanup ] && cleanup=1\n"
            "  [ \"$a\" = -notermcheck ] && restart=' -notermcheck'\n"
            "  prev=$a\n"
            "done\n"
            "if [ -n \"$cleanup\" ]; then\n"
            "  echo \"cleanup $suffix\" >> runs.txt\n"
            "  rm -f work/wudata_$suffix.dat work/wuresults_$suffix.dat work/wuinfo_$suffix.dat\n"
            "  exit 101\n"
            "fi\n"
            "echo \"run $suffix$restart\" >> runs.txt\n"
            "code=$(head -n 1 codes.txt 2>/dev/null)\n"
            "if [ -n \"$code\" ]; then sed -i 1d codes.txt; else code=100; fi\n"
            "case $code in 100|114) echo result > work/wuresults_$suffix.dat ;; esac\n"
            "exit $code\n");
  chmod(file.c_str(), 0755);
}

// A port number in log text replaced by "PORT".
inline std::string MaskPort(std::string text, uint16_t port) {
  const std::string number = std::to_string(port);
  for (size_t at; (at = text.find(number)) != std::string::npos;) text.replace(at, number.size(), "PORT");
  return text;
}

// "TODAY" in expected text stands for today's date as the log writes it
// for a unit finished now ("December 18").
inline std::string WithToday(std::string text) {
  v3Time now{};
  v3TimeNow(&now);
  const v3Date date = DateOf(now);
  const std::string today = std::string(MonthName(date.month)) + " " + std::to_string(date.day + 1);
  for (size_t at; (at = text.find("TODAY")) != std::string::npos;) text.replace(at, 5, today);
  return text;
}

// What the result upload and the work download write at the default
// verbosity, for the outcomes these tests bring about.
inline const std::string kUploadBegins = "\n\n[T] + Attempting to send results\n";
inline const std::string kUploadRefused = kUploadBegins +
                                          "[T] - Couldn't send HTTP request to server\n"
                                          "[T] + Could not connect to Work Server (results)\n"
                                          "[T]     (127.0.0.1:PORT)\n";
inline const std::string kUploadAccepted = kUploadBegins +
                                           "[T] + Results successfully sent\n"
                                           "[T] Thank you for your contribution to Tarvex.\n";
inline const std::string kWorkFetched =
    "[T] + Attempting to get work packet\n"
    "[T] - Connecting to assignment server\n"
    "[T] - Successful: assigned to (127.0.0.1).\n"
    "[T] + News From Tarvex: Welcome to the Tarvex reference server.\n"
    "[T] Loaded queue successfully.\n";

inline void SetCodes(const std::vector<int>& codes) {
  std::string text;
  for (int c : codes) text += std::to_string(c) + "\n";
  WriteFile("codes.txt", text);
}

inline std::vector<std::string> Runs() {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile("runs.txt"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::string SlotFile(const char* kind, uint32_t i) {
  char name[64];
  std::snprintf(name, sizeof name, "work/%s_%02u.dat", kind, i);
  return name;
}

// Twenty-one downloads from a port that refuses them, then the unit goes.
inline std::string DownloadsFail() {
  std::string text = "[T] - Attempting to download new core...\n";
  for (int attempt = 1; attempt <= 21; ++attempt) {
    text += "[T] + Downloading new core: TvxCore_78.exe\n";
    text += "[T] - Error: HTTP GET returned error code 0\n";
    text += "[T] + Error: Could not download core\n";
    if (attempt < 21) text += "[T] + Core download error (#" + std::to_string(attempt + 1) + "), waiting before retry...\n\n";
  }
  return text + "[T] - Giving up on downloading core, trying new work unit instead\n";
}

// The five-second pause, and the twenty back-off waits of a failed download.
inline std::vector<uint32_t> DownloadWaitsThenPause() {
  std::vector<uint32_t> waits;
  uint32_t delay = 5000;
  for (int i = 0; i < 20; ++i) {
    waits.push_back(delay);
    delay = std::min<uint32_t>(delay * 2, 2880000);
  }
  waits.push_back(kTurnPauseMs);
  return waits;
}

class CycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir("work", 0755), 0);
    ASSERT_NE(refused_.port(), 0);
    g_options.Reset();
    g_settings = SettingsValues{};
    g_runner.Reset();
    g_results.Reset();
    g_cycle.Reset();
    BackoffReset();
    g_connection_open = false;
    {
      QueueLock lock(&g_work_queue);
      g_work_queue = WorkQueue{};
      g_work_queue.version = kQueueVersion;
    }
    // Shutdown releases the machine-ID guard: it must be this test's own.
    g_guard.Reset();
    std::snprintf(g_guard.directory, sizeof g_guard.directory, "%s/", dir_.path().c_str());
    // No console: a prompt for network use goes ahead at once.
    const int null_input = open("/dev/null", O_RDONLY);
    ASSERT_GE(null_input, 0);
    ASSERT_EQ(dup2(null_input, 0), 0);
    close(null_input);
    g_log.stream = std::fopen("TVXlog.txt", "w+");
    ASSERT_NE(g_log.stream, nullptr);
    g_log.console_echo = false;
    g_log.line_start = true;
    ClearSleeps();
    g_autosend_passes_free = 0;
    v3SleepSetHook(RecordSleep);
  }
  void TearDown() override {
    // A SIGTERM that a failed test left pending must not end the program.
    TakePendingSigterm();
    BlockSigterm(false);
    v3SleepSetHook(nullptr);
    if (g_log.stream != nullptr) std::fclose(g_log.stream);
    g_log.stream = nullptr;
  }

  // A unit in slot i as the work download leaves it: the stand-in core,
  // the refusing port as its work server, the core download pointed at it
  // too, no deadline, no collection server unless one is given.
  void PutUnit(uint32_t i, uint32_t status, int64_t download_seconds = 0, uint32_t cs_ip = 0) {
    QueueLock lock(&g_work_queue);
    QueueEntry& e = g_work_queue.slots[i];
    e = QueueEntry{};
    e.status = status;
    e.download_time.seconds = download_seconds != 0 ? download_seconds : 86400 + 60 * i;
    e.assignment.type = 500;
    e.assignment.core_number = kCore;
    e.assignment.ws_ip = kLoopback;
    e.assignment.ws_port = refused_.port();
    e.assignment.cs_ip = cs_ip;
    std::memcpy(e.assignment.core_name, "Stand-in", 9);
    std::snprintf(e.core_url, sizeof e.core_url, "127.0.0.1:%u/cores", refused_.port());
    e.packet_limit = kPacketLimitSmall;
    WriteFile(SlotFile("wudata", i), "unit data\n");
    if (status == kSlotDone) WriteFile(SlotFile("wuresults", i), "result\n");
  }

  uint32_t Status(uint32_t i) {
    QueueLock lock(&g_work_queue);
    return g_work_queue.slots[i].status;
  }
  QueueEntry Slot(uint32_t i) {
    QueueLock lock(&g_work_queue);
    return g_work_queue.slots[i];
  }

  // Forgets what was logged so far (what a test's set-up wrote).
  void ClearLog() {
    std::fflush(g_log.stream);
    ASSERT_EQ(ftruncate(fileno(g_log.stream), 0), 0);
    std::rewind(g_log.stream);
    g_log.line_start = true;
  }

  // The whole log so far, stamps masked and the refusing port as "PORT".
  std::string Log() {
    std::fflush(g_log.stream);
    return MaskPort(tvxtest::WithoutStamps(ReadFile("TVXlog.txt")), refused_.port());
  }

  tvxtest::WorkDir dir_;
  tvxtest::RefusingPort refused_;
};

}  // namespace cycletest

#endif  // TVX_TESTS_CLIENT_CYCLE_FIXTURE_H
