// Mutual exclusion under contention; built into the ThreadSanitizer run too.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/v3.h"

namespace {

TEST(MutexRace, GuardedCounterLosesNoIncrement) {
  v3Mutex m;  // first locked by several threads at once
  long counter = 0;
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        v3MutexGuard guard(&m);
        ++counter;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, long{kThreads} * kRounds);
  EXPECT_EQ(v3MutexFree(&m), 0);
}

}  // namespace
