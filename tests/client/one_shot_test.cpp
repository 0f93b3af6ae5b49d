// The one-shot modes against real files: -queueinfo prints the listing,
// -delete runs the unit's core to clean up and empties its slot, -send
// returns one result or all of them to tvx-server. Each ends the client
// through Shutdown, which these tests see as a pending SIGTERM.
#include <string>
#include <vector>

#include "cycle_fixture.h"
#include "deployment.h"

namespace cycletest {
namespace {

// Runs single modes of the work cycle on a prepared queue and checks the log, the slots and the
// files they leave. A test fills slots of the global g_work_queue, or has a Deployment produce
// finished units, and then calls Run, which hands a new ClientState to WorkCycleStart. The step
// returned must be kEnd, and a SIGTERM must be pending afterwards. SetUp therefore blocks that
// signal before anything else; otherwise its default action would end the test process.
class OneShotTest : public CycleTest {
 protected:
  void SetUp() override {
    BlockSigterm();
    CycleTest::SetUp();
  }
  // What argument means depends on the mode: the slot number for kDelete, but kSendOne or kSendAll
  // for kSend, where send_index then names the slot. The listing uses neither.
  CycleStep Run(ClientMode mode, uint32_t argument = 0, uint32_t send_index = 0) {
    ClientState state;
    state.RunMode = mode;
    state.argument = argument;
    state.send_index = send_index;
    return WorkCycleStart(&state, &g_work_queue, &g_cycle);
  }
};

TEST_F(OneShotTest, QueueInfoPrintsTheListing) {
  // Times count from the start of January 1, so 40 whole days lead to February 10; 13 hours and 4
  // minutes complete the time.
  PutUnit(1, kSlotReady, 86400 * 40 + 3600 * 13 + 60 * 4);  // February 10 13:04
  PutUnit(2, kSlotDone, 86400 * 41);
  {
    // Guards the direct writes to the shared queue; the block ends the lock before Run works on
    // the same queue.
    QueueLock lock(&g_work_queue);
    // The current slot is the one marked with a star in the listing.
    g_work_queue.current_index = 2;
    // A finish time is printed, with seconds, after the arrow of the finished unit; the ready unit
    // shows one time only.
    g_work_queue.slots[2].finish_time.seconds = 86400 * 42 + 3600 + 60 * 2 + 3;  // February 12 01:02:03
  }
  EXPECT_EQ(Run(ClientMode::kQueueInfo), CycleStep::kEnd);
  EXPECT_TRUE(TakePendingSigterm());
  EXPECT_EQ(Log(),
            "[T] Printing Queue Information\n"
            "CURRENT QUEUE: \n"
            "00  EMPTY    \n"
            "01  READY     \"  Stand-in\" (78) 127.0.0.1:PORT  February 10 13:04\n"
            "02 *DONE      \"  Stand-in\" (78) 127.0.0.1:PORT  February 11 00:00->February 12 01:02:03\n"
            "03  EMPTY    \n"
            "04  EMPTY    \n"
            "05  EMPTY    \n"
            "06  EMPTY    \n"
            "07  EMPTY    \n"
            "08  EMPTY    \n"
            "09  EMPTY    \n");
}

TEST_F(OneShotTest, DeleteRunsTheCoresCleanupAndEmptiesTheSlot) {
  // The core must be in place before the deletion, which starts it for the cleanup. The next test
  // leaves this out to get the failure message.
  WriteStandInCore();
  PutUnit(2, kSlotReady);
  // A neighbour that must survive, to show that the deletion touches slot 2 alone.
  PutUnit(3, kSlotReady);
  EXPECT_EQ(Run(ClientMode::kDelete, 2), CycleStep::kEnd);
  EXPECT_TRUE(TakePendingSigterm());
  EXPECT_EQ(Log(), "[T] Deleting work unit #2 from work queue...\n");
  // Exactly one run is expected, with the slot number written in two digits.
  EXPECT_EQ(Runs(), std::vector<std::string>{"cleanup 02"});
  EXPECT_FALSE(Exists(SlotFile("wudata", 2)));
  EXPECT_TRUE(Exists(SlotFile("wudata", 3)));
  WorkQueue saved{};
  // Reads the queue back from disk, so the test proves that the emptied slot was saved and not
  // just changed in memory.
  ASSERT_TRUE(QueueLoad(&saved));
  EXPECT_EQ(saved.slots[2].status, kSlotEmpty);
  EXPECT_EQ(saved.slots[3].status, kSlotReady);
}

TEST_F(OneShotTest, DeleteWithoutTheCoreEmptiesTheSlotAndSaysSo) {
  PutUnit(2, kSlotReady);
  EXPECT_EQ(Run(ClientMode::kDelete, 2), CycleStep::kEnd);
  EXPECT_TRUE(TakePendingSigterm());
  EXPECT_EQ(Log(),
            "[T] Deleting work unit #2 from work queue...\n"
            "[T] - Failed to delete the requested work unit\n");
  // The slot is given up even though the cleanup could not run, but the unit's data file stays,
  // since removing it is the core's work.
  EXPECT_EQ(Status(2), kSlotEmpty);
  EXPECT_TRUE(Exists(SlotFile("wudata", 2)));
}

// Two finished units from the server; -send returns the one named, or all.
struct SendRow {
  const char* name;
  // Either kSendOne or kSendAll.
  uint32_t argument;
  // The slot to send for kSendOne; the kSendAll row leaves it at 0.
  uint32_t send_index;
  int uploads;  // accepted uploads in the log
  uint32_t status5_after;
};

class OneShotSendTest : public OneShotTest, public ::testing::WithParamInterface<SendRow> {};

// Unit 3 is returned in both rows, so unit 5 tells them apart: it stays finished when one result
// is named and is emptied when all are sent.
TEST_P(OneShotSendTest, ReturnsTheResultsAskedFor) {
  const SendRow& row = GetParam();
  Deployment deployment;
  ASSERT_TRUE(deployment.Start());
  ASSERT_TRUE(deployment.FinishedUnit(3));
  ASSERT_TRUE(deployment.FinishedUnit(5));
  // Drops what was logged while the units were being prepared, so that the comparison below covers
  // the sending alone.
  ClearLog();
  EXPECT_EQ(Run(ClientMode::kSend, row.argument, row.send_index), CycleStep::kEnd);
  EXPECT_TRUE(TakePendingSigterm());
  std::string expected = "[T] Attempting to return result(s) to server...\n";
  for (int i = 0; i < row.uploads; ++i) expected += kUploadAccepted;
  EXPECT_EQ(Log(), expected);
  EXPECT_EQ(Status(3), kSlotEmpty);
  EXPECT_EQ(Status(5), row.status5_after);
  EXPECT_FALSE(Exists(SlotFile("wuresults", 3)));
  // The result file must remain exactly as long as the unit is still waiting to be returned.
  EXPECT_EQ(Exists(SlotFile("wuresults", 5)), row.status5_after == kSlotDone);
}

INSTANTIATE_TEST_SUITE_P(Modes, OneShotSendTest,
                         ::testing::Values(SendRow{"SendThree", kSendOne, 3, 1, kSlotDone},
                                           SendRow{"SendAll", kSendAll, 0, 2, kSlotEmpty}),
                         [](const ::testing::TestParamInfo<SendRow>& info) { return std::string(info.param.name); });

// No server is started here: a unit that is merely ready is refused, its slot keeps its status,
// and the mode still ends in the normal way.
TEST_F(OneShotTest, SendOfAnUnfinishedUnitFails) {
  PutUnit(4, kSlotReady);
  EXPECT_EQ(Run(ClientMode::kSend, kSendOne, 4), CycleStep::kEnd);
  EXPECT_TRUE(TakePendingSigterm());
  EXPECT_EQ(Log(),
            "[T] Attempting to return result(s) to server...\n"
            "[T] - Failed to send unit 04 to server\n");
  EXPECT_EQ(Status(4), kSlotReady);
}

}  // namespace
}  // namespace cycletest
