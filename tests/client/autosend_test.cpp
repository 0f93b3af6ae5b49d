// The autosend thread: each pass sweeps expired units and, unless asknet
// keeps the network closed, returns the finished results; then it sleeps
// six hours. The finished unit's work server refuses connections, so each
// upload attempt shows as one more failed upload.
#include <string>
#include <vector>

#include "cycle_fixture.h"

namespace cycletest {
namespace {

using AutosendTest = CycleTest;

TEST_F(AutosendTest, WithAsknetLaterPassesSendOnlyWhileTheNetworkIsAllowed) {
  g_settings.ask_before_connect = true;
  PutUnit(2, kSlotDone);

  struct Pass {
    bool connection_open;
    uint32_t failed_after;
  };
  const Pass passes[] = {
      {false, 1},  // the first pass sends in any case
      {false, 1},  // later ones not while the network is closed
      {true, 2},   // but while the volunteer has allowed it
      {false, 2},
  };
  for (const Pass& pass : passes) {
    g_connection_open = pass.connection_open;
    AutosendPass(&g_work_queue);
    EXPECT_EQ(Slot(2).failed_uploads, pass.failed_after);
    EXPECT_EQ(g_results.first_pass.load(), 0);
  }
  EXPECT_EQ(Status(2), kSlotDone);
}

TEST_F(AutosendTest, WithoutAsknetEveryPassSends) {
  PutUnit(2, kSlotDone);
  AutosendPass(&g_work_queue);
  AutosendPass(&g_work_queue);
  EXPECT_EQ(Slot(2).failed_uploads, 2u);
}

// The thread itself: the deadline sweep before each pass (an expired READY
// unit is deleted), a pass, and a six-hour sleep, over and over.
TEST_F(AutosendTest, TheThreadSweepsSendsAndSleepsSixHours) {
  g_options.verbosity = 6;
  WriteStandInCore();
  PutUnit(2, kSlotDone);
  PutUnit(4, kSlotReady);
  {
    QueueLock lock(&g_work_queue);
    g_work_queue.slots[4].has_deadline = 1;
    g_work_queue.slots[4].deadline.seconds = 86400 * 31 + 3600 * 5 + 60 * 7;  // February 1 05:07, 2000
  }
  g_autosend_passes_free = 1;
  v3Thread thread = 0;
  ASSERT_EQ(v3ThreadBegin(&thread, AutosendThread, &g_work_queue, kAutosendStack), 0);
  ASSERT_TRUE(WaitForSleeps(kAutosendIntervalMs, 2));

  EXPECT_EQ(Sleeps(), (std::vector<uint32_t>{kAutosendIntervalMs, kAutosendIntervalMs}));
  EXPECT_EQ(Status(4), kSlotEmpty);
  EXPECT_EQ(Runs(), std::vector<std::string>{"cleanup 04"});
  EXPECT_EQ(Slot(2).failed_uploads, 2u);
  const std::string pass =
      "[T] - Autosending finished units...\n"
      "[T] Trying to send all finished work units\n" +
      kUploadBegins +
      "[T]   (Read 7 bytes from disk)\n"
      "[T] Connecting to http://127.0.0.1:PORT/\n"
      "[T] - Couldn't send HTTP request to server\n"
      "[T] + Could not connect to Work Server (results)\n"
      "[T]     (127.0.0.1:PORT)\n"
      "[T] - Error: Could not transmit unit 02 (completed January 1) to work server.\n"
      "[T]   Keeping unit 02 in queue.\n"
      "[T] + Sent 0 of 1 completed units to the server\n"
      "[T] - Autosend completed\n";
  EXPECT_EQ(Log(), "[T] Unit 4's deadline (February 1 05:07) has passed.\n" + pass + pass);
}

}  // namespace
}  // namespace cycletest
