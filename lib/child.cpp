// Child processes: starting a shell command and waiting for its end. The
// client runs its science core this way, one child at a time.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "lib/v3.h"

namespace {

bool IsOneProcess(uint64_t pid) { return pid != 0 && pid <= static_cast<uint64_t>(INT_MAX); }

// Runs in the child between fork and exec. The parent has other threads,
// so only async-signal-safe calls are allowed here.
[[noreturn]] void ExecShell(char* const* argv) {
  // A blocked or ignored signal would stay so across exec: the program must
  // be stoppable, and must see a broken pipe as the default does.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGPIPE, &dfl, nullptr);
  execv("/bin/sh", argv);
  _exit(static_cast<int>(kV3ChildNoShell));
}

}  // namespace

int v3ChildStart(uint64_t* pid, const char* command) {
  if (pid == nullptr || command == nullptr) return -1;
  *pid = 0;
  // Built before the fork: the child must not allocate.
  char sh[] = "sh";
  char dash_c[] = "-c";
  char* const argv[] = {sh, dash_c, const_cast<char*>(command), nullptr};
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) ExecShell(argv);
  *pid = static_cast<uint64_t>(child);
  return 0;
}

uint32_t v3ChildWait(uint64_t pid, std::atomic<uint32_t>* running) {
  const auto failed = [running] {
    if (running != nullptr) running->store(0);
    return kV3ChildFailed;
  };
  if (!IsOneProcess(pid)) return failed();
  const pid_t id = static_cast<pid_t>(pid);
  // First wait without reaping: the id stays ours until the flag is down.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(id), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return failed();
  }
  if (running != nullptr) running->store(0);
  int status = 0;
  while (waitpid(id, &status, 0) < 0) {
    if (errno != EINTR) return kV3ChildFailed;
  }
  // The shell's exit code sits in bits 8..15; a child ended by a signal has
  // only its signal number below them and so gives 0.
  return static_cast<uint32_t>(status >> 8) & 0xffu;
}
