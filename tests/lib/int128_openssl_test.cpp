// 128-bit arithmetic and the wide conversions of the formatted output
// against OpenSSL's big numbers, over many seeded random operands. Unlike
// the compiler's own 128-bit integers this oracle exists on 32-bit x86 too,
// where the time arithmetic must hold just the same.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "lib/v3.h"

namespace {

// Deleter that lets unique_ptr own a BIGNUM, so a temporary is freed at the end of its scope, also
// when a failed ASSERT returns early.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// Operands enter through Unsigned or Signed, are computed exactly by Apply or RuleMod, and leave
// through Bits, which cuts the result to 128 bits. The const methods still use ctx_ as scratch
// space, so one Oracle must not serve two threads at once.
class Oracle {
 public:
  Oracle() : ctx_(BN_CTX_new()), modulus_(BN_new()) { BN_lshift(modulus_.get(), BN_value_one(), 128); }

  // The value of the 128 bits read as unsigned.
  Bn Unsigned(v3U128 x) const {
    // BN_bin2bn reads the most significant byte first, so hi fills bytes 0 to 7 and lo bytes 8 to
    // 15. At i = 0 the shift of 56 picks the top byte of each half.
    unsigned char bytes[16];
    for (int i = 0; i < 8; ++i) {
      bytes[i] = static_cast<unsigned char>(x.hi >> (56 - 8 * i));
      bytes[8 + i] = static_cast<unsigned char>(x.lo >> (56 - 8 * i));
    }
    return Bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  }
  // The value of the 128 bits read as two's complement.
  Bn Signed(v3S128 x) const {
    Bn b = Unsigned(v3AsU128(x));
    // With the sign bit set, the unsigned reading is 2^128 too large: all ones reads as 2^128 - 1,
    // and subtracting the modulus gives -1.
    if (x.hi < 0) BN_sub(b.get(), b.get(), modulus_.get());
    return b;
  }
  // Any value reduced modulo 2^128: the bits a 128-bit result holds.
  v3U128 Bits(const BIGNUM* b) const {
    Bn r(BN_new());
    // BN_nnmod gives a result from 0 to 2^128 - 1 even for a negative input, so -1 becomes all
    // ones. A plain remainder would keep the minus sign, which the byte export below drops.
    BN_nnmod(r.get(), b, modulus_.get(), ctx_.get());
    unsigned char bytes[16];
    // Pads with leading zeros to 16 bytes. Without the padding a short value such as 5 would take
    // one byte and end up in the wrong half.
    BN_bn2binpad(r.get(), bytes, sizeof bytes);
    v3U128 x{0, 0};
    for (int i = 0; i < 8; ++i) {
      x.hi = (x.hi << 8) | bytes[i];
      x.lo = (x.lo << 8) | bytes[8 + i];
    }
    return x;
  }
  enum class Op { kAdd, kSub, kMul, kDiv, kMod };
  // The result is exact and may be negative or wider than 128 bits, so callers pass it through
  // Bits before comparing. For kDiv and kMod b must not be zero, because BN_div fails on a zero
  // divisor.
  Bn Apply(Op op, const BIGNUM* a, const BIGNUM* b) const {
    Bn r(BN_new());
    switch (op) {
      case Op::kAdd: BN_add(r.get(), a, b); break;
      case Op::kSub: BN_sub(r.get(), a, b); break;
      case Op::kMul: BN_mul(r.get(), a, b, ctx_.get()); break;
      // Quotient truncated toward zero, remainder with the dividend's sign.
      case Op::kDiv: BN_div(r.get(), nullptr, a, b, ctx_.get()); break;
      case Op::kMod: BN_div(nullptr, r.get(), a, b, ctx_.get()); break;
    }
    return r;
  }
  // The library's remainder rule: r = |x| mod |y|, and |y| - r when r is
  // not zero and the signs differ.
  Bn RuleMod(const BIGNUM* x, const BIGNUM* y) const {
    Bn ax(BN_dup(x));
    Bn ay(BN_dup(y));
    BN_set_negative(ax.get(), 0);
    BN_set_negative(ay.get(), 0);
    Bn r = Apply(Op::kMod, ax.get(), ay.get());
    // For x = -7 and y = 3, r is 7 mod 3 = 1 and the signs differ, so the result is 3 - 1 = 2. The
    // zero test matters for -6 and 3, which would otherwise give 3 instead of 0.
    if (!BN_is_zero(r.get()) && BN_is_negative(x) != BN_is_negative(y)) BN_sub(r.get(), ay.get(), r.get());
    return r;
  }
  // Takes over a string that OpenSSL allocated, as BN_bn2dec and BN_bn2hex return it, and copies
  // it before freeing. The caller must not use the pointer afterwards.
  static std::string Text(char* owned) {
    std::string s(owned);
    OPENSSL_free(owned);
    return s;
  }

 private:
  std::unique_ptr<BN_CTX, CtxFree> ctx_;
  Bn modulus_;
};

// Compares the halves directly, so a wrong v3U128Eq cannot hide a wrong result.
bool Same(v3U128 x, v3U128 y) { return x.hi == y.hi && x.lo == y.lo; }
bool Same(v3S128 x, v3U128 y) { return Same(v3AsU128(x), y); }

// Operands mix full-width values with short ones and with values whose halves
// are 0 or all ones, where carries, borrows and division shifts go wrong.
class Operands {
 public:
  // In one build a seed gives the same operands again, so the round number in a failure trace is
  // enough to reproduce it.
  explicit Operands(uint64_t seed) : rng_(seed) {}
  v3U128 Next() {
    switch (rng_() % 6) {
      case 0: return {0, Word()};
      case 1: return {Word(), 0};
      case 2: return {Word(), Word()};
      // The inverted words start with ones wherever Word left zeros, and the shift by 0 to 127
      // then cuts them to a random length. The library's own shift is used here, but its result
      // serves only as an input, so the comparisons stay valid whatever it returns.
      case 3: return v3U128Shr(v3U128{~Word(), ~Word()}, static_cast<uint32_t>(rng_() % 128));
      case 4: return {~uint64_t{0}, Word()};  // small negative
      // Values from 0 to 999 give short divisors and now and then a zero one, which reaches the
      // division by zero branches.
      default: return {0, rng_() % 1000};
    }
  }

 private:
  // The second draw shifts by 0 to 63 to vary the length: a shift of 60 leaves a value from 0 to
  // 15. Unshifted words would almost all use their top bits.
  uint64_t Word() { return rng_() >> (rng_() % 64); }
  std::mt19937_64 rng_;
};

constexpr int kRounds = 20000;

TEST(Int128AgainstOpenSSL, UnsignedArithmeticAndComparisons) {
  const Oracle oracle;
  Operands ops(0xB16B00B5u);
  using Op = Oracle::Op;
  for (int i = 0; i < kRounds; ++i) {
    const v3U128 x = ops.Next();
    const v3U128 y = ops.Next();
    SCOPED_TRACE(testing::Message() << "round " << i);
    const Bn a = oracle.Unsigned(x);
    const Bn b = oracle.Unsigned(y);
    EXPECT_TRUE(Same(v3U128Add(x, y), oracle.Bits(oracle.Apply(Op::kAdd, a.get(), b.get()).get())));
    // For x = 0 and y = 1 OpenSSL gives -1, which Bits turns into all ones, the same as a borrow
    // through both halves.
    EXPECT_TRUE(Same(v3U128Sub(x, y), oracle.Bits(oracle.Apply(Op::kSub, a.get(), b.get()).get())));
    EXPECT_TRUE(Same(v3U128Mul(x, y), oracle.Bits(oracle.Apply(Op::kMul, a.get(), b.get()).get())));
    // The oracle cannot divide by zero, so the library's own rule, quotient 0 and remainder 0, is
    // checked directly.
    if (BN_is_zero(b.get())) {
      EXPECT_TRUE(Same(v3U128Div(x, y), v3U128{0, 0}));
      EXPECT_TRUE(Same(v3U128Mod(x, y), v3U128{0, 0}));
    } else {
      EXPECT_TRUE(Same(v3U128Div(x, y), oracle.Bits(oracle.Apply(Op::kDiv, a.get(), b.get()).get())));
      EXPECT_TRUE(Same(v3U128Mod(x, y), oracle.Bits(oracle.Apply(Op::kMod, a.get(), b.get()).get())));
    }
    const int order = BN_cmp(a.get(), b.get());
    // BN_cmp is used only for its sign, while the library's comparisons must return exactly 1 or
    // 0.
    EXPECT_EQ(v3U128Lt(x, y), order < 0 ? 1 : 0);
    EXPECT_EQ(v3U128Gt(x, y), order > 0 ? 1 : 0);
    EXPECT_EQ(v3U128Eq(x, y), order == 0 ? 1 : 0);
  }
}

TEST(Int128AgainstOpenSSL, SignedDivisionRemainderAndComparisons) {
  const Oracle oracle;
  Operands ops(1234567);
  using Op = Oracle::Op;
  for (int i = 0; i < kRounds; ++i) {
    const v3S128 x = v3AsS128(ops.Next());
    const v3S128 y = v3AsS128(ops.Next());
    SCOPED_TRACE(testing::Message() << "round " << i);
    const Bn a = oracle.Signed(x);
    const Bn b = oracle.Signed(y);
    // The low 128 bits of a sum, difference or product are the same for signed and unsigned
    // operands, so the v3U128 functions are checked on signed values too.
    EXPECT_TRUE(Same(v3U128Add(x, y), oracle.Bits(oracle.Apply(Op::kAdd, a.get(), b.get()).get())));
    EXPECT_TRUE(Same(v3U128Sub(x, y), oracle.Bits(oracle.Apply(Op::kSub, a.get(), b.get()).get())));
    EXPECT_TRUE(Same(v3U128Mul(x, y), oracle.Bits(oracle.Apply(Op::kMul, a.get(), b.get()).get())));
    if (BN_is_zero(b.get())) {
      EXPECT_TRUE(Same(v3S128Div(x, y), v3U128{0, 0}));
      EXPECT_TRUE(Same(v3S128Mod(x, y), v3U128{0, 0}));
    } else {
      // The most negative value divided by -1 wraps to itself, which the
      // reduction modulo 2^128 gives as well.
      EXPECT_TRUE(Same(v3S128Div(x, y), oracle.Bits(oracle.Apply(Op::kDiv, a.get(), b.get()).get())));
      EXPECT_TRUE(Same(v3S128Mod(x, y), oracle.Bits(oracle.RuleMod(a.get(), b.get()).get())));
    }
    const int order = BN_cmp(a.get(), b.get());
    EXPECT_EQ(v3S128Lt(x, y), order < 0 ? 1 : 0);
    EXPECT_EQ(v3S128Gt(x, y), order > 0 ? 1 : 0);
  }
}

TEST(Int128AgainstOpenSSL, ShiftsOfEveryCount) {
  const Oracle oracle;
  Operands ops(31337);
  for (int i = 0; i < 200; ++i) {
    const v3U128 x = ops.Next();
    const Bn a = oracle.Unsigned(x);
    // The range covers 64, where bits move wholly from one half to the other, and goes past 128,
    // where no bit is left and the result must be 0.
    for (uint32_t n = 0; n <= 130; ++n) {
      SCOPED_TRACE(testing::Message() << "round " << i << " shift " << n);
      Bn left(BN_new());
      Bn right(BN_new());
      BN_lshift(left.get(), a.get(), static_cast<int>(n));
      BN_rshift(right.get(), a.get(), static_cast<int>(n));
      EXPECT_TRUE(Same(v3U128Shl(x, n), oracle.Bits(left.get())));
      EXPECT_TRUE(Same(v3U128Shr(x, n), oracle.Bits(right.get())));
    }
  }
}

TEST(Int128AgainstOpenSSL, S64ModFollowsTheRule) {
  const Oracle oracle;
  std::mt19937_64 rng(4243);
  for (int i = 0; i < kRounds; ++i) {
    // The value is negative only when the shift is 0 and the top bit is set, about one draw in
    // 128.
    const auto x = static_cast<int64_t>(rng() >> (rng() % 64));
    const auto y = static_cast<int64_t>(rng() >> (rng() % 64));
    const Bn a = oracle.Signed(v3S128FromS64(x));
    const Bn b = oracle.Signed(v3S128FromS64(y));
    const v3U128 want = BN_is_zero(b.get()) ? v3U128{0, 0} : oracle.Bits(oracle.RuleMod(a.get(), b.get()).get());
    // Widening the result compares its sign as well, since a negative one would fill the high half
    // with ones.
    EXPECT_TRUE(Same(v3S128FromS64(v3S64Mod(x, y)), want)) << x << " mod " << y;
  }
}

std::string Fmt(const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  const uint64_t n = v3VSnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  EXPECT_LT(n, sizeof buffer);
  // A length of 256 or more has already failed the check above, and the empty text then avoids
  // reading past the buffer.
  return std::string(buffer, n < sizeof buffer ? n : 0);
}

TEST(Int128AgainstOpenSSL, WideConversionsPrintTheNumber) {
  const Oracle oracle;
  Operands ops(20261219);
  for (int i = 0; i < 5000; ++i) {
    const v3U128 x = ops.Next();
    SCOPED_TRACE(testing::Message() << "round " << i);
    const Bn u = oracle.Unsigned(x);
    const Bn s = oracle.Signed(v3AsS128(x));
    ASSERT_EQ(Fmt("%w", x), Oracle::Text(BN_bn2dec(u.get())));
    // OpenSSL writes whole bytes: a leading zero digit goes.
    std::string hex = Oracle::Text(BN_bn2hex(u.get()));
    // The value 5 comes as "05" and must print as "5". The size test keeps the single "0" of the
    // value zero.
    if (hex.size() > 1 && hex[0] == '0') hex.erase(0, 1);
    ASSERT_EQ(Fmt("%Z", x), hex);
    ASSERT_EQ(Fmt("%k", v3AsS128(x)), Oracle::Text(BN_bn2dec(s.get())));
  }
}

}  // namespace
