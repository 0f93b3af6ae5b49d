// The client's side of the core contract: the core file's name, its
// command line, starting it through the shell and waiting for its exit
// status, following its log while it runs, turning its progress record into
// unitinfo.txt and interrupting a unit whose deadline has passed.
#ifndef TVX_CLIENT_CORE_RUNNER_H
#define TVX_CLIENT_CORE_RUNNER_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "lib/v3.h"
#include "wire/progress_record.h"

// Exit status codes of a core run (0..255). 99 and 120 are also produced by
// the client itself; any other code is a client-core communication error.
enum : uint32_t {
  kCoreRestart = 98,          // settings changed; start again at once
  kCoreStartFailed = 99,      // could not be started (also: fork or wait failed)
  kCoreFinished = 100,        // result in wuresults_NN.dat
  kCoreInternalError = 101,   // in a -cleanup run: the unit's files were removed
  kCoreCleanedUp = 101,
  kCoreInterrupted = 102,     // stopped by a signal
  kCoreOutOfDate = 110,
  kCoreBadFormat = 111,       // work file format not recognised
  kCoreInvalidUnit = 112,     // the unit could not be validated
  kCoreCorruptFiles = 113,
  kCoreEndedEarly = 114,      // result to be returned, not a normal completion
  kCoreBadArguments = 115,
  kCoreNoWorkFiles = 116,
  kCoreFileError = 117,
  kCoreMissing = 120,         // client only: the core file is absent
};
static_assert(kCoreStartFailed == kV3ChildFailed);

inline constexpr char kWorkDirectory[] = "work/";
inline constexpr uint32_t kCoreVersionArgument = 504;
// The longest command text; a part that does not fit is cut there.
inline constexpr size_t kCoreCommandMax = 786;
// Longest core file name: "TvxCore_" + 8 hex digits + ".exe".
inline constexpr size_t kCoreFileNameSize = 24;

// The runner's process-wide state. Threads: the work cycle starts cores and
// is the only writer of the core id, the running flag and the restart flag
// (they describe its normal runs only: a cleanup run, which the autosend
// thread may start too, keeps its own record); the core monitor reads them
// and sets the deadline-interrupt flag, which the work cycle clears once
// the core it was aimed at is gone; the signal thread reads the running
// flag, the id and the deadline-interrupt flag. The progress buffer belongs
// to the monitor (one at a time).
struct CoreRunnerState {
  std::atomic<uint64_t> core_pid{0};         // the last child started
  std::atomic<uint32_t> core_running{0};     // 1 while that child exists
  std::atomic<uint32_t> deadline_interrupt{0};  // the client stopped the core for its deadline
  std::atomic<uint16_t> restart{0};          // next command line carries -notermcheck
  unsigned char progress[kProgressRecordSize] = {};  // the last progress record read

  // Back to the state the program starts with (for tests).
  void Reset();
};
extern CoreRunnerState g_runner;

// Shared by one RunCore call and its monitor thread.
struct MonitorRecord {
  std::atomic<uint32_t> stop{0};  // set by RunCore once the core has ended
  std::atomic<uint32_t> done{0};  // set by the monitor as its very last step
  char log_path[kV3PathMax] = {};
};

// "TvxCore_%x.exe" for a core number, into out (kCoreFileNameSize bytes).
void CoreFileName(char* out, uint32_t core_number);
// A core file counts as present only when it exists and is not empty.
bool CoreFilePresent(const char* core_file);

// The command text for a core run into out (kCoreCommandMax + 1 bytes),
// from the settings and option flags; consumes the restart flag. Returns
// its length.
size_t BuildCoreCommand(char* out, const char* core_file, const char* work_dir, const char* suffix,
                        bool cleanup);

// Runs the core to its end and returns its exit status code. A normal run
// follows the core's log with a monitor thread and is the one recorded in
// g_runner; a cleanup run is not. Holds no lock.
uint32_t RunCore(const char* core_file, const char* work_dir, const char* suffix, bool cleanup);

// Thread body: copies the core's log into the client log while the core
// runs; the argument is the MonitorRecord.
void CoreOutputMonitor(void* record);

// Writes unitinfo.txt from the current unit's progress record, or
// interrupts the core when the unit's deadline has passed. 0 when
// unitinfo.txt was written, else -1. Takes the queue's mutex itself.
int CheckProgress();

#endif  // TVX_CLIENT_CORE_RUNNER_H
