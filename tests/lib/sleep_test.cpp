// v3Sleep: the split into whole seconds and microseconds, the test seam,
// and real sleeping that lasts at least as long as asked.
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "lib/v3.h"

namespace {

TEST(SleepSplit, WholeSecondsThenTheRestAsMicroseconds) {
  struct Case {
    uint32_t milliseconds;
    uint32_t seconds;
    uint32_t microseconds;
  };
  const Case cases[] = {
      {0, 0, 0},
      {1, 0, 1000},
      {999, 0, 999000},
      {1000, 1, 0},
      {1500, 1, 500000},
      {0xFFFFFFF, 268435, 455000},     // the main thread's sleep for ever
      {0xFFFFFFFF, 4294967, 295000},
  };
  for (const Case& c : cases) {
    const v3SleepParts parts = v3SleepSplit(c.milliseconds);
    EXPECT_EQ(parts.seconds, c.seconds) << c.milliseconds;
    EXPECT_EQ(parts.microseconds, c.microseconds) << c.milliseconds;
  }
}

std::vector<uint32_t> g_requests;
void RecordSleep(uint32_t milliseconds) { g_requests.push_back(milliseconds); }

TEST(Sleep, HookReplacesSleeping) {
  g_requests.clear();
  v3SleepSetHook(RecordSleep);
  // A real sleep of a day would run into the test's time limit.
  EXPECT_EQ(v3Sleep(86400000), 0);
  EXPECT_EQ(v3Sleep(1500), 0);
  v3SleepSetHook(nullptr);
  EXPECT_EQ(g_requests, (std::vector<uint32_t>{86400000, 1500}));
}

TEST(Sleep, SleepsBothTheSecondsAndTheRest) {
  // 1050 ms: a sleep of only the whole second, or only the 50 ms, is short.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(v3Sleep(1050), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1050));
}

}  // namespace
