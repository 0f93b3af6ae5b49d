// Signals and shutdown. The handler writes the signal into the relay; the
// signal thread reads it and runs the shutdown sequence in the order the
// volunteer sees it in the log: the signal, the guard, the core, the last
// line.
#include "client/shutdown.h"

#include <atomic>
#include <csignal>
#include <cstdint>

#include "client/core_runner.h"
#include "lib/v3.h"
#include "local/guard.h"
#include "local/log.h"

namespace {

constexpr uint64_t kSignalThreadStack = 64 * 1024;
constexpr int kShutdownExitStatus = 0;

std::atomic<bool> g_signal_thread_started{false};

[[noreturn]] void FinishShutdown() {
  (void)KillCore();
  LogLastLine("\nTarvex Client Shutdown.\n");
  v3ProcessExit(kShutdownExitStatus);
}

void SignalThread(void*) {
  for (;;) {
    const int signal = v3SignalRelayWait();
    if (signal < 0) return;  // the relay broke: nothing more can arrive
    HandleStopSignal(signal);
  }
}

}  // namespace

void OnSignal(int signal) { v3SignalRelayPost(signal); }

int InstallSignalHandling() {
  if (v3SignalRelayOpen() != 0) return -1;
  // The thread comes first so that no caught signal waits unread.
  if (!g_signal_thread_started.exchange(true)) {
    v3Thread thread = 0;
    if (v3ThreadBegin(&thread, SignalThread, nullptr, kSignalThreadStack) != 0) {
      g_signal_thread_started = false;
      return -1;
    }
  }
  if (v3SignalCatch(SIGINT, OnSignal) != 0) return -1;
  if (v3SignalCatch(SIGTERM, OnSignal) != 0) return -1;
  return 0;
}

void HandleStopSignal(int signal) {
  if (signal == SIGINT) {
    if (LogLevel(6)) LogPrintf("***** Got an Activate signal (%u)\n", static_cast<unsigned>(SIGINT));
    GuardMachineId(kGuardRelease);
    FinishShutdown();
  }
  if (signal == SIGTERM) {
    // The client is stopping its own core because the unit's deadline
    // passed; the work cycle goes on with the next unit.
    if (g_runner.deadline_interrupt.load() != 0) return;
    GuardMachineId(kGuardRelease);
    if (LogLevel(6)) LogPrintf("***** Got a SIGTERM signal (%u)\n", static_cast<unsigned>(SIGTERM));
    FinishShutdown();
  }
}

void Shutdown() {
  GuardMachineId(kGuardRelease);
  (void)v3ProcessSignal(v3ProcessId(), SIGTERM);
}

int KillCore() {
  if (LogLevel(9)) LogPrintf("Killing all core threads\n");
  if (g_runner.core_running.load() == 0) return 0;
  return v3ProcessSignal(g_runner.core_pid.load(), SIGTERM);
}
