// The pseudo-terminal harness that the console tests stand on: a real
// program driven through its prompts, exit statuses, and no child left
// behind.
#include <signal.h>

#include <cerrno>
#include <chrono>

#include <gtest/gtest.h>

#include "support/pty.h"
#include "support/temp_dir.h"

namespace {

TEST(PtyHarness, DrivesAProgramThroughItsPrompt) {
  tvxtest::TempDir dir;
  tvxtest::Pty pty;
  ASSERT_TRUE(pty.StartProgram(
      {"/bin/sh", "-c", "printf 'name? '; read x; echo \"got $x in $(pwd)\"; exit 3"}, dir.path()));
  ASSERT_TRUE(pty.WaitFor("name? "));
  ASSERT_TRUE(pty.Write("bob\n"));
  EXPECT_EQ(pty.Wait(), 3);
  EXPECT_EQ(pty.output(), "name? bob\r\ngot bob in " + dir.path() + "\r\n");
  EXPECT_TRUE(pty.ReadToEnd());
}

TEST(PtyHarness, ReportsSignalsAndMissingPrograms) {
  {
    tvxtest::Pty pty;
    ASSERT_TRUE(pty.StartFunction([] { return raise(SIGTERM); }));
    EXPECT_EQ(pty.Wait(), 128 + SIGTERM);
  }
  {
    tvxtest::Pty pty;
    ASSERT_TRUE(pty.StartProgram({"/nonexistent/program"}));
    EXPECT_EQ(pty.Wait(), 127);
  }
}

TEST(PtyHarness, DeadlinesEndWaitsAndTheDestructorStopsTheChild) {
  pid_t pid = 0;
  {
    tvxtest::Pty pty;
    ASSERT_TRUE(pty.StartProgram({"/bin/sh", "-c", "echo started; exec cat"}));
    ASSERT_TRUE(pty.WaitFor("started\r\n"));
    pid = pty.pid();
    EXPECT_FALSE(pty.WaitFor("never printed", std::chrono::milliseconds(50)));
    EXPECT_EQ(pty.Wait(std::chrono::milliseconds(50)), tvxtest::Pty::kStillRunning);
  }
  // Reaped, so the id names no process any more.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
