// v3Benchmark measures matrix products per second. A score that agrees with
// a direct timing of the same product shows that both loops really ran: a
// product loop optimised away would leave the work no longer than the idle
// loop and the measurement would never finish, and a broken division would
// land orders of magnitude off.
#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "lib/v3.h"

namespace {

constexpr int kOrder = 64;
using Matrix = double[kOrder][kOrder];

// Seconds one product takes, timed directly over enough repetitions to
// last about a quarter of a second.
double DirectSecondsPerProduct() {
  static Matrix a;
  static Matrix out;
  for (int r = 0; r < kOrder; ++r) {
    for (int c = 0; c < kOrder; ++c) a[r][c] = kOrder * r + c;
  }
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  long products = 0;
  while (Clock::now() - start < std::chrono::milliseconds(250)) {
    for (int r = 0; r < kOrder; ++r) {
      for (int c = 0; c < kOrder; ++c) {
        long double sum = 0;
        for (int k = 0; k < kOrder; ++k) sum += static_cast<long double>(a[r][k]) * a[k][c];
        out[r][c] = static_cast<double>(sum);
      }
    }
    asm volatile("" : : "r"(out) : "memory");
    ++products;
  }
  return std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(products);
}

TEST(Benchmark, ScoreAgreesWithADirectTimingOfOneProduct) {
  const double before = DirectSecondsPerProduct();
  const uint64_t score = v3Benchmark();
  const double after = DirectSecondsPerProduct();
  ASSERT_GT(score, 0u);
  // Generous bounds: other programs share the machine while this runs.
  const double slowest = std::max(before, after);
  const double fastest = std::min(before, after);
  EXPECT_GE(static_cast<double>(score), 0.1 / slowest) << before << " " << after;
  EXPECT_LE(static_cast<double>(score), 10.0 / fastest) << before << " " << after;
}

}  // namespace
