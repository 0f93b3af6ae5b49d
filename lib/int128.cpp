// 128-bit integer arithmetic on two 64-bit halves, used for times and by the
// formatted-output engine; plus the signed 64-bit remainder with the
// library's sign rule and the floating-point class tests.
#include <bit>

#include "lib/v3.h"

namespace {

constexpr uint64_t kTopBit = uint64_t{1} << 63;
constexpr uint64_t kLow32 = 0xFFFFFFFFu;
constexpr uint64_t kExponentBits = 0x7FF0000000000000ull;
constexpr uint64_t kMantissaBits = 0x000FFFFFFFFFFFFFull;

bool IsNegative(v3S128 x) { return x.hi < 0; }

v3U128 Negate(v3U128 x) { return v3U128Add(v3U128Not(x), v3U128FromU32(1)); }

// Magnitude of a signed value as unsigned; the most negative value maps to
// 2^127, which the unsigned view holds exactly.
v3U128 Magnitude(v3S128 x) { return IsNegative(x) ? Negate(v3AsU128(x)) : v3AsU128(x); }

bool IsZero(v3U128 x) { return x.hi == 0 && x.lo == 0; }

struct DivResult {
  v3U128 quotient;
  v3U128 remainder;
};

// Restoring shift-and-subtract division: line the divisor up under the top of
// the dividend, then take one quotient bit per position on the way down.
DivResult DivMod(v3U128 x, v3U128 y) {
  if (IsZero(y)) return {v3U128{0, 0}, v3U128{0, 0}};
  v3U128 divisor = y;
  uint32_t shifts = 0;
  while (v3U128Lt(divisor, x) && (divisor.hi & kTopBit) == 0) {
    divisor = v3U128Shl(divisor, 1);
    ++shifts;
  }
  v3U128 quotient{0, 0};
  v3U128 remainder = x;
  for (uint32_t bit = shifts + 1; bit-- > 0;) {
    if (!v3U128Lt(remainder, divisor)) {
      remainder = v3U128Sub(remainder, divisor);
      quotient = v3U128Add(quotient, v3U128Shl(v3U128FromU32(1), bit));
    }
    divisor = v3U128Shr(divisor, 1);
  }
  return {quotient, remainder};
}

// The library's remainder: |x| mod |y|, turned into |y| - r when the signs
// differ and r is not zero, so that the result is never negative.
v3U128 SignRuleRemainder(v3U128 abs_x, bool x_negative, v3U128 abs_y, bool y_negative) {
  const v3U128 r = DivMod(abs_x, abs_y).remainder;
  if (!IsZero(r) && x_negative != y_negative) return v3U128Sub(abs_y, r);
  return r;
}

}  // namespace

v3U128 v3U128FromU32(uint32_t v) { return v3U128{0, v}; }
v3U128 v3U128FromU64(uint64_t v) { return v3U128{0, v}; }
v3S128 v3S128FromS32(int32_t v) { return v3S128FromS64(v); }
v3S128 v3S128FromS64(int64_t v) { return v3S128{v < 0 ? -1 : 0, static_cast<uint64_t>(v)}; }

v3U128 v3U128Add(v3U128 x, v3U128 y) {
  const uint64_t lo = x.lo + y.lo;
  const uint64_t carry = lo < x.lo ? 1 : 0;
  return v3U128{x.hi + y.hi + carry, lo};
}

v3U128 v3U128Sub(v3U128 x, v3U128 y) {
  const uint64_t borrow = x.lo < y.lo ? 1 : 0;
  return v3U128{x.hi - y.hi - borrow, x.lo - y.lo};
}

// Sum of the 32x32-bit partial products, each shifted into place; products
// that would land at bit 128 or above are never formed.
v3U128 v3U128Mul(v3U128 x, v3U128 y) {
  const uint64_t a[4] = {x.lo & kLow32, x.lo >> 32, x.hi & kLow32, x.hi >> 32};
  const uint64_t b[4] = {y.lo & kLow32, y.lo >> 32, y.hi & kLow32, y.hi >> 32};
  v3U128 sum{0, 0};
  for (uint32_t i = 0; i < 4; ++i) {
    for (uint32_t j = 0; i + j < 4; ++j) {
      const v3U128 product = v3U128FromU64(a[i] * b[j]);
      sum = v3U128Add(sum, v3U128Shl(product, 32 * (i + j)));
    }
  }
  return sum;
}

v3S128 v3U128Add(v3S128 x, v3S128 y) { return v3AsS128(v3U128Add(v3AsU128(x), v3AsU128(y))); }
v3S128 v3U128Sub(v3S128 x, v3S128 y) { return v3AsS128(v3U128Sub(v3AsU128(x), v3AsU128(y))); }
v3S128 v3U128Mul(v3S128 x, v3S128 y) { return v3AsS128(v3U128Mul(v3AsU128(x), v3AsU128(y))); }

v3U128 v3U128Div(v3U128 x, v3U128 y) { return DivMod(x, y).quotient; }
v3U128 v3U128Mod(v3U128 x, v3U128 y) { return DivMod(x, y).remainder; }

v3S128 v3S128Div(v3S128 x, v3S128 y) {
  const v3U128 q = DivMod(Magnitude(x), Magnitude(y)).quotient;
  return v3AsS128(IsNegative(x) != IsNegative(y) ? Negate(q) : q);
}

v3S128 v3S128Mod(v3S128 x, v3S128 y) {
  return v3AsS128(SignRuleRemainder(Magnitude(x), IsNegative(x), Magnitude(y), IsNegative(y)));
}

v3U128 v3U128Inc(v3U128* x) {
  if (x == nullptr) return v3U128{0, 0};
  const v3U128 old = *x;
  *x = v3U128Add(old, v3U128FromU32(1));
  return old;
}

v3U128 v3U128And(v3U128 x, v3U128 y) { return v3U128{x.hi & y.hi, x.lo & y.lo}; }
v3U128 v3U128Not(v3U128 x) { return v3U128{~x.hi, ~x.lo}; }

v3U128 v3U128Shl(v3U128 x, uint32_t n) {
  if (n == 0) return x;
  if (n >= 128) return v3U128{0, 0};
  if (n >= 64) return v3U128{x.lo << (n - 64), 0};
  return v3U128{(x.hi << n) | (x.lo >> (64 - n)), x.lo << n};
}

v3U128 v3U128Shr(v3U128 x, uint32_t n) {
  if (n == 0) return x;
  if (n >= 128) return v3U128{0, 0};
  if (n >= 64) return v3U128{0, x.hi >> (n - 64)};
  return v3U128{x.hi >> n, (x.lo >> n) | (x.hi << (64 - n))};
}

int v3U128Eq(v3U128 x, v3U128 y) { return x.hi == y.hi && x.lo == y.lo ? 1 : 0; }
int v3U128Eq(v3S128 x, v3S128 y) { return v3U128Eq(v3AsU128(x), v3AsU128(y)); }

int v3U128Gt(v3U128 x, v3U128 y) { return x.hi != y.hi ? (x.hi > y.hi ? 1 : 0) : (x.lo > y.lo ? 1 : 0); }
int v3U128Lt(v3U128 x, v3U128 y) { return v3U128Gt(y, x); }
int v3S128Gt(v3S128 x, v3S128 y) { return x.hi != y.hi ? (x.hi > y.hi ? 1 : 0) : (x.lo > y.lo ? 1 : 0); }
int v3S128Lt(v3S128 x, v3S128 y) { return v3S128Gt(y, x); }

int64_t v3S64Mod(int64_t x, int64_t y) {
  if (y == 0) return 0;
  // Magnitudes are taken in unsigned arithmetic so that INT64_MIN has one.
  const uint64_t abs_x = x < 0 ? 0 - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
  const uint64_t abs_y = y < 0 ? 0 - static_cast<uint64_t>(y) : static_cast<uint64_t>(y);
  const uint64_t r = abs_x % abs_y;
  // Both r and |y| - r are below |y| <= 2^63, so the result fits.
  if (r != 0 && (x < 0) != (y < 0)) return static_cast<int64_t>(abs_y - r);
  return static_cast<int64_t>(r);
}

int v3DoubleIsNaN(double d) {
  const auto bits = std::bit_cast<uint64_t>(d);
  return (bits & kExponentBits) == kExponentBits && (bits & kMantissaBits) != 0 ? 1 : 0;
}

int v3DoubleIsInf(double d) {
  const auto bits = std::bit_cast<uint64_t>(d);
  if ((bits & kExponentBits) != kExponentBits || (bits & kMantissaBits) != 0) return 0;
  return (bits & kTopBit) != 0 ? -1 : 1;
}
