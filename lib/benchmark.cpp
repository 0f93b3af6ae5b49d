// The machine measurement sent to the project servers: how many 64 x 64
// double-precision matrix products this machine completes per second, net
// of the cost of the loop nest itself.
//
// Both loops must really run. The compiler sees neither the product's
// result nor the idle loop's counter as used, so an optimisation barrier
// after every product and inside the idle loop's innermost body keeps each
// repetition and each increment in the program.
#include <memory>
#include <new>

#include "lib/v3.h"

namespace {

constexpr int kOrder = 64;
using Matrix = double[kOrder][kOrder];

// Tells the compiler that `p` and any memory may be read or written here.
inline void Barrier(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

void FillMatrix(Matrix& m) {
  for (int r = 0; r < kOrder; ++r) {
    for (int c = 0; c < kOrder; ++c) m[r][c] = static_cast<double>(kOrder * r + c);
  }
}

void Products(const Matrix& a, const Matrix& b, Matrix& out, uint64_t repetitions) {
  for (uint64_t n = 0; n < repetitions; ++n) {
    for (int r = 0; r < kOrder; ++r) {
      for (int c = 0; c < kOrder; ++c) {
        long double sum = 0;  // accumulated in extended precision
        for (int k = 0; k < kOrder; ++k) sum += static_cast<long double>(a[r][k]) * b[k][c];
        out[r][c] = static_cast<double>(sum);
      }
    }
    Barrier(out);
  }
}

void IdleLoops(uint64_t repetitions) {
  for (uint64_t n = 0; n < repetitions; ++n) {
    for (int r = 0; r < kOrder; ++r) {
      for (int c = 0; c < kOrder; ++c) {
        for (int k = 0; k < kOrder; ++k) asm volatile("" : "+r"(k));
      }
    }
  }
}

v3S128 Elapsed(const v3Time& t0, const v3Time& t1) {
  return v3U128Sub(v3TimeToS128(t1), v3TimeToS128(t0));
}

// 96 KiB: on the heap, since the caller's stack may be small.
struct Matrices {
  Matrix a;
  Matrix b;
  Matrix product;
};

}  // namespace

uint64_t v3Benchmark() {
  const std::unique_ptr<Matrices> m(new (std::nothrow) Matrices);
  if (!m) return 0;
  FillMatrix(m->a);
  FillMatrix(m->b);
  const v3S128 one_second{1, 0};
  uint64_t repetitions = 1;
  v3S128 net{};
  for (;;) {
    v3Time t0{};
    v3Time t1{};
    v3TimeNow(&t0);
    Products(m->a, m->b, m->product, repetitions);
    v3TimeNow(&t1);
    const v3S128 work = Elapsed(t0, t1);
    v3TimeNow(&t0);
    IdleLoops(repetitions);
    v3TimeNow(&t1);
    const v3S128 idle = Elapsed(t0, t1);
    net = v3U128Sub(work, idle);
    if (v3S128Gt(net, one_second)) break;
    repetitions *= 2;
  }
  const v3U128 per = v3U128Div(v3AsU128(net), v3U128FromU64(repetitions));
  return v3U128Div(v3AsU128(one_second), per).lo;
}
