// Whether a process of this test may put itself into the idle scheduling
// class (asked of a child process, so that the test itself keeps its own),
// and what the reference core then says about its priority.
#ifndef TVX_TESTS_SUPPORT_IDLE_CLASS_H
#define TVX_TESTS_SUPPORT_IDLE_CLASS_H

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tvxtest {

inline bool IdleClassAvailable() {
#ifdef SCHED_IDLE
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    sched_param param{};
    param.sched_priority = 0;
    _exit(sched_setscheduler(0, SCHED_IDLE, &param) == 0 ? 0 : 1);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
#else
  return false;
#endif
}

// This process's nice value, which a child starts with.
inline int OwnNice() {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, 0);
  return errno == 0 ? nice : 0;
}

// The line the reference core logs when it takes the idle priority: the
// idle class where there is one, else nice 19 (or the nicer value it was
// started with).
inline std::string IdlePriorityLine() {
  if (IdleClassAvailable()) return "Running at idle priority";
  return "Running at nice " + std::to_string(OwnNice() > 19 ? OwnNice() : 19);
}

}  // namespace tvxtest

#endif  // TVX_TESTS_SUPPORT_IDLE_CLASS_H
