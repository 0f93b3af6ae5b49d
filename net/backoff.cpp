// The back-off series. It is used from start-up and then from the work
// cycle only, one thread at a time, so its state needs no lock; the random
// source is an atomic because a test may swap it while nothing waits.
#include "net/backoff.h"

#include <atomic>
#include <random>

#include "lib/v3.h"

namespace {

struct BackoffSeries {
  uint32_t current = 0;
  uint32_t first = 0;
  uint32_t maximum = 0;
  uint32_t jitter = 0;
  uint32_t count = 0;
};

BackoffSeries g_series;
std::mt19937 g_generator;
std::atomic<BackoffRandom> g_random{nullptr};

uint32_t NextRandom() {
  if (const BackoffRandom source = g_random.load()) return source();
  return static_cast<uint32_t>(g_generator());
}

}  // namespace

void BackoffSetRandom(BackoffRandom source) { g_random.store(source); }

void BackoffReset() { g_series = BackoffSeries{}; }

uint32_t BackoffWait(uint32_t first_ms, uint32_t maximum_ms, uint32_t jitter_ms) {
  if (first_ms != 0 && maximum_ms != 0 && jitter_ms != 0 && first_ms <= maximum_ms) {
    g_series = BackoffSeries{first_ms, first_ms, maximum_ms, jitter_ms, 0};
    v3Time now{};
    (void)v3TimeNow(&now);
    g_generator.seed(static_cast<std::mt19937::result_type>(now.seconds));
    return 0;
  }

  // Only the low 8 bits count: the jitter is 0 to 255/256 of the span.
  const uint32_t k = NextRandom() % 256;
  const uint64_t extra = static_cast<uint64_t>(static_cast<double>(g_series.jitter) * k * 0.00390625);
  uint64_t wait = uint64_t{g_series.current} + extra;
  if (wait > UINT32_MAX) wait = UINT32_MAX;
  (void)v3Sleep(static_cast<uint32_t>(wait));

  if (g_series.current < g_series.maximum) {
    const uint64_t doubled = uint64_t{g_series.current} * 2;
    g_series.current = doubled > g_series.maximum ? g_series.maximum : static_cast<uint32_t>(doubled);
  }
  return ++g_series.count;
}
