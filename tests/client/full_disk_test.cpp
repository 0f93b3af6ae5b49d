// A full disk under the client's directory: every failed save of the queue
// is reported, no new work is fetched while the queue cannot be kept (the
// READY work goes on, and with none the client waits until the queue can be
// saved), and a result the server accepted still says that its count could
// not be stored. The disk is a real tmpfs, filled to the last byte.
#include <filesystem>
#include <string>

#include "cycle_fixture.h"
#include "deployment.h"
#include "support/full_disk.h"

namespace cycletest {
namespace {

// Room for the reference core (a sanitizer build's is several times the
// size of a normal one's) and a megabyte besides.
uint64_t DiskBytes() {
  std::error_code ec;
  const uint64_t core = std::filesystem::file_size(TVX_BIN_DIR "/TvxCore", ec);
  return (ec ? 4 << 20 : core) + (1 << 20);
}

const std::string kQueueUnsaved = "[T] - Error: Could not save work queue to disk\n";
const std::string kNotFetching = "[T] - Work queue cannot be saved: no new work is fetched until it can\n";

tvxtest::FullDisk* g_disk_to_free = nullptr;

// The fixture's sleep record, and the first wait gives the space back.
void RecordAndFree(uint32_t ms) {
  RecordSleep(ms);
  if (g_disk_to_free != nullptr) g_disk_to_free->Free();
  g_disk_to_free = nullptr;
}

class FullDiskTest : public CycleTest {
 protected:
  void SetUp() override {
    CycleTest::SetUp();
    if (HasFatalFailure()) return;
    g_queue_unsaved = false;
    if (!disk_.Mount(DiskBytes())) GTEST_SKIP() << "no full file system to test on: " << disk_.reason();
    // The log stays outside, on the fixture's own directory.
    ASSERT_EQ(chdir(disk_.path().c_str()), 0);
    ASSERT_EQ(mkdir("work", 0755), 0);
  }
  void TearDown() override {
    g_disk_to_free = nullptr;
    if (chdir(dir_.path().c_str()) != 0) std::abort();
    CycleTest::TearDown();
  }

  std::string DiskLog() {
    std::fflush(g_log.stream);
    return MaskPort(tvxtest::WithoutStamps(ReadFile(dir_ / "TVXlog.txt")), refused_.port());
  }

  tvxtest::FullDisk disk_;
};

TEST_F(FullDiskTest, AFailedQueueSaveIsReportedAndRemembered) {
  PutUnit(4, kSlotReady);
  ASSERT_EQ(QueueSave(&g_work_queue), 0);
  const std::string before = ReadFile("queue.dat");
  ASSERT_TRUE(disk_.Fill());
  {
    QueueLock lock(&g_work_queue);
    g_work_queue.slots[4].status = kSlotDone;
    EXPECT_EQ(QueueSave(&g_work_queue), -1);
  }
  EXPECT_TRUE(g_queue_unsaved.load());
  EXPECT_EQ(DiskLog(), kQueueUnsaved);
  EXPECT_EQ(ReadFile("queue.dat"), before);  // the old queue, whole

  disk_.Free();
  {
    QueueLock lock(&g_work_queue);
    EXPECT_EQ(QueueSave(&g_work_queue), 0);
  }
  EXPECT_FALSE(g_queue_unsaved.load());
  WorkQueue saved{};
  ASSERT_TRUE(QueueLoad(&saved));
  EXPECT_EQ(saved.slots[4].status, kSlotDone);
}

// The save that comes before a fill in the work cycle (the finished unit's).
void SaveAsTheCycleDoes() {
  QueueLock lock(&g_work_queue);
  (void)QueueSave(&g_work_queue);
}

// Batch mode after sending: a forced fetch. With the disk full the READY
// unit is taken instead, and the server is never asked.
TEST_F(FullDiskTest, NoWorkIsFetchedWhileReadyWorkRemains) {
  Deployment deployment;
  ASSERT_TRUE(deployment.Start({}, false));
  g_settings.batch_networking = true;
  PutUnit(3, kSlotReady);
  ASSERT_TRUE(disk_.Fill());
  SaveAsTheCycleDoes();

  uint32_t slot = 0;
  EXPECT_EQ(FillQueue(&g_work_queue, &slot, true, false), 0);
  EXPECT_EQ(slot, 3u);
  EXPECT_EQ(DiskLog(), kQueueUnsaved + kQueueUnsaved + kNotFetching + kQueueUnsaved);
  EXPECT_EQ(deployment.Requests(), "");
  for (uint32_t i = 0; i < kQueueSlots; ++i) EXPECT_EQ(Status(i), i == 3 ? kSlotReady : kSlotEmpty) << i;
  EXPECT_TRUE(Sleeps().empty());
}

// Nothing to work on: the client waits (with the back-off) until the queue
// can be saved, then fetches, and the new unit is on disk.
TEST_F(FullDiskTest, WithNothingToDoTheFetchWaitsUntilTheQueueCanBeSaved) {
  Deployment deployment;
  ASSERT_TRUE(deployment.Start({}, false));
  ASSERT_TRUE(disk_.Fill());
  SaveAsTheCycleDoes();
  g_disk_to_free = &disk_;
  v3SleepSetHook(RecordAndFree);

  uint32_t slot = 0;
  EXPECT_EQ(NextUnit(&g_work_queue, &slot), 0);
  EXPECT_EQ(Sleeps().size(), 1u);
  EXPECT_EQ(DiskLog(), kQueueUnsaved + kQueueUnsaved + kNotFetching + "[T] - Preparing to get new work unit...\n" + kWorkFetched);
  EXPECT_EQ(Status(slot), kSlotReady);
  EXPECT_EQ(Slot(slot).assignment.core_number, kCore);
  WorkQueue saved{};
  ASSERT_TRUE(QueueLoad(&saved));
  EXPECT_EQ(saved.current_index, slot);
  EXPECT_EQ(saved.slots[slot].status, kSlotReady);
  EXPECT_FALSE(g_queue_unsaved.load());
}

// The server takes a counted result, but neither the queue nor the count
// in client.cfg can be stored: both are said.
TEST_F(FullDiskTest, AnAcceptedResultThatCannotBeCountedIsReported) {
  Deployment deployment;
  ASSERT_TRUE(deployment.Start());
  ASSERT_TRUE(deployment.FinishedUnit(0));
  {
    QueueLock lock(&g_work_queue);
    g_work_queue.slots[0].completed_ok = 1;
  }
  ClearLog();
  ASSERT_TRUE(disk_.Fill());

  EXPECT_EQ(SendUnit(&g_work_queue, 0), 0);
  EXPECT_EQ(MaskPort(DiskLog(), deployment.port()),
            kUploadAccepted +
                "[T] + Starting local stats count at 1\n"
                "[T] - Error: Could not save the count of completed units to client.cfg\n" +
                kQueueUnsaved);
  EXPECT_EQ(Status(0), kSlotEmpty);
  EXPECT_FALSE(Exists("client.cfg"));
}

}  // namespace
}  // namespace cycletest
