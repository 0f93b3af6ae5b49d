// Filling the queue: the next READY unit after the current one, the
// eviction of the earliest download when every slot is taken and none is
// READY, batch fetches that stop when the queue is full, and the fatal full
// queue that ends only the work-cycle thread. Work comes from tvx-server.
#include <string>
#include <vector>

#include "cycle_fixture.h"
#include "deployment.h"

namespace cycletest {
namespace {

struct NextRow {
  std::vector<uint32_t> ready;
  uint32_t from;
  uint32_t expected;
};

class NextUnitTest : public CycleTest, public ::testing::WithParamInterface<NextRow> {};

TEST_P(NextUnitTest, TakesTheNextReadyUnitAfterTheCurrentOne) {
  const NextRow& row = GetParam();
  for (uint32_t i : row.ready) PutUnit(i, kSlotReady);
  uint32_t slot = row.from;
  EXPECT_EQ(NextUnit(&g_work_queue, &slot), 0);
  EXPECT_EQ(slot, row.expected);
  EXPECT_EQ(Log(), "");
  WorkQueue saved{};
  ASSERT_TRUE(QueueLoad(&saved));
  EXPECT_EQ(saved.current_index, row.expected);
}

INSTANTIATE_TEST_SUITE_P(Order, NextUnitTest,
                         ::testing::Values(NextRow{{2, 5}, 2, 5}, NextRow{{2, 5}, 5, 2}, NextRow{{3}, 3, 3},
                                           NextRow{{0}, 9, 0}, NextRow{{1, 3}, 7, 1}));

TEST_F(CycleTest, AFullQueueWithoutReadyWorkEvictsTheEarliestDownload) {
  Deployment deployment;
  ASSERT_TRUE(deployment.Start());
  for (uint32_t i = 0; i < kQueueSlots; ++i) PutUnit(i, kSlotDone, 90000 + i);
  {
    QueueLock lock(&g_work_queue);
    g_work_queue.slots[6].download_time.seconds = 5000;  // the earliest
  }
  uint32_t slot = 0;
  EXPECT_EQ(NextUnit(&g_work_queue, &slot), 0);
  EXPECT_EQ(slot, 6u);
  EXPECT_EQ(Status(6), kSlotReady);
  EXPECT_EQ(Slot(6).assignment.core_number, kCore);
  for (uint32_t i = 0; i < kQueueSlots; ++i) {
    if (i != 6) {
      EXPECT_EQ(Status(i), kSlotDone) << i;
    }
  }
  EXPECT_EQ(Log(),
            "[T] - Preparing to get new work unit...\n"
            "[T] - Work queue full. Deleting oldest item\n" +
                kWorkFetched);
  WorkQueue saved{};
  ASSERT_TRUE(QueueLoad(&saved));
  EXPECT_EQ(saved.current_index, 6u);
  EXPECT_EQ(saved.slots[6].status, kSlotReady);
}

TEST_F(CycleTest, BatchFetchStopsWhenTheQueueIsFull) {
  Deployment deployment;
  ASSERT_TRUE(deployment.Start());
  g_settings.batch_networking = true;
  g_options.verbosity = 5;
  for (uint32_t i : {1u, 3u, 5u, 7u, 9u}) PutUnit(i, kSlotReady);
  uint32_t slot = 1;
  EXPECT_EQ(FillQueue(&g_work_queue, &slot, true, false), 0);
  // From the READY slot 3 on: 4, 6, 8, 0, 2, and then no EMPTY slot is left.
  EXPECT_EQ(slot, 2u);
  for (uint32_t i = 0; i < kQueueSlots; ++i) EXPECT_EQ(Status(i), kSlotReady) << i;
  std::string expected = "[T] - Preparing to get new work units...\n";
  for (int unit = 0; unit < 5; ++unit) {
    expected +=
        "[T] + Attempting to get work packet\n"
        "[T] - Connecting to assignment server\n"
        "[T] Connecting to http://127.0.0.1:PORT/\n"
        "[T] - Successful: assigned to (127.0.0.1).\n"
        "[T] + News From Tarvex: Welcome to the Tarvex reference server.\n"
        "[T] Connecting to http://127.0.0.1:PORT/\n"
        "[T] + Received work.\n";
  }
  expected += "[T] Got 5 more work units.\n";
  EXPECT_EQ(MaskPort(Log(), deployment.port()), expected);
}

TEST_F(CycleTest, BatchTopUpKeepsTheCurrentUnit) {
  Deployment deployment;
  ASSERT_TRUE(deployment.Start());
  g_settings.batch_networking = true;
  for (uint32_t i = 0; i < 8; ++i) PutUnit(i, i == 4 ? kSlotReady : kSlotDone);
  {
    QueueLock lock(&g_work_queue);
    g_work_queue.current_index = 4;
  }
  ClientState state;
  g_autosend_passes_free = 0;
  g_results.first_pass = 0;  // as if the first autosend pass were over
  EXPECT_EQ(WorkCycleStart(&state, &g_work_queue, &g_cycle), CycleStep::kGoOn);
  EXPECT_EQ(g_cycle.slot, 4u);
  EXPECT_EQ(std::string(g_cycle.suffix), "04");
  EXPECT_EQ(Status(8), kSlotReady);
  EXPECT_EQ(Status(9), kSlotReady);
  // The autosend thread's pass over the finished units ends in its sleep.
  ASSERT_TRUE(WaitForSleeps(kAutosendIntervalMs, 1));
  QueueLock lock(&g_work_queue);
  EXPECT_EQ(g_work_queue.current_index, 4u);
}

TEST_F(CycleTest, AFullQueueThatCannotMakeRoomEndsOnlyTheWorkCycle) {
  BlockSigterm();
  // Every slot taken by a download that is not over, none of them older
  // than now: nothing can be evicted.
  for (uint32_t i = 0; i < kQueueSlots; ++i) PutUnit(i, kSlotFetching, int64_t{1} << 40);
  ClientState state;
  EXPECT_EQ(WorkCycleStart(&state, &g_work_queue, &g_cycle), CycleStep::kEnd);
  EXPECT_EQ(Log(),
            "[T] - Preparing to get new work unit...\n"
            "[T] - Work queue full. Deleting oldest item\n"
            "[T] - Fatal Error: Queue full, but delete failed\n"
            "[T] Fatal: Work queue full\n");
  EXPECT_FALSE(TakePendingSigterm());
  // The autosend thread lives on and reaches its six-hour sleep.
  EXPECT_TRUE(WaitForSleeps(kAutosendIntervalMs, 1));
  EXPECT_EQ(g_results.first_pass.load(), 0);
}

}  // namespace
}  // namespace cycletest
