// The routines that remove units work on the queue they are given: a
// private queue is emptied, the process-wide one is left exactly as it was.
#include <cstring>

#include "client/results.h"
#include "client/unit_sweeps.h"
#include "runner_fixture.h"

namespace {

using tvxtest::RunnerTest;

// Each test acts on the private queue mine_ and then checks that g_work_queue still has the bytes
// copied into before_. A routine that ignored its argument and used the global queue would fail
// both checks.
class QueueParameter : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    WriteCore("TvxCore_5a.exe", "exit 101\n");  // the cleanup succeeds
    // The global queue is filled with ready units on purpose: had it been left empty, a sweep that
    // wrongly emptied it would change nothing and go unnoticed.
    for (QueueEntry& slot : g_work_queue.slots) {
      slot.status = kSlotReady;
      slot.assignment.core_number = 0x5a;
    }
    g_work_queue.current_index = 4;
    // Only the WorkQueue part is copied and compared; whatever else SharedQueue holds is left out.
    // The copy has to come after the last write to the global queue.
    std::memcpy(&before_, static_cast<const WorkQueue*>(&g_work_queue), sizeof before_);
    mine_ = std::make_unique<SharedQueue>();
    mine_->version = kQueueVersion;
    for (QueueEntry& slot : mine_->slots) slot.assignment.core_number = 0x5a;
  }
  bool GlobalUntouched() const {
    return std::memcmp(&before_, static_cast<const WorkQueue*>(&g_work_queue), sizeof before_) == 0;
  }
  WorkQueue before_{};
  std::unique_ptr<SharedQueue> mine_;
};

TEST_F(QueueParameter, DeleteUnitEmptiesTheSlotOfTheQueueItIsGiven) {
  mine_->slots[3].status = kSlotDone;
  EXPECT_EQ(DeleteUnit(mine_.get(), 3), 0);
  EXPECT_EQ(mine_->slots[3].status, kSlotEmpty);
  EXPECT_TRUE(GlobalUntouched());
}

TEST_F(QueueParameter, SweepsEmptyOnlyTheQueueTheyAreGiven) {
  struct Row {
    const char* name;
    uint32_t status;
    void (*sweep)(SharedQueue*);
  };
  // Each row pairs a sweep with a status it removes. The lambdas capture nothing, so they convert
  // to the plain function pointer in Row.
  const Row rows[] = {
      {"drop broken", kSlotFetching, [](SharedQueue* q) { QueueDropBroken(q); }},
      {"purge", kSlotReady, [](SharedQueue* q) { EXPECT_EQ(QueuePurge(q), 0); }},
  };
  for (const Row& row : rows) {
    // The slots are filled again for each row, because the sweep before has emptied them and the
    // next one would otherwise pass without doing anything.
    for (QueueEntry& slot : mine_->slots) slot.status = row.status;
    row.sweep(mine_.get());
    for (const QueueEntry& slot : mine_->slots) EXPECT_EQ(slot.status, kSlotEmpty) << row.name;
    EXPECT_TRUE(GlobalUntouched()) << row.name;
  }
}

// Slot 2 is a minute past its deadline and must go; slot 6 has an hour left and must stay.
TEST_F(QueueParameter, ExpirySweepDeletesPastUnitsOfTheQueueItIsGiven) {
  mine_->slots[2].status = kSlotDone;
  mine_->slots[2].has_deadline = 1;
  mine_->slots[2].deadline = tvxtest::SecondsFromNow(-60);
  mine_->slots[6].status = kSlotReady;
  mine_->slots[6].has_deadline = 1;
  mine_->slots[6].deadline = tvxtest::SecondsFromNow(3600);
  for (QueueEntry& slot : g_work_queue.slots) {
    slot.has_deadline = 1;
    slot.deadline = tvxtest::SecondsFromNow(-60);
  }
  // The deadlines just written changed the global queue, so the copy from SetUp no longer matches
  // and is taken again.
  std::memcpy(&before_, static_cast<const WorkQueue*>(&g_work_queue), sizeof before_);
  QueueExpire(mine_.get());
  EXPECT_EQ(mine_->slots[2].status, kSlotEmpty);
  EXPECT_EQ(mine_->slots[6].status, kSlotReady);
  EXPECT_TRUE(GlobalUntouched());
}

TEST_F(QueueParameter, SendUnitDropsAnUnreadableResultFromTheQueueItIsGiven) {
  // No work/wuresults_07.dat: the result can never be read, so the unit
  // leaves the queue without any server being asked.
  mine_->slots[7].status = kSlotDone;
  mine_->slots[7].assignment.ws_ip = 0x7F000001;
  // The result is -1 although the slot is emptied: it says that nothing was sent, not that the
  // unit was kept.
  EXPECT_EQ(SendUnit(mine_.get(), 7), -1);
  EXPECT_EQ(mine_->slots[7].status, kSlotEmpty);
  EXPECT_TRUE(GlobalUntouched());
}

}  // namespace
