// Running a core: the command text, a monitor thread that follows the
// core's log, the child process through /bin/sh -c, and the wait for its
// exit status.
#include <cstdio>
#include <cstring>

#include "client/core_runner.h"
#include "local/log.h"

CoreRunnerState g_runner;

namespace {

constexpr uint64_t kMonitorStack = 8 * 1024;
constexpr uint32_t kMonitorDonePollMs = 250;

// "exec " before the command text makes the shell replace itself with the
// core. Without it, a shell that does not do so by itself (dash, when the
// text ends with a newline) stays in between: the stored id would be the
// shell's, a SIGTERM would stop only the shell, the core would run on as an
// orphan, and an interrupted core would come back as 0 instead of 102.
constexpr char kExecPrefix[] = "exec ";
constexpr size_t kShellTextSize = sizeof kExecPrefix - 1 + kCoreCommandMax + 2;

}  // namespace

void CoreRunnerState::Reset() {
  core_pid = 0;
  core_running = 0;
  deadline_interrupt = 0;
  restart = 0;
  std::memset(progress, 0, sizeof progress);
}

uint32_t RunCore(const char* core_file, const char* work_dir, const char* suffix, bool cleanup) {
  char command[kCoreCommandMax + 2];  // room for the newline of a normal run
  size_t length = BuildCoreCommand(command, core_file, work_dir, suffix, cleanup);

  // The monitor record lives on this stack: this call does not return before
  // the monitor has set its done flag.
  MonitorRecord monitor;
  std::snprintf(monitor.log_path, sizeof monitor.log_path, "%slogfile_%s.txt", work_dir, suffix);
  (void)v3FileDelete(monitor.log_path);  // a missing log is no error

  bool monitor_started = false;
  char shell_text[kShellTextSize];
  if (!cleanup) {
    v3Thread thread = 0;
    monitor_started = v3ThreadBegin(&thread, CoreOutputMonitor, &monitor, kMonitorStack) == 0;
    if (!monitor_started && LogLevel(3)) {
      LogPrintf("Warning: Couldn't start output thread for work unit %s\n", suffix);
    }
    const char* stamp = MakeTimestamp(true);
    if (LogLevel(3)) LogPrintf("Working on Unit %s %s\n", suffix, stamp);
    if (LogLevel(3)) LogPrintf("+ Working ...\n");
    if (LogLevel(8)) LogPrintf("- Calling '%s'\n\n", command);
    command[length++] = '\n';
    command[length] = '\0';
  }
  std::snprintf(shell_text, sizeof shell_text, "%s%s", kExecPrefix, command);

  uint32_t code = kCoreStartFailed;
  uint64_t pid = 0;
  if (v3ChildStart(&pid, shell_text) == 0) {
    if (cleanup) {
      // A cleanup run keeps its record to itself: the autosend thread's
      // deadline sweep deletes units while the work cycle's core runs, and
      // the stop signals and the deadline check must go on reaching that
      // core, not this short-lived one.
      std::atomic<uint32_t> running{1};
      code = v3ChildWait(pid, &running);
    } else {
      // The id goes in first: whoever sees the flag set signals the right
      // process.
      g_runner.core_pid.store(pid);
      g_runner.core_running.store(1);
      code = v3ChildWait(pid, &g_runner.core_running);
    }
  }

  if (!cleanup) {
    monitor.stop.store(1);
    if (monitor_started) {
      while (monitor.done.load() == 0) v3Sleep(kMonitorDonePollMs);
    }
  }
  return code;
}
