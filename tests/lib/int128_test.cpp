// 128-bit arithmetic against the compiler's own 128-bit integers over many
// seeded random operands, plus the edge cases the time code depends on.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "lib/v3.h"

namespace {

// The oracle is the compiler's 128-bit integer, which 32-bit x86 lacks: the
// tests that need it run in the 64-bit builds only.
#if defined(__SIZEOF_INT128__)
using u128 = unsigned __int128;
using s128 = __int128;

// hi is widened before the shift, because shifting a 64-bit value by 64 is undefined. The halves
// hi = 1 and lo = 2 give 2^64 + 2.
u128 ToNative(v3U128 x) { return (u128{x.hi} << 64) | x.lo; }
s128 ToNative(v3S128 x) { return static_cast<s128>(ToNative(v3AsU128(x))); }
// The second cast keeps the low 64 bits. Both casts are required, since braces refuse a narrowing
// conversion.
v3U128 FromNative(u128 x) { return v3U128{static_cast<uint64_t>(x >> 64), static_cast<uint64_t>(x)}; }

// Negates in unsigned arithmetic, because the magnitude of -2^127 does not fit in s128 and -x
// would overflow.
u128 Magnitude(s128 x) { return x < 0 ? u128{0} - static_cast<u128>(x) : static_cast<u128>(x); }

// The library's remainder rule, written from its definition: r = |x| mod |y|,
// and |y| - r when r is not zero and the signs differ.
s128 RuleMod(s128 x, s128 y) {
  // Zero is the library's answer for a zero divisor, and the native remainder below would be
  // undefined for it.
  if (y == 0) return 0;
  const u128 r = Magnitude(x) % Magnitude(y);
  // For -7 and 3, r is 1 and the result 3 - 1 = 2; 7 and -3 give 2 as well. The cast cannot
  // overflow: |y| is at most 2^127 and r at least 1, so the difference is at most 2^127 - 1.
  if (r != 0 && (x < 0) != (y < 0)) return static_cast<s128>(Magnitude(y) - r);
  return static_cast<s128>(r);
}

// Operands mix full-width values with short ones and with values whose halves
// are 0 or all ones, where carries, borrows and division shifts go wrong.
class Operands {
 public:
  explicit Operands(uint64_t seed) : rng_(seed) {}
  u128 Next() {
    switch (rng_() % 6) {
      case 0: return Word();
      case 1: return u128{Word()} << 64;
      case 2: return (u128{Word()} << 64) | Word();
      // The inversion binds tighter than the shift, so zeros enter from the top: a shift of 100
      // leaves at most 28 bits. The count stays below 128 because a larger native shift is
      // undefined.
      case 3: return ~((u128{Word()} << 64) | Word()) >> (rng_() % 128);
      case 4: return (u128{~uint64_t{0}} << 64) | Word();  // small negative
      default: return u128{rng_() % 1000};
    }
  }

 private:
  uint64_t Word() { return rng_() >> (rng_() % 64); }
  std::mt19937_64 rng_;
};

constexpr int kRounds = 20000;

TEST(Int128, ArithmeticAgreesWithNativeOracle) {
  Operands ops(0x5EED1234u);
  for (int i = 0; i < kRounds; ++i) {
    const u128 a = ops.Next();
    const u128 b = ops.Next();
    const v3U128 x = FromNative(a);
    const v3U128 y = FromNative(b);
    SCOPED_TRACE(testing::Message() << "round " << i);
    // Native unsigned arithmetic wraps modulo 2^128, so overflowing operands need no special
    // handling on the expected side.
    EXPECT_EQ(ToNative(v3U128Add(x, y)), a + b);
    EXPECT_EQ(ToNative(v3U128Sub(x, y)), a - b);
    EXPECT_EQ(ToNative(v3U128Mul(x, y)), a * b);
    // The native division runs only for a nonzero b; for zero the library must return 0.
    EXPECT_EQ(ToNative(v3U128Div(x, y)), b == 0 ? 0 : a / b);
    EXPECT_EQ(ToNative(v3U128Mod(x, y)), b == 0 ? 0 : a % b);
    EXPECT_EQ(ToNative(v3U128And(x, y)), a & b);
    EXPECT_EQ(ToNative(v3U128Not(x)), ~a);
    EXPECT_EQ(v3U128Eq(x, y), a == b ? 1 : 0);
    EXPECT_EQ(v3U128Eq(x, x), 1);
    EXPECT_EQ(v3U128Gt(x, y), a > b ? 1 : 0);
    EXPECT_EQ(v3U128Lt(x, y), a < b ? 1 : 0);

    const s128 sa = static_cast<s128>(a);
    const s128 sb = static_cast<s128>(b);
    const v3S128 sx = v3AsS128(x);
    const v3S128 sy = v3AsS128(y);
    // The expected value is computed unsigned and then cast, because a signed native overflow
    // would be undefined.
    EXPECT_EQ(ToNative(v3U128Add(sx, sy)), static_cast<s128>(a + b));
    EXPECT_EQ(ToNative(v3U128Mul(sx, sy)), static_cast<s128>(a * b));
    EXPECT_EQ(ToNative(v3U128Sub(sx, sy)), static_cast<s128>(a - b));
    EXPECT_EQ(v3S128Gt(sx, sy), sa > sb ? 1 : 0);
    EXPECT_EQ(v3S128Lt(sx, sy), sa < sb ? 1 : 0);
    EXPECT_EQ(v3U128Eq(sx, sy), sa == sb ? 1 : 0);
    // No guard is needed here: RuleMod handles a zero divisor itself and works on magnitudes, so
    // the most negative value by -1 gives 0.
    EXPECT_EQ(ToNative(v3S128Mod(sx, sy)), RuleMod(sa, sb));
    // The native quotient of the most negative value by -1 overflows; the
    // library wraps, which the unsigned view of the magnitudes shows.
    const s128 min = static_cast<s128>(u128{1} << 127);
    // Skips the two divisions that are undefined natively. DivisionByZeroGivesZero checks the zero
    // divisor separately.
    if (sb != 0 && !(sa == min && sb == -1)) {
      EXPECT_EQ(ToNative(v3S128Div(sx, sy)), sa / sb);
    }
  }
}

TEST(Int128, ShiftsOfEveryCountAgreeWithNativeOracle) {
  Operands ops(77);
  for (int i = 0; i < 200; ++i) {
    const u128 a = ops.Next();
    for (uint32_t n = 0; n <= 130; ++n) {
      SCOPED_TRACE(testing::Message() << "round " << i << " shift " << n);
      // A native shift by 128 or more is undefined, so the expected value for counts 128 to 130 is
      // written as 0.
      EXPECT_EQ(ToNative(v3U128Shl(FromNative(a), n)), n >= 128 ? 0 : a << n);
      EXPECT_EQ(ToNative(v3U128Shr(FromNative(a), n)), n >= 128 ? 0 : a >> n);
    }
  }
}

TEST(Int128, IncReturnsOldValueAndStoresNext) {
  Operands ops(99);
  for (int i = 0; i < 1000; ++i) {
    // Round 0 starts from all ones, which must wrap to 0. Round 1 starts from 2^64 - 1, where the
    // carry leaves lo and makes hi 1.
    const u128 a = i == 0 ? ~u128{0} : i == 1 ? u128{~uint64_t{0}} : ops.Next();
    v3U128 x = FromNative(a);
    EXPECT_EQ(ToNative(v3U128Inc(&x)), a);
    EXPECT_EQ(ToNative(x), a + 1);
  }
  // A null pointer gives 0 instead of a crash.
  EXPECT_EQ(ToNative(v3U128Inc(nullptr)), 0u);
}

TEST(Int128, Conversions) {
  EXPECT_EQ(ToNative(v3U128FromU32(0xFFFFFFFFu)), u128{0xFFFFFFFFu});
  EXPECT_EQ(ToNative(v3U128FromU64(~uint64_t{0})), u128{~uint64_t{0}});
  // Widening must extend the sign: -5 becomes a high half of all ones and a low half of 2^64 - 5.
  EXPECT_EQ(ToNative(v3S128FromS32(-5)), s128{-5});
  EXPECT_EQ(ToNative(v3S128FromS32(std::numeric_limits<int32_t>::min())),
            s128{std::numeric_limits<int32_t>::min()});
  EXPECT_EQ(ToNative(v3S128FromS64(std::numeric_limits<int64_t>::min())),
            s128{std::numeric_limits<int64_t>::min()});
  EXPECT_EQ(ToNative(v3S128FromS64(42)), s128{42});
}
#endif  // __SIZEOF_INT128__

TEST(Int128, ShiftEdges) {
  const v3U128 one = v3U128FromU32(1);
  // At a count of 64 the low half moves unchanged into the high one. An implementation has to
  // treat this count apart, since shifting one 64-bit half by 64 is undefined.
  const v3U128 by64 = v3U128Shl(one, 64);
  EXPECT_EQ(by64.hi, 1u);
  EXPECT_EQ(by64.lo, 0u);
  const v3U128 by127 = v3U128Shl(one, 127);
  EXPECT_EQ(by127.hi, uint64_t{1} << 63);
  EXPECT_EQ(by127.lo, 0u);
  EXPECT_EQ(v3U128Eq(v3U128Shl(one, 128), v3U128{0, 0}), 1);
}

TEST(Int128, AllOnesIsNegativeSignedButLargeUnsigned) {
  // Subtracting 1 from 0 borrows through both halves and leaves all ones.
  const v3U128 ones = v3U128Sub(v3U128FromU32(0), v3U128FromU32(1));
  EXPECT_EQ(ones.hi, ~uint64_t{0});
  EXPECT_EQ(ones.lo, ~uint64_t{0});
  // The same bits are -1 when read as signed and 2^128 - 1 when read as unsigned, so the two
  // comparisons must disagree.
  EXPECT_EQ(v3S128Lt(v3AsS128(ones), v3S128FromS32(0)), 1);
  EXPECT_EQ(v3U128Lt(ones, v3U128FromU32(0)), 0);
}

#if defined(__SIZEOF_INT128__)
// The remainder does not always rebuild x from the quotient. In the row for -7 by 3 the quotient
// is -2 and the remainder 2, and -2 * 3 + 2 is -4, not -7.
struct SignedCase {
  int64_t x;
  int64_t y;
  int64_t quotient;
  int64_t remainder;
};

// Quotients truncate toward zero; remainders follow the library's rule.
constexpr SignedCase kSignedCases[] = {
    {-7, 2, -3, 1},  {-7, 3, -2, 2},  {7, 3, 2, 1},     {7, -3, -2, 2},
    {-7, -3, 2, 1},  {6, -3, -2, 0},  {-6, 3, -2, 0},   {0, -5, 0, 0},
    {-1, 86400, 0, 86399}, {-86400, 86400, -1, 0}, {5, 0, 0, 0}, {-5, 0, 0, 0},
};

TEST(Int128, SignedDivisionAndRemainderRule) {
  for (const SignedCase& c : kSignedCases) {
    SCOPED_TRACE(testing::Message() << c.x << " by " << c.y);
    const v3S128 x = v3S128FromS64(c.x);
    const v3S128 y = v3S128FromS64(c.y);
    EXPECT_EQ(ToNative(v3S128Div(x, y)), s128{c.quotient});
    EXPECT_EQ(ToNative(v3S128Mod(x, y)), s128{c.remainder});
    // The 64-bit remainder must follow the same rule as the 128-bit one, including 0 for a zero
    // divisor.
    EXPECT_EQ(v3S64Mod(c.x, c.y), c.remainder);
  }
}

TEST(Int128, S64ModAgreesWithRuleIncludingExtremes) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Pairing the 11 edges with each other gives 121 pairs, among them zero divisors and kMin by -1,
  // whose native 64-bit remainder is undefined.
  const int64_t edges[] = {kMin, kMin + 1, -86400, -3, -1, 0, 1, 3, 86400, kMax - 1, kMax};
  for (int64_t x : edges) {
    for (int64_t y : edges) {
      // RuleMod works in 128 bits, where the magnitude 2^63 of kMin fits. For kMax by kMin, r is
      // 2^63 - 1 and the signs differ, so the result is 1.
      EXPECT_EQ(s128{v3S64Mod(x, y)}, RuleMod(x, y)) << x << " mod " << y;
    }
  }
  std::mt19937_64 rng(4242);
  for (int i = 0; i < kRounds; ++i) {
    const auto x = static_cast<int64_t>(rng() >> (rng() % 64));
    const auto y = static_cast<int64_t>(rng() >> (rng() % 64));
    EXPECT_EQ(s128{v3S64Mod(x, y)}, RuleMod(x, y)) << x << " mod " << y;
  }
}
#endif  // __SIZEOF_INT128__

TEST(Int128, DivisionByZeroGivesZero) {
  const v3U128 zero{0, 0};
  // Both halves are nonzero, so a result that clears only one of them is noticed.
  const v3U128 big{0x123, 0x456};
  EXPECT_EQ(v3U128Eq(v3U128Div(big, zero), zero), 1);
  EXPECT_EQ(v3U128Eq(v3U128Mod(big, zero), zero), 1);
  EXPECT_EQ(v3U128Eq(v3S128Div(v3S128FromS32(-9), v3AsS128(zero)), v3AsS128(zero)), 1);
  EXPECT_EQ(v3U128Eq(v3S128Mod(v3S128FromS32(-9), v3AsS128(zero)), v3AsS128(zero)), 1);
}

TEST(Int128, DoubleClasses) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  EXPECT_EQ(v3DoubleIsNaN(nan), 1);
  // The sign bit of a NaN must not affect the answer.
  EXPECT_EQ(v3DoubleIsNaN(-nan), 1);
  EXPECT_EQ(v3DoubleIsNaN(kInf), 0);
  EXPECT_EQ(v3DoubleIsNaN(0.0), 0);
  EXPECT_EQ(v3DoubleIsNaN(std::numeric_limits<double>::max()), 0);
  EXPECT_EQ(v3DoubleIsInf(kInf), 1);
  // The result carries the direction, so callers must test for nonzero rather than for 1.
  EXPECT_EQ(v3DoubleIsInf(-kInf), -1);
  EXPECT_EQ(v3DoubleIsInf(nan), 0);
  EXPECT_EQ(v3DoubleIsInf(std::numeric_limits<double>::max()), 0);
  EXPECT_EQ(v3DoubleIsInf(-0.0), 0);
}

}  // namespace
