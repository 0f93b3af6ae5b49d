// Every exit status of a core run, one turn of the work cycle each: the
// messages, the counters, the pause, and what becomes of the unit. The
// stand-in core is a shell script ending with the row's code; slot 1 holds
// the next READY unit so that no turn needs a work server.
#include <string>
#include <vector>

#include "client/core_status.h"
#include "cycle_fixture.h"

namespace cycletest {
namespace {

// What one turn leaves behind. Every turn starts with a download count of
// 4: a normal completion resets it, a core download makes it 5.
struct Row {
  int code;
  bool core_present;
  bool new_core_before;  // a fresh core came for this unit before the turn
  bool deadline_interrupt;
  std::string reaction;  // the log after "Core found." / "Core not found."
  uint32_t score;
  uint32_t download_count;
  uint32_t error_count;
  uint32_t slot_after;
  uint32_t status0_after;
  std::vector<uint32_t> sleeps;
  std::vector<std::string> runs;
};

std::string Ran(int code) {
  char hex[64];
  std::snprintf(hex, sizeof hex, "[T] CoreStatus = %X (%d)\n", code, code);
  return std::string("[T] Working on Unit 00 [D]\n[T] + Working ...\n") + hex;
}

// The unit is deleted with its core's cleanup run and slot 1 taken.
const char kDeleted[] =
    "[T] Deleting current work unit & continuing...\n"
    "[T] + Closed connections\n";

// A finished unit whose work server refuses connections: tried at once,
// again by the first SendAllUnits and once more after the next unit was
// chosen; it stays DONE.
std::string ReturnFails() {
  std::string once = kUploadRefused +
      "[T] - Error: Could not transmit unit 00 (completed TODAY) to work server.\n"
      "[T]   Keeping unit 00 in queue.\n";
  return "[T] Sending work to server\n" + once + once + once + "[T] + Closed connections\n";
}

class CoreStatusTest : public CycleTest, public ::testing::WithParamInterface<Row> {};

TEST_P(CoreStatusTest, OneTurnReactsAsTheTableSays) {
  const Row& row = GetParam();
  // The back-off jitter is chosen as 0 so that the waits are exact numbers.
  BackoffSetRandom([]() -> uint32_t { return 0; });
  PutUnit(0, kSlotReady);
  PutUnit(1, kSlotReady);
  if (row.core_present) WriteStandInCore();
  SetCodes({row.code});
  {
    // Downloaded a day ago, due in four days.
    QueueLock lock(&g_work_queue);
    QueueEntry& e = g_work_queue.slots[0];
    e.download_time.seconds = NowSeconds() - 86400;
    e.has_deadline = 1;
    e.assignment.deadline_seconds = 4 * 86400;
    e.deadline.seconds = e.download_time.seconds + 4 * 86400;
  }
  g_cycle.new_core = row.new_core_before;
  g_cycle.download_count = 4;
  g_runner.deadline_interrupt = row.deadline_interrupt ? 1 : 0;

  EXPECT_EQ(WorkCycleTurn(&g_work_queue, &g_cycle), CycleStep::kGoOn);

  std::string expected = "[T] \n[T] + Processing work unit\n[T] Core required: TvxCore_78.exe\n";
  expected += row.core_present ? "[T] Core found.\n" + Ran(row.code) : "[T] Core not found.\n";
  expected += row.reaction;
  EXPECT_EQ(Log(), WithToday(expected));
  EXPECT_EQ(g_cycle.failure_score, row.score);
  EXPECT_EQ(g_cycle.download_count, row.download_count);
  EXPECT_EQ(g_cycle.error_count, row.error_count);
  EXPECT_FALSE(g_cycle.delete_unit);
  // Set by a core download, cleared by a deletion.
  EXPECT_EQ(g_cycle.new_core, row.new_core_before && row.error_count == 0);
  EXPECT_EQ(g_cycle.slot, row.slot_after);
  EXPECT_EQ(std::string(g_cycle.suffix), row.slot_after == 0 ? "00" : "01");
  EXPECT_EQ(Status(0), row.status0_after);
  EXPECT_EQ(Status(1), kSlotReady);
  EXPECT_EQ(Sleeps(), row.sleeps);
  EXPECT_EQ(Runs(), row.runs);
  EXPECT_EQ(g_runner.restart.load(), row.code == 98 ? 1 : 0);
  EXPECT_EQ(g_runner.deadline_interrupt.load(), 0u);
  // Only a normal completion counts as one and feeds the performance
  // fraction: a quarter of the time to the deadline was used.
  const QueueEntry slot = Slot(0);
  EXPECT_EQ(slot.completed_ok, row.code == 100 ? 1u : 0u);
  QueueLock lock(&g_work_queue);
  EXPECT_EQ(g_work_queue.perf_count, row.code == 100 ? 1u : 0u);
  EXPECT_NEAR(g_work_queue.perf_fraction, row.code == 100 ? 0.75 : 0.0, 1e-4);
  BackoffSetRandom(nullptr);
}

const std::vector<std::string> kRun = {"run 00"};
const std::vector<std::string> kRunCleanup = {"run 00", "cleanup 00"};
const std::vector<uint32_t> kPause = {kTurnPauseMs};

std::string Deletes(const char* message) { return std::string(message) + kDeleted; }

INSTANTIATE_TEST_SUITE_P(
    EveryCode, CoreStatusTest,
    ::testing::Values(
        Row{98, true, false, false, "[T] + Restarting core (settings changed) \n", 0, 4, 0, 0, kSlotActive, {},
            kRun},
        Row{99, true, false, false, "[T] + Error starting Stand-in core.\n", 1, 4, 0, 0, kSlotActive, kPause,
            kRun},
        Row{100, true, false, false, ReturnFails(), 0, 0, 0, 1, kSlotDone, {}, kRun},
        Row{114, true, false, false, ReturnFails(), 0, 4, 0, 1, kSlotDone, kPause, kRun},
        Row{101, true, false, false, "[T] Core internal error: SPECIAL_EXIT\n", 1, 4, 0, 0, kSlotActive, kPause,
            kRun},
        Row{102, true, false, true, "[T] + Closed connections\n", 0, 4, 0, 1, kSlotEmpty, kPause, kRunCleanup},
        Row{110, true, false, false, "[T] + Core out of date. Auto updating...\n" + DownloadsFail() + kDeleted, 0,
            5, 1, 1, kSlotEmpty, DownloadWaitsThenPause(), kRunCleanup},
        Row{110, true, true, false,
            "[T] + Core out of date. Auto updating...\n"
            "[T] New core downloaded for this work unit, but still out of date.\n" +
                DownloadsFail() + kDeleted,
            0, 5, 1, 1, kSlotEmpty, DownloadWaitsThenPause(), kRunCleanup},
        Row{111, true, false, false,
            Deletes("[T] + The core could not recognize the format of the provided work file.\n"), 0, 4, 1, 1,
            kSlotEmpty, kPause, kRunCleanup},
        Row{112, true, false, false,
            Deletes("[T] + The core could not validate the current work unit for processing.\n"), 0, 4, 1, 1,
            kSlotEmpty, kPause, kRunCleanup},
        Row{113, true, false, false, Deletes("[T] + Work unit files corrupt\n[T] Possibly received incorrectly.\n"),
            0, 4, 1, 1, kSlotEmpty, kPause, kRunCleanup},
        Row{115, true, false, false, "[T] Client internal error: Core did not recognize client arguments.\n", 1, 4,
            0, 0, kSlotActive, kPause, kRun},
        Row{116, true, false, false,
            Deletes("[T] The core could not find the work files specified. Removing from queue\n"), 0, 4, 1, 1,
            kSlotEmpty, kPause, kRunCleanup},
        Row{117, true, false, false, Deletes("[T] Error opening or reading from a file.\n"), 0, 4, 1, 1, kSlotEmpty,
            kPause, kRunCleanup},
        Row{120, false, false, false, "[T] - Core is not present or corrupted.\n" + DownloadsFail() + kDeleted, 0,
            5, 1, 1, kSlotEmpty, DownloadWaitsThenPause(), {}},
        Row{7, true, false, false, Deletes("[T] Client-core communications error: ERROR 0x7\n"), 1, 4, 1, 1,
            kSlotEmpty, kPause, kRunCleanup},
        Row{255, true, false, false, Deletes("[T] Client-core communications error: ERROR 0xff\n"), 1, 4, 1, 1,
            kSlotEmpty, kPause, kRunCleanup}),
    [](const ::testing::TestParamInfo<Row>& info) {
      const Row& row = info.param;
      return "Code" + std::to_string(row.code) + (row.core_present ? "" : "WithoutCore") +
             (row.new_core_before ? "AfterANewCore" : "") + (row.deadline_interrupt ? "AfterTheDeadline" : "");
    });

}  // namespace
}  // namespace cycletest
