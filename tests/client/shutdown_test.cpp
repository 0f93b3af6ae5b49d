// The ways out, each in a child process that runs the real shutdown
// machinery with a stand-in core that runs until it is signalled: the core
// gets SIGTERM and is really gone, the guard file is removed, the shutdown
// line is the last output and the exit status is 0.
#include <cstdio>
#include <sys/prctl.h>

#include <csignal>
#include <string>
#include <thread>

#include "client/shutdown.h"
#include "runner_fixture.h"
#include "support/child_process.h"

namespace {

using tvxtest::ChildProcess;
using tvxtest::ReadBytes;
using tvxtest::RunnerTest;
using tvxtest::WaitFor;

constexpr char kCore[] = "TvxCore_78.exe";
const std::string kHeader = "Working on Unit 04 [D]\n+ Working ...\n";
const std::string kShutdownLine = "\nTarvex Client Shutdown.\n";

class ShutdownTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    // Orphans of our children come to us, so that a core left running by
    // a client that has gone can be seen, and reaped.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    g_options.verbosity = 6;
    g_settings.machine_id = 5;
    guard_file_ = Path("guard/f5");
    std::snprintf(g_guard.directory, sizeof g_guard.directory, "%s", Path("guard/").c_str());
    never_ = Path("work/never");
    tvxtest::MakeFifo(never_);
    WriteCore(kCore,
              "trap 'echo TERM > work/term; exit 102' TERM\n"
              "echo $$ > work/core.pid\n"
              "echo Starting >> work/logfile_04.txt\n"
              "while [ -e work/never ]; do sleep 0.01; done\n"
              "exit 100\n");
  }
  void TearDown() override {
    std::remove(never_.c_str());  // a stand-in core left running ends
    RunnerTest::TearDown();
  }

  // Waits until the core with this id has ended; it is reaped here when the
  // client went before it could reap it itself.
  static bool CoreEnded(pid_t core) {
    return WaitFor([core] {
      int status = 0;
      const pid_t r = waitpid(core, &status, WNOHANG);
      return r == core || (r < 0 && errno == ECHILD);
    });
  }

  std::string guard_file_;
  std::string never_;
};

enum class Trigger { kInterrupt, kTerminate, kShutdown };

TEST_F(ShutdownTest, StopSignalWithACoreRunningEndsEverything) {
  struct Row {
    Trigger trigger;
    std::string message;
  };
  const Row rows[] = {
      {Trigger::kInterrupt, "***** Got an Activate signal (2)\n"},
      {Trigger::kTerminate, "***** Got a SIGTERM signal (15)\n"},
      {Trigger::kShutdown, "***** Got a SIGTERM signal (15)\n"},
  };
  for (const Row& row : rows) {
    std::filesystem::remove(Path("work/term"));
    std::filesystem::remove(Path("work/core.pid"));
    tvxtest::WriteBytes(log_path_, "");
    g_runner.Reset();

    ChildProcess client([](ChildProcess& self) {
      GuardMachineId(kGuardTake);
      if (InstallSignalHandling() != 0) return 90;
      std::thread([] { RunCore(kCore, kWorkDirectory, "04", false); }).detach();
      if (!WaitFor([] {
            return g_runner.core_running.load() == 1 &&
                   tvxtest::WithoutLineStamps(ReadBytes("client-log.txt")) == kHeader + "Starting\n";
          })) {
        return 91;
      }
      self.Send('r');
      if (self.Receive() == 's') Shutdown();
      self.Receive();  // the signal thread ends the process meanwhile
      return 92;
    });
    ASSERT_EQ(client.Receive(), 'r');
    const pid_t core = static_cast<pid_t>(std::stol(ReadBytes(Path("work/core.pid"))));
    EXPECT_TRUE(std::filesystem::exists(guard_file_));
    switch (row.trigger) {
      case Trigger::kInterrupt: kill(client.pid(), SIGINT); break;
      case Trigger::kTerminate: kill(client.pid(), SIGTERM); break;
      case Trigger::kShutdown: client.Send('s'); break;
    }
    const int status = client.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << row.message;
    EXPECT_EQ(WEXITSTATUS(status), 0) << row.message;
    EXPECT_EQ(Log(), kHeader + "Starting\n" + row.message + kShutdownLine);
    EXPECT_FALSE(std::filesystem::exists(guard_file_));

    ASSERT_TRUE(CoreEnded(core)) << "the core outlived the client: " << row.message;
    EXPECT_EQ(kill(core, 0), -1);
    EXPECT_EQ(ReadBytes(Path("work/term")), "TERM\n") << row.message;
  }
}

// The client stops its own core for a passed deadline: a SIGTERM meanwhile
// is not a shutdown, and the process goes on to see the next signal.
TEST_F(ShutdownTest, TerminateWhileStoppingACoreForItsDeadlineIsIgnored) {
  ChildProcess client([](ChildProcess& self) {
    GuardMachineId(kGuardTake);
    if (InstallSignalHandling() != 0) return 90;
    g_runner.deadline_interrupt = 1;
    // Delivered to this thread before raise() returns, so the signal
    // thread sees them in this order.
    raise(SIGTERM);
    raise(SIGINT);
    self.Receive();
    return 92;
  });
  const int status = client.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Log(), "***** Got an Activate signal (2)\n" + kShutdownLine);
  EXPECT_FALSE(std::filesystem::exists(guard_file_));
}

// During start-up no handler is in place: SIGTERM's default action ends
// the process, without the shutdown line, once the guard is released.
TEST_F(ShutdownTest, ShutdownBeforeTheHandlerEndsByTheDefaultAction) {
  ChildProcess client([](ChildProcess& self) {
    GuardMachineId(kGuardTake);
    Shutdown();
    self.Receive();
    return 92;
  });
  const int status = client.Wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(Log(), "");
  EXPECT_TRUE(std::filesystem::is_directory(Path("guard")));
  EXPECT_FALSE(std::filesystem::exists(guard_file_));
}

TEST_F(ShutdownTest, KillCoreSignalsOnlyARunningCore) {
  g_options.verbosity = 9;
  EXPECT_EQ(KillCore(), 0);
  EXPECT_EQ(Log(), "Killing all core threads\n");
}

}  // namespace
