// The machine measurement: the score v3Benchmark reports and the time one
// call takes, against the reference of the same product timed directly in
// this run. "score_x_direct" is the score times the direct seconds per
// product; near 1 when the measurement is faithful.
#include <chrono>

#include <benchmark/benchmark.h>

#include "lib/v3.h"

namespace {

constexpr int kOrder = 64;
double g_direct_seconds = 0;  // seconds per product, from BM_DirectProduct

void BM_DirectProduct(benchmark::State& state) {
  static double a[kOrder][kOrder];
  static double out[kOrder][kOrder];
  for (int r = 0; r < kOrder; ++r) {
    for (int c = 0; c < kOrder; ++c) a[r][c] = kOrder * r + c;
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int r = 0; r < kOrder; ++r) {
      for (int c = 0; c < kOrder; ++c) {
        long double sum = 0;
        for (int k = 0; k < kOrder; ++k) sum += static_cast<long double>(a[r][k]) * a[k][c];
        out[r][c] = static_cast<double>(sum);
      }
    }
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  g_direct_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                     static_cast<double>(state.iterations());
}
BENCHMARK(BM_DirectProduct);

void BM_V3Benchmark(benchmark::State& state) {
  uint64_t score = 0;
  for (auto _ : state) {
    score = v3Benchmark();
    benchmark::DoNotOptimize(score);
  }
  state.counters["score"] = static_cast<double>(score);
  state.counters["score_x_direct"] = static_cast<double>(score) * g_direct_seconds;
}
BENCHMARK(BM_V3Benchmark)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
