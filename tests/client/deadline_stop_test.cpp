// The client stops a core whose unit's deadline has passed, but the core
// ends its own way (it had just finished): once that core is gone, a
// SIGTERM is a stop again. With -oneunit the finished unit ends the client
// through its own SIGTERM, which must not be ignored. Runs one real turn of
// the work cycle, with the real signal handling, in a child process.
#include <string>

#include "client/shutdown.h"
#include "cycle_fixture.h"
#include "support/child_process.h"

namespace cycletest {
namespace {

using DeadlineStopTest = CycleTest;

TEST_F(DeadlineStopTest, StopThatFindsTheCoreFinishedLeavesTheClientStoppable) {
  g_options.verbosity = 6;
  g_settings.machine_id = 5;
  g_settings.batch_networking = true;  // the result waits; no server needed
  g_options.one_unit = 1;
  for (uint32_t i = 0; i < 4; ++i) PutUnit(i, kSlotReady);
  {
    // Due February 1 2000, 05:07: long past.
    QueueLock lock(&g_work_queue);
    g_work_queue.slots[0].has_deadline = 1;
    g_work_queue.slots[0].deadline.seconds = 86400 * 31 + 3600 * 5 + 60 * 7;
  }
  const std::string never = "work/never";
  ASSERT_EQ(mkfifo(never.c_str(), 0600), 0);
  // It reports progress, then runs until the stop comes, which finds it at
  // its end: it leaves its result and ends with 100.
  WriteFile(kCoreFile,
            "#!/bin/sh\n"
            "trap 'echo result > work/wuresults_00.dat; exit 100' TERM\n"
            "echo 'Completed 1 out of 2 steps (50%)' >> work/logfile_00.txt\n"
            "while [ -e work/never ]; do sleep 0.01; done\n"
            "exit 99\n");
  chmod(kCoreFile, 0755);

  tvxtest::ChildProcess client([](tvxtest::ChildProcess& self) {
    GuardMachineId(kGuardTake);
    if (InstallSignalHandling() != 0) return 90;
    if (WorkCycleTurn(&g_work_queue, &g_cycle) != CycleStep::kEnd) return 91;
    // Shutdown's SIGTERM came to this thread before it returned, so the
    // signal thread sees it first; this Ctrl-C ends the client only when
    // that SIGTERM was ignored, and says so in the log.
    raise(SIGINT);
    self.Receive();
    return 92;
  });
  const int status = client.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Log(),
            "[T] \n[T] + Processing work unit\n[T] Core required: TvxCore_78.exe\n[T] Core found.\n"
            "[T] Working on Unit 00 [D]\n[T] + Working ...\n"
            "[T] Completed 1 out of 2 steps (50%)\n"
            "[T] Unit 0's deadline (February 1 05:07) has passed.\n"
            "[T] Going to interrupt core and move on to next unit...\n"
            "[T] CoreStatus = 64 (100)\n"
            "[T] + -oneunit flag given and have now finished a unit. Exiting."
            "***** Got a SIGTERM signal (15)\n"
            "\nTarvex Client Shutdown.\n");
  EXPECT_FALSE(Exists(dir_.path() + "/f5"));
  EXPECT_EQ(ReadFile("work/wuresults_00.dat"), "result\n");
}

}  // namespace
}  // namespace cycletest
