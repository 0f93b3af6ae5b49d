// The own process and its neighbours: id and user, the few signals the client sends
// (to its core and to a client guarding the same machine ID), and the way out.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "lib/v3.h"

namespace {

// The only signals the client ever sends; 0 only probes for the process.
constexpr int kSendable[] = {0, SIGINT, SIGKILL, SIGTERM};

std::atomic<v3ExitCleanup> g_exit_cleanup{nullptr};

bool Sendable(int signal) {
  for (const int s : kSendable) {
    if (s == signal) return true;
  }
  return false;
}

}  // namespace

uint64_t v3ProcessId() { return static_cast<uint64_t>(getpid()); }

uint64_t v3ProcessUser() { return static_cast<uint64_t>(geteuid()); }

uint64_t v3ProcessGroup() { return static_cast<uint64_t>(getegid()); }

int v3ProcessSignal(uint64_t pid, int signal) {
  if (!Sendable(signal)) return -1;
  // Ids that kill() reads as "a process group" or "every process" (0, and
  // anything that turns negative) are not one process and are refused.
  if (pid == 0 || pid > static_cast<uint64_t>(INT_MAX)) return -1;
  if (kill(static_cast<pid_t>(pid), signal) == 0) return 0;
  // A process we may not signal still exists.
  if (signal == 0 && errno != ESRCH) return 0;
  return -1;
}

void v3ProcessSetExitCleanup(v3ExitCleanup cleanup) { g_exit_cleanup.store(cleanup); }

void v3ProcessExit(int status) {
  if (const v3ExitCleanup cleanup = g_exit_cleanup.load()) cleanup();
  std::exit(status);
}
