// Deleting units with the core's -cleanup run, the sweeps built on it, and
// the performance fraction.
#include <cmath>
#include <string>

#include "client/unit_sweeps.h"
#include "runner_fixture.h"

namespace {

using tvxtest::ReadBytes;
using tvxtest::RunnerTest;

class UnitSweeps : public RunnerTest {
 protected:
  // Slot i of g_work_queue holds a unit for core 0x5a, with its log file.
  void PutUnit(uint32_t i, uint32_t status, int64_t deadline_from_now = 0) {
    QueueEntry& slot = g_work_queue.slots[i];
    slot.status = status;
    slot.assignment.core_number = 0x5a;
    // An offset of 0 means no deadline, and a negative one means a deadline already past.
    slot.has_deadline = deadline_from_now != 0;
    slot.deadline = tvxtest::SecondsFromNow(deadline_from_now);
    char log[32];
    std::snprintf(log, sizeof log, "work/logfile_%02u.txt", i);
    tvxtest::WriteBytes(Path(log), "old log\n");
  }
  // A cleanup core that notes each run's arguments and ends with `code`.
  void CleanupCore(uint32_t code) {
    // The script's name carries the core number PutUnit stores. Only the first five arguments are
    // kept, so any that follow -cleanup do not matter to the comparison. Lines are appended, which
    // preserves the order of the runs, and written before the exit, so a failing run is noted too.
    WriteCore("TvxCore_5a.exe", "echo \"$@\" | cut -d' ' -f1-5 >> work/cleanups\nexit " + std::to_string(code) + "\n");
  }
  std::string Cleanups() { return ReadBytes(Path("work/cleanups")); }
  static std::string CleanupOf(uint32_t i) {
    char line[64];
    std::snprintf(line, sizeof line, "-dir work/ -suffix %02u -cleanup\n", i);
    return line;
  }
  bool LogFileLeft(uint32_t i) {
    char log[32];
    std::snprintf(log, sizeof log, "work/logfile_%02u.txt", i);
    return std::filesystem::exists(Path(log));
  }
};

TEST_F(UnitSweeps, DeleteUnitRunsTheCleanupAndEmptiesTheSlot) {
  // 101 is the code a cleanup succeeds with; 117 and 100 below count as failures.
  CleanupCore(101);
  PutUnit(3, kSlotDone);
  EXPECT_EQ(DeleteUnit(&g_work_queue, 3), 0);
  EXPECT_EQ(g_work_queue.slots[3].status, kSlotEmpty);
  EXPECT_EQ(Cleanups(), CleanupOf(3));
  EXPECT_FALSE(LogFileLeft(3));
  EXPECT_EQ(Log(), "");
  // The emptied slot is saved.
  EXPECT_EQ(ReadBytes(Path("queue.dat")).size(), sizeof(WorkQueue));
}

TEST_F(UnitSweeps, DeleteUnitEmptiesTheSlotEvenWhenTheCoreFails) {
  g_options.verbosity = 6;
  struct Row {
    bool core_present;
    const char* reason;
  };
  for (const Row row : {Row{false, "Core file absent"}, Row{true, "Core returned invalid code"}}) {
    // Clears the way for the row without a core; removing a file that is not there is no error.
    std::filesystem::remove(Path("TvxCore_5a.exe"));
    if (row.core_present) CleanupCore(117);
    // Each row compares the whole log, so the line from the row before has to go.
    tvxtest::WriteBytes(log_path_, "");
    PutUnit(8, kSlotReady);
    EXPECT_EQ(DeleteUnit(&g_work_queue, 8), -1);
    EXPECT_EQ(g_work_queue.slots[8].status, kSlotEmpty);
    // The run itself removes the old log first; without a core it stays.
    EXPECT_EQ(LogFileLeft(8), !row.core_present);
    EXPECT_EQ(Log(), std::string("- Warning: Could not delete all work unit files (8): ") + row.reason + "\n");
  }
  EXPECT_EQ(DeleteUnit(&g_work_queue, 10), -1);  // no such slot
}

TEST_F(UnitSweeps, DropBrokenDeletesFetchingAndUnknownSlotsOnly) {
  CleanupCore(101);
  PutUnit(0, kSlotEmpty);
  PutUnit(1, kSlotReady);
  PutUnit(2, kSlotFetching);
  PutUnit(3, kSlotDone);
  PutUnit(4, kSlotActive);
  PutUnit(7, 77);
  QueueDropBroken(&g_work_queue);
  // The number in brackets is the slot's raw status, 4 for FETCHING.
  EXPECT_EQ(Log(),
            "Deleting incompletely fetched item (4) from queue position #2\n"
            "Deleting unknown item (77) from queue position #7\n");
  EXPECT_EQ(Cleanups(), CleanupOf(2) + CleanupOf(7));
  // Every save writes ACTIVE as READY, in memory too.
  const uint32_t expected[] = {kSlotEmpty, kSlotReady, kSlotEmpty, kSlotDone, kSlotReady,
                               kSlotEmpty, kSlotEmpty, kSlotEmpty, kSlotEmpty, kSlotEmpty};
  for (uint32_t i = 0; i < kQueueSlots; ++i) EXPECT_EQ(g_work_queue.slots[i].status, expected[i]) << i;
}

TEST_F(UnitSweeps, PurgeDeletesEverySlotAndReportsAnyFailure) {
  CleanupCore(101);
  // Raw statuses 0, 1 and 2 in turn. Purge must run the cleanup for each slot whatever its status,
  // so ten lines are expected in slot order.
  for (uint32_t i = 0; i < kQueueSlots; ++i) PutUnit(i, i % 3);
  EXPECT_EQ(QueuePurge(&g_work_queue), 0);
  std::string all;
  for (uint32_t i = 0; i < kQueueSlots; ++i) all += CleanupOf(i);
  EXPECT_EQ(Cleanups(), all);
  CleanupCore(100);
  // The slots are already EMPTY from the first purge, yet their cleanups count again, and their
  // failure turns the result into -1.
  EXPECT_EQ(QueuePurge(&g_work_queue), -1);
  for (const QueueEntry& slot : g_work_queue.slots) EXPECT_EQ(slot.status, kSlotEmpty);
}

// DONE units first, then READY ones, each in slot order; a unit is deleted
// only when deadlines are honoured.
TEST_F(UnitSweeps, ExpireReportsAndDeletesDoneThenReadyUnitsPastTheirDeadline) {
  for (const bool honour : {true, false}) {
    g_settings.honour_deadlines = honour;
    CleanupCore(101);
    // The core appends to this file, and the pass without deletions checks that it does not exist,
    // so the first pass's lines must not remain.
    std::filesystem::remove(Path("work/cleanups"));
    tvxtest::WriteBytes(log_path_, "");
    PutUnit(1, kSlotReady, -600);
    PutUnit(2, kSlotDone, -60);
    PutUnit(3, kSlotReady, 3600);   // not yet due
    PutUnit(5, kSlotDone, 0);       // no deadline
    PutUnit(6, kSlotFetching, -600);
    // Overdue for longer than slot 2 but reported after it: slot order decides, not the age of the
    // deadline.
    PutUnit(9, kSlotDone, -7200);
    QueueExpire(&g_work_queue);

    // Called after the sweep, so it relies on an emptied slot keeping its deadline.
    const auto line = [](uint32_t i) {
      return "Unit " + std::to_string(i) + "'s deadline (" + tvxtest::DateText(g_work_queue.slots[i].deadline, false) +
             ") has passed.\n";
    };
    EXPECT_EQ(Log(), line(2) + line(9) + line(1)) << honour;
    if (honour) {
      EXPECT_EQ(Cleanups(), CleanupOf(2) + CleanupOf(9) + CleanupOf(1));
    } else {
      EXPECT_FALSE(std::filesystem::exists(Path("work/cleanups")));
    }
    const uint32_t expected[] = {kSlotEmpty,  honour ? kSlotEmpty : kSlotReady, honour ? kSlotEmpty : kSlotDone,
                                 kSlotReady,  kSlotEmpty,
                                 kSlotDone,   kSlotFetching,
                                 kSlotEmpty,  kSlotEmpty,
                                 honour ? kSlotEmpty : kSlotDone};
    for (uint32_t i = 0; i < kQueueSlots; ++i) EXPECT_EQ(g_work_queue.slots[i].status, expected[i]) << i;
  }
}

TEST_F(UnitSweeps, PerfFractionFoldsInTheShareOfTheDeadlineLeft) {
  constexpr int64_t kDay = 86400;
  struct Row {
    const char* name;
    uint32_t has_deadline;
    int32_t deadline_seconds;
    int64_t taken;
    float fraction_before;
    uint32_t count_before;
    float fraction_after;
    uint32_t count_after;
  };
  // The share left is (deadline - taken) / deadline, and the new fraction is (share + count * old)
  // / (count + 1). For the second sample the share is 0.5, giving (0.5 + 1 * 0.25) / 2 = 0.375.
  // The count rises by one up to 4, so from then on a new sample always weighs one fifth. Using up
  // exactly the whole deadline still counts, as a share of 0; finishing later, a negative time
  // taken, or no positive deadline leaves both values alone.
  const Row rows[] = {
      {"3 of 4 days", 1, 4 * kDay, 3 * kDay, 0.0f, 0, 0.25f, 1},
      {"second sample", 1, 4 * kDay, 2 * kDay, 0.25f, 1, 0.375f, 2},
      {"count stops at 4", 1, 100, 20, 0.5f, 4, (0.8f + 4 * 0.5f) / 5, 4},
      {"count 3 becomes 4", 1, 100, 0, 0.0f, 3, 0.25f, 4},
      {"whole deadline used", 1, 100, 100, 0.5f, 1, 0.25f, 2},
      {"after the deadline", 1, 4 * kDay, 5 * kDay, 0.3f, 2, 0.3f, 2},
      {"finished before download", 1, 100, -1, 0.3f, 2, 0.3f, 2},
      {"no deadline", 0, 100, 10, 0.3f, 2, 0.3f, 2},
      {"deadline seconds 0", 1, 0, 10, 0.3f, 2, 0.3f, 2},
      {"deadline seconds negative", 1, -100, 10, 0.3f, 2, 0.3f, 2},
  };
  for (const Row& row : rows) {
    WorkQueue& q = g_work_queue;
    // Fraction and count are set afresh for each row, so no row builds on the result of another.
    q.perf_fraction = row.fraction_before;
    q.perf_count = row.count_before;
    QueueEntry& slot = q.slots[5];
    slot.has_deadline = row.has_deadline;
    slot.assignment.deadline_seconds = row.deadline_seconds;
    slot.download_time = v3Time{851264460, 0};
    slot.finish_time = v3Time{851264460 + row.taken, 0};
    UpdatePerfFraction(&q, 5);
    EXPECT_FLOAT_EQ(q.perf_fraction, row.fraction_after) << row.name;
    EXPECT_EQ(q.perf_count, row.count_after) << row.name;
  }
}

TEST_F(UnitSweeps, PerfFractionMessages) {
  g_options.verbosity = 6;
  QueueEntry& slot = g_work_queue.slots[2];
  slot.has_deadline = 1;
  slot.assignment.deadline_seconds = 4 * 86400;
  // The download time is not set here and has to be zero: three of four days are then used, which
  // leaves 25 percent. With no earlier samples, that share becomes the fraction unchanged.
  slot.finish_time = v3Time{3 * 86400, 0};
  UpdatePerfFraction(&g_work_queue, 2);
  EXPECT_EQ(Log(),
            "Unit 2 finished with 25 percent of time to deadline remaining.\n"
            "Updated performance fraction: 0.250000\n");
}

}  // namespace
