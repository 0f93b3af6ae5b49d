// The back-off series: doubling waits from the first delay, clamped exactly
// at the maximum, each plus a jitter of k/256 of the span for the random
// value's low byte k; every wait goes through the sleep seam.
#include "net/backoff.h"

#include <gtest/gtest.h>

#include <vector>

#include "lib/v3.h"

namespace {

std::vector<uint32_t> g_sleeps;
std::vector<uint32_t> g_randoms;  // served in turn
size_t g_next_random = 0;

void RecordSleep(uint32_t ms) { g_sleeps.push_back(ms); }
uint32_t ServeRandom() { return g_randoms[g_next_random++ % g_randoms.size()]; }

class BackoffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_sleeps.clear();
    g_randoms = {0};
    g_next_random = 0;
    BackoffReset();
    v3SleepSetHook(RecordSleep);
    BackoffSetRandom(ServeRandom);
  }
  void TearDown() override {
    v3SleepSetHook(nullptr);
    BackoffSetRandom(nullptr);
    BackoffReset();
  }
};

TEST_F(BackoffTest, WaitsDoubleFromFiveSecondsAndStopExactlyAtTheCap) {
  EXPECT_EQ(BackoffWait(5000, 2880000, 15000), 0u);
  EXPECT_TRUE(g_sleeps.empty());  // starting a series does not wait
  for (uint32_t i = 1; i <= 12; ++i) EXPECT_EQ(BackoffWait(0, 0, 0), i);
  // 5000 * 2^9 = 2560000 is the last doubling below the cap; the next one
  // would be 5120000 and is clamped to 2880000.
  const std::vector<uint32_t> want = {5000,    10000,   20000,   40000,   80000,   160000,
                                      320000,  640000,  1280000, 2560000, 2880000, 2880000};
  EXPECT_EQ(g_sleeps, want);
}

TEST_F(BackoffTest, JitterIsTheLowByteOfTheRandomValueIn256thsOfTheSpan) {
  // k = r mod 256: 0, 1, 128, 255, and 0x1FF whose low byte is 255 again.
  g_randoms = {0, 1, 128, 255, 0x1FF};
  BackoffWait(5000, 5000, 15000);  // first = maximum: the base stays 5000
  for (int i = 0; i < 5; ++i) BackoffWait(0, 0, 0);
  // 15000 * k / 256, truncated: 0, 58.59 -> 58, 7500, 14941.4 -> 14941.
  const std::vector<uint32_t> want = {5000, 5058, 12500, 19941, 19941};
  EXPECT_EQ(g_sleeps, want);
  for (uint32_t s : g_sleeps) EXPECT_LT(s - 5000, 15000u);
}

TEST_F(BackoffTest, AWaitBeforeAnySeriesSleepsNothingAndCountsOne) {
  EXPECT_EQ(BackoffWait(0, 0, 0), 1u);
  EXPECT_EQ(g_sleeps, std::vector<uint32_t>{0});
}

TEST_F(BackoffTest, AStartCallDiscardsTheRunningSeries) {
  BackoffWait(5000, 2880000, 15000);
  BackoffWait(0, 0, 0);
  BackoffWait(0, 0, 0);
  EXPECT_EQ(BackoffWait(1000, 4000, 10), 0u);
  EXPECT_EQ(BackoffWait(0, 0, 0), 1u);
  EXPECT_EQ(BackoffWait(0, 0, 0), 2u);
  const std::vector<uint32_t> want = {5000, 10000, 1000, 2000};
  EXPECT_EQ(g_sleeps, want);
}

// Arguments that do not form a series (a zero, or first above maximum) are
// a wait call, not a start.
TEST_F(BackoffTest, ArgumentsThatCannotStartASeriesWaitInstead) {
  struct Row {
    uint32_t first, maximum, jitter;
  };
  const Row rows[] = {{0, 100, 100}, {100, 0, 100}, {100, 100, 0}, {200, 100, 100}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.first);
    BackoffReset();
    g_sleeps.clear();
    EXPECT_EQ(BackoffWait(row.first, row.maximum, row.jitter), 1u);
    EXPECT_EQ(g_sleeps, std::vector<uint32_t>{0});
  }
}

// The built-in generator: the jitter stays below the span, and its low
// byte takes many values over a run (a generator stuck on one value would
// make every client retry at the same moment).
TEST_F(BackoffTest, TheBuiltInGeneratorSpreadsTheJitterBelowTheSpan) {
  BackoffSetRandom(nullptr);
  BackoffWait(1000, 1000, 256);
  for (int i = 0; i < 200; ++i) BackoffWait(0, 0, 0);
  std::vector<bool> seen(256, false);
  for (uint32_t s : g_sleeps) {
    ASSERT_GE(s, 1000u);
    ASSERT_LT(s - 1000, 256u);
    seen[s - 1000] = true;
  }
  int distinct = 0;
  for (bool b : seen) distinct += b ? 1 : 0;
  EXPECT_GT(distinct, 64);
}

}  // namespace
