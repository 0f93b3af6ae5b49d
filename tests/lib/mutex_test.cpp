// v3Mutex: lazy set-up with its marker, try and wait modes, and the failures
// that protect a mutex from being released by someone who does not hold it.
#include <atomic>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "lib/v3.h"

namespace {

// Runs `body` on a second thread and waits for it.
template <typename Body>
void OnOtherThread(Body body) {
  std::thread other(body);
  other.join();
}

TEST(Mutex, MarkerIsSetByTheFirstLockAndClearedByFree) {
  v3Mutex m;
  EXPECT_EQ(m.marker.load(), 0u);
  EXPECT_EQ(v3MutexFree(&m), 0);  // never set up: nothing to do
  EXPECT_EQ(m.marker.load(), 0u);
  EXPECT_EQ(v3MutexUnlock(&m), -1);

  ASSERT_EQ(v3MutexLock(&m, kV3MutexWait), 0);
  EXPECT_EQ(m.marker.load(), 42u);
  EXPECT_EQ(v3MutexUnlock(&m), 0);
  EXPECT_EQ(m.marker.load(), 42u);

  EXPECT_EQ(v3MutexFree(&m), 0);
  EXPECT_EQ(m.marker.load(), 0u);
  EXPECT_EQ(v3MutexUnlock(&m), -1);

  // A freed mutex is set up again by its next lock.
  ASSERT_EQ(v3MutexLock(&m, kV3MutexTry), 0);
  EXPECT_EQ(m.marker.load(), 42u);
  EXPECT_EQ(v3MutexUnlock(&m), 0);
  EXPECT_EQ(v3MutexFree(&m), 0);
}

TEST(Mutex, TryFromAnotherThreadFailsWhileHeldAndSucceedsAfter) {
  v3Mutex m;
  ASSERT_EQ(v3MutexLock(&m, kV3MutexWait), 0);
  int while_held = 0;
  OnOtherThread([&] { while_held = v3MutexLock(&m, kV3MutexTry); });
  EXPECT_EQ(while_held, -1);
  ASSERT_EQ(v3MutexUnlock(&m), 0);

  int after = -1;
  int unlock_after = -1;
  OnOtherThread([&] {
    after = v3MutexLock(&m, kV3MutexTry);
    unlock_after = v3MutexUnlock(&m);
  });
  EXPECT_EQ(after, 0);
  EXPECT_EQ(unlock_after, 0);
  v3MutexFree(&m);
}

TEST(Mutex, WaitBlocksUntilTheHolderReleases) {
  v3Mutex m;
  ASSERT_EQ(v3MutexLock(&m, kV3MutexWait), 0);
  std::atomic<bool> released{false};
  std::atomic<bool> saw_release{false};
  std::latch about_to_lock(1);
  std::thread waiter([&] {
    about_to_lock.count_down();
    if (v3MutexLock(&m, kV3MutexWait) == 0) {
      saw_release = released.load();
      v3MutexUnlock(&m);
    }
  });
  about_to_lock.wait();
  // The waiter can only get the mutex after this store, which comes before
  // the unlock.
  released = true;
  ASSERT_EQ(v3MutexUnlock(&m), 0);
  waiter.join();
  EXPECT_TRUE(saw_release.load());
  v3MutexFree(&m);
}

TEST(Mutex, UnknownModeFailsWithoutTakingTheMutex) {
  v3Mutex m;
  for (const uint32_t mode : {0u, 12u, 15u, 42u}) {
    EXPECT_EQ(v3MutexLock(&m, mode), -1) << mode;
  }
  int other = -1;
  OnOtherThread([&] {
    other = v3MutexLock(&m, kV3MutexTry);
    v3MutexUnlock(&m);
  });
  EXPECT_EQ(other, 0);
  EXPECT_EQ(v3MutexLock(nullptr, kV3MutexWait), -1);
  EXPECT_EQ(v3MutexUnlock(nullptr), -1);
  EXPECT_EQ(v3MutexFree(nullptr), 0);
  v3MutexFree(&m);
}

TEST(Mutex, OnlyTheHolderCanReleaseAndNobodyTakesItTwice) {
  v3Mutex m;
  ASSERT_EQ(v3MutexLock(&m, kV3MutexWait), 0);
  EXPECT_EQ(v3MutexLock(&m, kV3MutexTry), -1);
  EXPECT_EQ(v3MutexLock(&m, kV3MutexWait), -1);  // would otherwise never return
  int foreign_unlock = 0;
  int foreign_try = 0;
  OnOtherThread([&] {
    foreign_unlock = v3MutexUnlock(&m);
    foreign_try = v3MutexLock(&m, kV3MutexTry);
  });
  EXPECT_EQ(foreign_unlock, -1);
  EXPECT_EQ(foreign_try, -1);  // still held by this thread
  EXPECT_EQ(v3MutexUnlock(&m), 0);
  EXPECT_EQ(v3MutexUnlock(&m), -1);  // not held any more
  v3MutexFree(&m);
}

TEST(Mutex, GuardHoldsForItsScope) {
  v3Mutex m;
  int inside = 0;
  int outside = -1;
  {
    v3MutexGuard guard(&m);
    OnOtherThread([&] { inside = v3MutexLock(&m, kV3MutexTry); });
  }
  OnOtherThread([&] {
    outside = v3MutexLock(&m, kV3MutexTry);
    v3MutexUnlock(&m);
  });
  EXPECT_EQ(inside, -1);
  EXPECT_EQ(outside, 0);
  v3MutexFree(&m);
}

TEST(Mutex, NestedGuardLeavesTheOuterHoldInPlace) {
  v3Mutex m;
  int after_inner = 0;
  int after_outer = -1;
  {
    v3MutexGuard outer(&m);
    {
      // Refused: this thread already holds the mutex.
      v3MutexGuard inner(&m);
    }
    OnOtherThread([&] { after_inner = v3MutexLock(&m, kV3MutexTry); });
  }
  OnOtherThread([&] {
    after_outer = v3MutexLock(&m, kV3MutexTry);
    v3MutexUnlock(&m);
  });
  EXPECT_EQ(after_inner, -1);  // the outer guard still holds it
  EXPECT_EQ(after_outer, 0);
  v3MutexFree(&m);
}

}  // namespace
