// The work cycle and the autosend thread change and save the one queue at
// the same time, each holding the queue mutex for its step: no change is
// lost, and queue.dat ends as the last save left it. Built into the
// ThreadSanitizer run too.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "local/options.h"
#include "local/queue.h"
#include "support/work_dir.h"

namespace {

constexpr uint32_t kRounds = 200;

TEST(QueueRace, GuardedChangesAndSavesFromTwoThreads) {
  tvxtest::WorkDir dir;
  g_options.Reset();
  g_options.verbosity = 1;
  g_work_queue = WorkQueue{};
  g_work_queue.version = kQueueVersion;

  // The work cycle's side: its own slots 0..4, marked active and saved.
  std::thread work_cycle([] {
    for (uint32_t n = 1; n <= kRounds; ++n) {
      QueueLock lock(&g_work_queue);
      QueueEntry& slot = g_work_queue.slots[n % 5];
      slot.status = kSlotActive;
      slot.failed_uploads = n;
      ASSERT_EQ(QueueSave(&g_work_queue), 0);
      ASSERT_EQ(slot.status, kSlotReady);
    }
  });
  // The autosend side: finished units in slots 5..9, cleared once returned.
  std::thread autosend([] {
    for (uint32_t n = 1; n <= kRounds; ++n) {
      QueueLock lock(&g_work_queue);
      const uint32_t index = 5 + n % 5;
      g_work_queue.slots[index].status = kSlotDone;
      g_work_queue.slots[index].failed_uploads = n;
      g_work_queue.upload_samples = n;
      if (n % 2 == 0) {
        ASSERT_EQ(QueueClearSlot(&g_work_queue, index), 0);
      }
    }
  });
  work_cycle.join();
  autosend.join();

  QueueLock lock(&g_work_queue);
  for (uint32_t i = 0; i < 5; ++i) {
    // The last round that touched each slot decides what it holds.
    const uint32_t last = kRounds - (kRounds - i) % 5;
    EXPECT_EQ(g_work_queue.slots[i].status, kSlotReady) << i;
    EXPECT_EQ(g_work_queue.slots[i].failed_uploads, last) << i;
    const QueueEntry& done = g_work_queue.slots[5 + i];
    EXPECT_EQ(done.status, last % 2 == 0 ? kSlotEmpty : kSlotDone) << 5 + i;
    EXPECT_EQ(done.failed_uploads, last % 2 == 0 ? 0 : last) << 5 + i;
  }
  EXPECT_EQ(g_work_queue.upload_samples, kRounds);

  ASSERT_EQ(QueueSave(&g_work_queue), 0);
  WorkQueue loaded{};
  ASSERT_TRUE(QueueLoad(&loaded));
  EXPECT_EQ(std::memcmp(&loaded, &g_work_queue, sizeof loaded), 0);
  // Every save replaced the file whole; no temporary file is left behind.
  std::string names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names += entry.path().filename().string() + " ";
  EXPECT_EQ(names, "queue.dat ");
}

}  // namespace
