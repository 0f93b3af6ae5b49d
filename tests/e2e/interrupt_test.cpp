// Ctrl-C while the core runs: the client stops the core, removes its guard,
// says goodbye and ends with status 0; the core leaves a checkpoint, and the
// next start takes the unit up from there and finishes it.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/e2e_harness.h"

namespace {

using tvxtest::Deployment;
using tvxtest::InOrder;
using tvxtest::Pty;
using tvxtest::WithoutStamps;
using tvxtest::Volunteer;

// Long enough that the interruption lands inside the run, short enough for
// a test: a few seconds of the reference core.
constexpr char kSteps[] = "40000";

// Plays the volunteer's shell on the terminal: it starts the client in the
// terminal's foreground group and stays until the client and everything it
// left behind (the core is adopted here) have ended, so that the terminal
// is not hung up under a core that is still saving its work. It ignores
// Ctrl-C itself, as a shell does while a program runs. Returns the client's
// exit status (128 + signal when a signal ended it).
int ShellFor(const char* directory, const std::vector<std::string>& command) {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 125;
  const pid_t client = fork();
  if (client < 0) return 125;
  if (client == 0) {
    if (chdir(directory) != 0) _exit(126);
    tvxtest::ExecInPrivateTmp(command);
    _exit(127);
  }
  signal(SIGINT, SIG_IGN);
  int client_status = -1;
  for (;;) {
    int status = 0;
    const pid_t ended = wait(&status);
    if (ended < 0) break;  // no child left: client and core are both gone
    if (ended == client) client_status = status;
  }
  if (client_status == -1) return 124;
  return WIFEXITED(client_status) ? WEXITSTATUS(client_status) : 128 + WTERMSIG(client_status);
}

TEST(InterruptTest, CtrlCStopsTheCoreAndTheNextStartResumesIt) {
  Deployment deployment;
  ASSERT_TRUE(deployment.Start({"--unit-steps", kSteps}));
  Volunteer home;
  home.Write("client.cfg", tvxtest::ConfiguredSettings(5, deployment));
  const std::string guard = tvxtest::GuardFile(5);

  Pty pty;
  const std::string directory = home.path();
  const std::vector<std::string> command = tvxtest::InPrivateTmp({tvxtest::kClient, "-oneunit"});
  ASSERT_TRUE(pty.StartFunction([&directory, &command] { return ShellFor(directory.c_str(), command); }));
  // The core's own progress, copied into the client's log and screen.
  ASSERT_TRUE(pty.WaitFor("Completed 400 out of 40000 steps (1%)", tvxtest::kUnitTimeout)) << pty.output();
  EXPECT_TRUE(std::filesystem::exists(guard));
  ASSERT_TRUE(pty.Write("\x03"));  // Ctrl-C: SIGINT to the client and its core
  EXPECT_EQ(pty.Wait(tvxtest::kUnitTimeout), 0);
  ASSERT_TRUE(pty.ReadToEnd());
  const std::string screen = tvxtest::OffScreen(pty.output());
  const std::string shutdown = "\nTarvex Client Shutdown.\n";
  ASSERT_GE(screen.size(), shutdown.size());
  EXPECT_EQ(screen.substr(screen.size() - shutdown.size()), shutdown);
  EXPECT_FALSE(std::filesystem::exists(guard));

  // The core has ended too (the shell waited for it), and kept its work.
  EXPECT_TRUE(InOrder(home.Read("work/logfile_01.txt"), {"Stopped by a signal at step "}));
  EXPECT_TRUE(home.Has("work/wucheckpoint_01.dat"));
  EXPECT_TRUE(InOrder(deployment.Status(), {"\"results_accepted\":0"}));

  std::string resumed;
  ASSERT_EQ(home.Run({"-oneunit"}, &resumed), 0) << resumed;
  const std::string log = WithoutStamps(resumed);
  EXPECT_TRUE(InOrder(log, {"[T] + Processing work unit\n[T] Core required: TvxCore_78.exe\n[T] Core found.\n",
                            "[T] Resuming from the checkpoint at step ", "[T] Finished 40000 steps",
                            "[T] CoreStatus = 64 (100)\n", "[T] + Starting local stats count at 1\n"}))
      << log;
  EXPECT_EQ(log.find("Starting at step 0"), std::string::npos);
  EXPECT_EQ(log.substr(log.size() - shutdown.size()), shutdown);
  EXPECT_TRUE(InOrder(deployment.Status(), {"\"results_accepted\":1"}));
  EXPECT_TRUE(deployment.Stop());
}

}  // namespace
