// The autosend thread's deadline sweep deletes an expired unit, with its
// core's cleanup run, while the work cycle's core runs. The cleanup run must
// leave the running core's record alone: afterwards Ctrl-C still stops that
// core, and the client ends as it always does. Runs in a child process with
// the real shutdown machinery, a stand-in core that runs until signalled and
// the six-hour sleep held in the sleep seam.
#include <cstdio>
#include <sys/prctl.h>

#include <csignal>
#include <string>
#include <thread>

#include "client/results.h"
#include "client/shutdown.h"
#include "client/work_cycle.h"
#include "runner_fixture.h"
#include "support/child_process.h"

namespace {

using tvxtest::ChildProcess;
using tvxtest::ReadBytes;
using tvxtest::RunnerTest;
using tvxtest::WaitFor;

constexpr char kCore[] = "TvxCore_78.exe";
constexpr uint32_t kSixHoursMs = 21600000;

// Set by the sleep seam when the autosend thread has finished its pass and
// asks for its six-hour sleep, which then never ends.
std::atomic<bool> g_pass_done{false};
void HoldSixHourSleep(uint32_t milliseconds) {
  if (milliseconds == kSixHoursMs) {
    g_pass_done = true;
    for (;;) pause();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class CleanupRecordTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    // A core the client left running comes to us and can be reaped here.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    g_options.verbosity = 6;
    g_settings.machine_id = 5;
    guard_file_ = Path("guard/f5");
    std::snprintf(g_guard.directory, sizeof g_guard.directory, "%s", Path("guard/").c_str());
    never_ = Path("work/never");
    tvxtest::MakeFifo(never_);
    // A cleanup run notes itself and ends with 101 at once, as a real core
    // does; a normal run waits until it is signalled.
    WriteCore(kCore,
              "case \" $* \" in *' -cleanup '*)\n"
              "  echo \"cleanup $4\" >> work/cleanups\n"
              "  exit 101 ;;\n"
              "esac\n"
              "trap 'echo TERM > work/term; exit 102' TERM\n"
              "echo $$ > work/core.pid\n"
              "echo Starting >> work/logfile_04.txt\n"
              "while [ -e work/never ]; do sleep 0.01; done\n"
              "exit 100\n");
    // Slot 4 is the unit being worked on; slot 2 a finished result whose
    // deadline (February 1 2000, 05:07) has long passed.
    g_work_queue.current_index = 4;
    g_work_queue.slots[4].status = kSlotActive;
    g_work_queue.slots[4].assignment.core_number = 0x78;
    QueueEntry& expired = g_work_queue.slots[2];
    expired.status = kSlotDone;
    expired.assignment.core_number = 0x78;
    expired.has_deadline = 1;
    expired.deadline.seconds = 86400 * 31 + 3600 * 5 + 60 * 7;
  }
  void TearDown() override {
    std::remove(never_.c_str());  // a stand-in core left running ends
    RunnerTest::TearDown();
  }

  std::string guard_file_;
  std::string never_;
};

TEST_F(CleanupRecordTest, CtrlCAfterTheSweepDeletedAUnitStillStopsTheRunningCore) {
  ChildProcess client([](ChildProcess& self) {
    GuardMachineId(kGuardTake);
    if (InstallSignalHandling() != 0) return 90;
    std::thread([] { RunCore(kCore, kWorkDirectory, "04", false); }).detach();
    if (!WaitFor([] {
          return g_runner.core_running.load() == 1 &&
                 tvxtest::WithoutLineStamps(ReadBytes("client-log.txt")).find("Starting\n") != std::string::npos;
        })) {
      return 91;
    }
    v3SleepSetHook(HoldSixHourSleep);
    v3Thread autosend = 0;
    if (v3ThreadBegin(&autosend, AutosendThread, &g_work_queue, kAutosendStack) != 0) return 93;
    if (!WaitFor([] { return g_pass_done.load(); })) return 94;
    {
      QueueLock lock(&g_work_queue);
      self.Send(g_work_queue.slots[2].status == kSlotEmpty ? 'r' : 'x');
    }
    self.Receive();  // the signal thread ends the process meanwhile
    return 92;
  });
  ASSERT_EQ(client.Receive(), 'r') << "the sweep did not delete the expired unit";
  EXPECT_EQ(ReadBytes(Path("work/cleanups")), "cleanup 02\n");
  const pid_t core = static_cast<pid_t>(std::stol(ReadBytes(Path("work/core.pid"))));
  EXPECT_TRUE(std::filesystem::exists(guard_file_));

  kill(client.pid(), SIGINT);
  const int status = client.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Log(),
            "Working on Unit 04 [D]\n+ Working ...\nStarting\n"
            "Unit 2's deadline (February 1 05:07) has passed.\n"
            "- Autosending finished units...\n"
            "Trying to send all finished work units\n"
            "+ No unsent completed units remaining.\n"
            "- Autosend completed\n"
            "***** Got an Activate signal (2)\n"
            "\nTarvex Client Shutdown.\n");
  EXPECT_FALSE(std::filesystem::exists(guard_file_));

  // The core got the stop and is gone; it was not left running as an
  // orphan of a client that has ended.
  EXPECT_TRUE(WaitFor([core] {
    int wait_status = 0;
    const pid_t r = waitpid(core, &wait_status, WNOHANG);
    return r == core || (r < 0 && errno == ECHILD);
  })) << "the core outlived the client";
  EXPECT_EQ(kill(core, 0), -1);
  EXPECT_EQ(ReadBytes(Path("work/term")), "TERM\n");
}

}  // namespace
