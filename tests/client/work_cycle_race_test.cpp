// The work cycle and the autosend thread on one queue: while the cycle runs
// cores, finishes, deletes and marks units, the autosend thread sweeps and
// sends the finished ones again and again. Run under ThreadSanitizer, any
// unguarded access to the shared queue or flags is reported.
#include <string>
#include <vector>

#include "cycle_fixture.h"

namespace cycletest {
namespace {

TEST_F(CycleTest, WorkCycleAndAutosendShareTheQueueSafely) {
  constexpr int kAutosendPasses = 40;
  for (uint32_t i = 0; i < 4; ++i) PutUnit(i, kSlotReady);
  for (uint32_t i = 5; i < kQueueSlots; ++i) PutUnit(i, kSlotDone);
  WriteStandInCore();
  // Finished, returned early, deleted, restarted, failed: every kind of
  // queue change a turn makes, without running out of READY units.
  SetCodes({100, 114, 111, 98, 101});
  g_autosend_passes_free = kAutosendPasses;

  ClientState state;
  ASSERT_EQ(WorkCycleStart(&state, &g_work_queue, &g_cycle), CycleStep::kGoOn);
  for (int turn = 0; turn < 5; ++turn) ASSERT_EQ(WorkCycleTurn(&g_work_queue, &g_cycle), CycleStep::kGoOn);
  ASSERT_TRUE(WaitForSleeps(kAutosendIntervalMs, kAutosendPasses + 1));

  EXPECT_EQ(Status(0), kSlotDone);
  EXPECT_EQ(Status(1), kSlotDone);
  EXPECT_EQ(Status(2), kSlotEmpty);
  EXPECT_EQ(g_cycle.slot, 3u);
  EXPECT_EQ(g_cycle.failure_score, 1u);
  // No failed upload was lost between the two threads: each slot counts
  // exactly the failures the log reports for it.
  const std::string log = Log();
  for (uint32_t i : {0u, 1u, 5u, 6u, 7u, 8u, 9u}) {
    EXPECT_EQ(Status(i), kSlotDone) << i;
    char line[80];
    std::snprintf(line, sizeof line, "- Error: Could not transmit unit %02u (completed ", i);
    uint32_t reported = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++reported;
    EXPECT_EQ(Slot(i).failed_uploads, reported) << i;
    EXPECT_GT(reported, 0u) << i;
  }
  EXPECT_EQ(Runs(), (std::vector<std::string>{"run 00", "run 01", "run 02", "cleanup 02", "run 03",
                                              "run 03 -notermcheck"}));
}

}  // namespace
}  // namespace cycletest
