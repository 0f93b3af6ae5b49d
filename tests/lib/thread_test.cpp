// v3ThreadBegin: the routine runs with its argument on a detached thread
// whose stack is at least what was asked for and never below the default.
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <future>

#include <gtest/gtest.h>

#include "lib/v3.h"

namespace {

// Starts real threads through v3ThreadBegin and lets each one report on itself. The test passes
// the address of a Probe as the routine's argument; Record fills a Seen inside the new thread and
// sends it back through the promise. The test waits on the matching future, because a detached
// thread cannot be joined.
struct Seen {
  void* argument = nullptr;
  size_t stack_size = 0;
  int detach_state = -1;
  v3Thread self = 0;
};

struct Probe {
  std::promise<Seen> done;
};

void Record(void* argument) {
  auto* probe = static_cast<Probe*>(argument);
  Seen seen;
  seen.argument = argument;
  pthread_attr_t attr;
  // If the attributes cannot be read, stack_size stays 0 and detach_state stays -1, and the test's
  // checks fail on them.
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &seen.stack_size);
    pthread_attr_getdetachstate(&attr, &seen.detach_state);
    pthread_attr_destroy(&attr);
  }
  const pthread_t self = pthread_self();
  std::memcpy(&seen.self, &self, sizeof self);
  probe->done.set_value(seen);
}

size_t DefaultStackSize() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

TEST(ThreadBegin, RunsDetachedWithAtLeastTheRequestedOrDefaultStack) {
  const uint64_t requests[] = {0, 4096, 8192, 5 << 20, 64 << 20};
  for (const uint64_t request : requests) {
    Probe probe;
    std::future<Seen> result = probe.done.get_future();
    v3Thread handle = 0;
    ASSERT_EQ(v3ThreadBegin(&handle, Record, &probe, request), 0) << request;
    const Seen seen = result.get();
    EXPECT_NE(handle, 0u);
    EXPECT_EQ(seen.self, handle);
    EXPECT_EQ(seen.argument, &probe);
    EXPECT_EQ(seen.detach_state, PTHREAD_CREATE_DETACHED);
    EXPECT_GE(seen.stack_size, std::max<uint64_t>(request, DefaultStackSize())) << request;
  }
}

TEST(ThreadBegin, FailureGivesHandleZero) {
  Probe probe;
  // A non-zero start value shows that the failing call itself writes the 0.
  v3Thread handle = 77;
  EXPECT_EQ(v3ThreadBegin(&handle, nullptr, &probe, 0), -1);
  EXPECT_EQ(handle, 0u);
  handle = 77;
  // No stack of 2^64 - 1 bytes can be provided, so this fails despite a valid routine.
  EXPECT_EQ(v3ThreadBegin(&handle, Record, &probe, ~uint64_t{0}), -1);
  EXPECT_EQ(handle, 0u);
}

}  // namespace
