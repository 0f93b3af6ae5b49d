// v3SignalCatch and v3SignalIgnorePipe: which signals can be caught, and that
// a write to a closed pipe fails instead of ending the process.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <gtest/gtest.h>

#include "lib/v3.h"

namespace {

volatile sig_atomic_t g_caught = 0;
void Catch(int signal) { g_caught = signal; }

TEST(SignalCatch, InterruptAndTerminateReachTheHandler) {
  for (const int s : {SIGINT, SIGTERM}) {
    g_caught = 0;
    ASSERT_EQ(v3SignalCatch(s, Catch), 0);
    // Delivered before raise() returns: the signal goes to this thread.
    ASSERT_EQ(raise(s), 0);
    EXPECT_EQ(g_caught, s);
    EXPECT_EQ(v3SignalCatch(s, nullptr), 0);
  }
}

TEST(SignalCatch, OtherSignalsCannotBeCaught) {
  for (const int s : {0, SIGHUP, SIGQUIT, SIGKILL, SIGUSR1, SIGPIPE, SIGALRM, 64}) {
    EXPECT_EQ(v3SignalCatch(s, Catch), -1) << s;
  }
  struct sigaction current {};
  sigaction(SIGUSR1, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_DFL);
}

TEST(SignalIgnorePipe, WriteToAClosedPipeFailsWithAnError) {
  ASSERT_EQ(v3SignalIgnorePipe(), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  errno = 0;
  EXPECT_EQ(write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);
}

}  // namespace
