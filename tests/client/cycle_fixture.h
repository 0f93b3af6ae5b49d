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

void RecordSleep(uint32_t ms);
// Waits until `count` sleeps of `ms` have been asked for.
bool WaitForSleeps(uint32_t ms, size_t count);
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
void BlockSigterm(bool block = true);
// True when a SIGTERM was pending; takes it.
bool TakePendingSigterm();

// ----- Files -----

std::string ReadFile(const std::string& path);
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
void WriteStandInCore(const std::string& file = kCoreFile);

// A port number in log text replaced by "PORT".
std::string MaskPort(std::string text, uint16_t port);

// "TODAY" in expected text stands for today's date as the log writes it
// for a unit finished now ("December 18").
std::string WithToday(std::string text);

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

void SetCodes(const std::vector<int>& codes);

std::vector<std::string> Runs();

std::string SlotFile(const char* kind, uint32_t i);

// Twenty-one downloads from a port that refuses them, then the unit goes.
std::string DownloadsFail();

// The five-second pause, and the twenty back-off waits of a failed download.
std::vector<uint32_t> DownloadWaitsThenPause();

class CycleTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A unit in slot i as the work download leaves it: the stand-in core,
  // the refusing port as its work server, the core download pointed at it
  // too, no deadline, no collection server unless one is given.
  void PutUnit(uint32_t i, uint32_t status, int64_t download_seconds = 0, uint32_t cs_ip = 0);

  uint32_t Status(uint32_t i) {
    QueueLock lock(&g_work_queue);
    return g_work_queue.slots[i].status;
  }
  QueueEntry Slot(uint32_t i) {
    QueueLock lock(&g_work_queue);
    return g_work_queue.slots[i];
  }

  // Forgets what was logged so far (what a test's set-up wrote).
  void ClearLog();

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
