// The handler threads grow with the jobs that wait at once, never past
// their maximum, and run every job posted, also those still queued when
// they are destroyed.
#include "server/handler_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tvxserver {
namespace {

TEST(HandlerThreads, StartAThreadForEachJobThatWaitsUpToTheMaximumAndRunEveryJob) {
  constexpr unsigned kMax = 4;
  std::atomic<int> ran{0};
  std::mutex mutex;  // guards running and released: the jobs and the test
  std::condition_variable changed;
  unsigned running = 0;
  bool released = false;
  {
    HandlerThreads threads(kMax);
    EXPECT_EQ(threads.started(), 0u);
    // kMax jobs that each wait until the test lets them go: all of them run
    // at once only if every one has a thread of its own.
    for (unsigned i = 0; i < kMax; ++i) {
      threads.Post([&] {
        std::unique_lock<std::mutex> lock(mutex);
        ++running;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        ++ran;
      });
    }
    {
      std::unique_lock<std::mutex> lock(mutex);
      EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return running == kMax; }))
          << running << " of " << kMax << " jobs running at once";
      EXPECT_EQ(threads.started(), kMax);
      // More jobs than threads, while every thread is busy: they queue.
      for (int i = 0; i < 100; ++i) threads.Post([&] { ++ran; });
      EXPECT_EQ(threads.started(), kMax);
      released = true;
    }
    changed.notify_all();
  }
  EXPECT_EQ(ran.load(), static_cast<int>(kMax) + 100);
}

}  // namespace
}  // namespace tvxserver
