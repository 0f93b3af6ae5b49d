// v3BigNum arithmetic against OpenSSL's BIGNUM on random operands, the
// byte conversions, and the degenerate cases of divide and power mod.
#include "crypto/bignum.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// A v3BigNum that frees itself.
struct Num {
  // Value-initialised, the number is a usable zero and can serve directly as an operand or as a
  // result.
  v3BigNum n{};
  Num() = default;
  explicit Num(const std::vector<uint8_t>& bytes) {
    // The length is passed in bits. EXPECT is used because ASSERT returns from the function, which
    // a constructor does not allow.
    EXPECT_EQ(v3BigNumFromBytes(&n, bytes.data(), bytes.size() * 8), kV3BigNumOk);
  }
  // A copy would share the digits pointer, and both destructors would free it.
  Num(const Num&) = delete;
  Num& operator=(const Num&) = delete;
  ~Num() { v3BigNumFree(&n); }
};

struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Reads the bytes as a big-endian magnitude, the same order v3BigNumFromBytes takes. The null
// argument makes OpenSSL allocate the BIGNUM, which the returned Bn then owns.
Bn ToOracle(const std::vector<uint8_t>& bytes) {
  return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// Declared ahead because the v3BigNum overload converts its number and finishes through this one,
// so both sides of a comparison are formatted by the same code.
std::string Hex(const BIGNUM* a);

// Upper-case hexadecimal without leading zeros, "-" for negatives, "0" for zero.
std::string Hex(const v3BigNum& a) {
  const uint64_t bits = v3BigNumBitLength(&a);
  if (bits == 0) return "0";
  // Rounds up to whole bytes: 25 bits need (25 + 7) / 8 = 4.
  std::vector<uint8_t> bytes((bits + 7) / 8);
  EXPECT_EQ(v3BigNumToBytes(bytes.data(), &a, bytes.size() * 8, bytes.size() * 8), kV3BigNumOk);
  Bn bn = ToOracle(bytes);
  // The bytes carry only the magnitude, so the sign has to be added separately.
  if (a.sign != 0) BN_set_negative(bn.get(), 1);
  return Hex(bn.get());
}

std::string Hex(const BIGNUM* a) {
  // OpenSSL allocates this text, so it goes back through OPENSSL_free once it has been copied.
  char* text = BN_bn2hex(a);
  std::string out = text;
  OPENSSL_free(text);
  // OpenSSL prints whole bytes; drop a leading zero digit.
  const size_t digits = out[0] == '-' ? 1 : 0;
  // At most one digit can be surplus, as a byte prints as two: "-05" becomes "-5". The size test
  // keeps a lone "0" from turning into an empty string.
  if (out.size() > digits + 1 && out[digits] == '0') out.erase(digits, 1);
  return out;
}

// The caller's generator has a fixed seed and a sequence set by the C++ standard, so a failing
// operand comes back on the next run. Adding a draw here changes all operands after it.
std::vector<uint8_t> RandomBytes(std::mt19937_64& random, size_t length) {
  std::vector<uint8_t> bytes(length);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  // Leading zero bytes now and then, so normalisation is exercised.
  if (length > 2 && random() % 4 == 0) bytes[0] = 0;
  return bytes;
}

// Every length is paired with every other and itself, 121 pairs in all. Sizes just beside 4 and
// 128 bytes put carries and length changes near those boundaries.
constexpr size_t kLengths[] = {1, 3, 4, 5, 8, 16, 31, 64, 128, 129, 256};

TEST(BigNum, ArithmeticAgreesWithOpenSSL) {
  std::mt19937_64 random(7);
  Bn expected(BN_new());
  Bn remainder(BN_new());
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  for (size_t la : kLengths) {
    for (size_t lb : kLengths) {
      const auto a_bytes = RandomBytes(random, la);
      const auto b_bytes = RandomBytes(random, lb);
      Num a(a_bytes), b(b_bytes);
      Bn oa = ToOracle(a_bytes), ob = ToOracle(b_bytes);
      const std::string where = std::to_string(la) + "x" + std::to_string(lb);

      // The same result object takes product, sum, difference and shift in turn. A product of two
      // 256-byte operands has up to 512 bytes and the sum at most 257, so old high digits must not
      // survive.
      Num r;
      ASSERT_EQ(v3BigNumMultiply(&r.n, &a.n, &b.n), kV3BigNumOk);
      BN_mul(expected.get(), oa.get(), ob.get(), ctx.get());
      EXPECT_EQ(Hex(r.n), Hex(expected.get())) << "multiply " << where;

      ASSERT_EQ(v3BigNumAdd(&r.n, &a.n, &b.n), kV3BigNumOk);
      BN_add(expected.get(), oa.get(), ob.get());
      EXPECT_EQ(Hex(r.n), Hex(expected.get())) << "add " << where;

      ASSERT_EQ(v3BigNumSubtract(&r.n, &a.n, &b.n), kV3BigNumOk);
      // Whenever b is the larger operand the difference is negative, which tests the sign as well
      // as the digits.
      BN_sub(expected.get(), oa.get(), ob.get());
      EXPECT_EQ(Hex(r.n), Hex(expected.get())) << "subtract " << where;

      // A one-byte operand can well be zero, and BN_div refuses a zero divisor. What
      // v3BigNumDivide does then is checked in DegenerateDivideAndPowerMod.
      if (!BN_is_zero(ob.get())) {
        Num q, rem;
        ASSERT_EQ(v3BigNumDivide(&q.n, &rem.n, &a.n, &b.n), kV3BigNumOk);
        BN_div(expected.get(), remainder.get(), oa.get(), ob.get(), ctx.get());
        EXPECT_EQ(Hex(q.n), Hex(expected.get())) << "quotient " << where;
        EXPECT_EQ(Hex(rem.n), Hex(remainder.get())) << "remainder " << where;
      }
      const int shift = static_cast<int>(random() % 100);
      ASSERT_EQ(v3BigNumShiftLeft(&r.n, &a.n, shift), kV3BigNumOk);
      BN_lshift(expected.get(), oa.get(), shift);
      EXPECT_EQ(Hex(r.n), Hex(expected.get())) << "shift " << where;
    }
  }
}

TEST(BigNum, PowerModAgreesWithOpenSSL) {
  std::mt19937_64 random(11);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  Bn expected(BN_new());
  for (size_t modulus_length : {1, 4, 17, 64, 128}) {
    for (size_t exponent_length : {1, 3, 8}) {
      auto m_bytes = RandomBytes(random, modulus_length);
      // The last byte is the least significant, so this makes the modulus odd and thereby never
      // zero.
      m_bytes.back() |= 1;
      // Together with the bit above, a one-byte modulus is at least 3.
      if (m_bytes.size() == 1) m_bytes[0] |= 2;  // not one
      // The base may be larger than the modulus: it is not reduced first.
      const auto b_bytes = RandomBytes(random, modulus_length + 2);
      const auto e_bytes = RandomBytes(random, exponent_length);
      Num b(b_bytes), e(e_bytes), m(m_bytes), r;
      ASSERT_EQ(v3BigNumPowerMod(&r.n, &b.n, &e.n, &m.n), kV3BigNumOk);
      Bn ob = ToOracle(b_bytes), oe = ToOracle(e_bytes), om = ToOracle(m_bytes);
      BN_mod_exp(expected.get(), ob.get(), oe.get(), om.get(), ctx.get());
      // An exponent of zero must give 1 for a base other than zero. For 0 to the power 0
      // v3BigNumPowerMod returns 0 instead, as a row of the degenerate cases shows.
      if (BN_is_zero(oe.get())) BN_one(expected.get());
      EXPECT_EQ(Hex(r.n), Hex(expected.get())) << modulus_length << "/" << exponent_length;
    }
  }
}

// Passes the same object as result and first operand, which fails if a function overwrites digits
// it still has to read.
TEST(BigNum, ResultMayBeAnOperand) {
  // Expected values computed independently with Python's integers.
  const std::vector<uint8_t> a_bytes = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x11};
  const std::vector<uint8_t> b_bytes = {0x0f, 0xed, 0xcb, 0xa9};
  Num b(b_bytes);
  // Lambdas without captures convert to this plain function pointer, so calls with different
  // signatures fit one table.
  struct Case {
    const char* name;
    int (*apply)(v3BigNum* a, const v3BigNum* b);
    const char* expected;
  };
  // For the sum, only the low digits change: 0xBCDEF011 + 0x0FEDCBA9 = 0xCCCCBBBA. The two
  // division rows also show that either output may be null when the caller does not want it.
  const Case cases[] = {
      {"multiply", [](v3BigNum* a, const v3BigNum* x) { return v3BigNumMultiply(a, a, x); },
       "121FA00A3D70A3C60B646F639"},
      {"add", [](v3BigNum* a, const v3BigNum* x) { return v3BigNumAdd(a, a, x); },
       "123456789ACCCCBBBA"},
      {"subtract", [](v3BigNum* a, const v3BigNum* x) { return v3BigNumSubtract(a, a, x); },
       "123456789AACF12468"},
      {"quotient", [](v3BigNum* a, const v3BigNum* x) { return v3BigNumDivide(a, nullptr, a, x); },
       "12492492E49"},
      {"remainder", [](v3BigNum* a, const v3BigNum* x) { return v3BigNumDivide(nullptr, a, a, x); },
       "2467EE0"},
      {"copy", [](v3BigNum* a, const v3BigNum*) { return v3BigNumCopy(a, a); },
       "123456789ABCDEF011"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, because the call overwrites it.
    Num a(a_bytes);
    ASSERT_EQ(c.apply(&a.n, &b.n), kV3BigNumOk) << c.name;
    EXPECT_EQ(Hex(a.n), c.expected) << c.name;
  }
}

TEST(BigNum, DegenerateDivideAndPowerMod) {
  // `zero` is deliberately never set: the value-initialised state has to count as the number 0.
  Num zero, one, two, five, seven;
  v3BigNumSetSmall(&one.n, 1);
  v3BigNumSetSmall(&two.n, 2);
  v3BigNumSetSmall(&five.n, 5);
  v3BigNumSetSmall(&seven.n, 7);
  struct PowerCase {
    const char* name;
    const v3BigNum* b;
    const v3BigNum* e;
    const v3BigNum* m;
    const char* expected;
  };
  // A modulus of 0 or 1 yields 0 with a success status, not an error. The last two rows are
  // ordinary values, one with an even modulus: 5^7 = 78125 is odd, so it leaves 1, and 2^5 = 32 =
  // 4 * 7 + 4 leaves 4.
  const PowerCase powers[] = {
      {"e = 0", &five.n, &zero.n, &seven.n, "1"},
      {"b = 0", &zero.n, &five.n, &seven.n, "0"},
      {"b = 0, e = 0", &zero.n, &zero.n, &seven.n, "0"},
      {"m = 1", &five.n, &two.n, &one.n, "0"},
      {"m = 0", &five.n, &two.n, &zero.n, "0"},
      {"5^7 mod 2", &five.n, &seven.n, &two.n, "1"},
      {"2^5 mod 7", &two.n, &five.n, &seven.n, "4"},
  };
  for (const PowerCase& c : powers) {
    Num r;
    // 99 prints as "63", which no row expects, so a result left untouched cannot pass.
    v3BigNumSetSmall(&r.n, 99);
    ASSERT_EQ(v3BigNumPowerMod(&r.n, c.b, c.e, c.m), kV3BigNumOk) << c.name;
    EXPECT_EQ(Hex(r.n), c.expected) << c.name;
  }
  struct DivideCase {
    const char* name;
    const v3BigNum* a;
    const v3BigNum* b;
    const char* quotient;
    const char* remainder;
  };
  // Dividing by zero also succeeds and sets both outputs to 0. A caller that must tell this case
  // apart has to test the divisor itself.
  const DivideCase divisions[] = {
      {"by zero", &seven.n, &zero.n, "0", "0"},
      {"zero by five", &zero.n, &five.n, "0", "0"},
      {"smaller by larger", &five.n, &seven.n, "0", "5"},
      {"equal", &seven.n, &seven.n, "1", "0"},
  };
  for (const DivideCase& c : divisions) {
    Num q, r;
    v3BigNumSetSmall(&q.n, 99);
    v3BigNumSetSmall(&r.n, 99);
    ASSERT_EQ(v3BigNumDivide(&q.n, &r.n, c.a, c.b), kV3BigNumOk) << c.name;
    EXPECT_EQ(Hex(q.n), c.quotient) << c.name;
    EXPECT_EQ(Hex(r.n), c.remainder) << c.name;
  }
}

TEST(BigNum, BytesRoundTripKeepsLeadingZeros) {
  std::mt19937_64 random(3);
  for (size_t length : {1, 2, 3, 4, 5, 7, 8, 9, 63, 64, 127, 128}) {
    for (size_t zeros : {size_t{0}, size_t{1}, length / 2, length}) {
      std::vector<uint8_t> bytes = RandomBytes(random, length);
      for (size_t i = 0; i < zeros; ++i) bytes[i] = 0;
      // Makes the count of leading zero bytes exact. With length 8 and zeros 4, bytes 0 to 3 are
      // cleared and byte 4 becomes 1 if it was drawn as 0. With zeros equal to length the number
      // itself is 0.
      if (zeros < length && bytes[zeros] == 0) bytes[zeros] = 1;
      Num n(bytes);
      // The filler shows up if the leading zeros are not written.
      std::vector<uint8_t> back(length, 0xEE);
      ASSERT_EQ(v3BigNumToBytes(back.data(), &n.n, length * 8, length * 8), kV3BigNumOk);
      EXPECT_EQ(back, bytes) << length << " bytes, " << zeros << " leading zeros";
      // BN_num_bits returns an int; adding 0u makes the comparison unsigned on both sides.
      EXPECT_EQ(v3BigNumBitLength(&n.n), BN_num_bits(ToOracle(bytes).get()) + 0u);
    }
  }
}

TEST(BigNum, ByteConversionsRefuseBadForms) {
  const uint8_t bytes[4] = {0x01, 0x02, 0x03, 0x04};
  uint8_t out[8] = {};
  Num n;
  EXPECT_EQ(v3BigNumFromBytes(&n.n, bytes, 12), kV3BigNumFailed) << "bits not whole bytes";
  // The array has only 4 bytes, so the limit must be checked before anything is read.
  EXPECT_EQ(v3BigNumFromBytes(&n.n, bytes, kV3BigNumMaxBits + 8), kV3BigNumFailed);
  EXPECT_EQ(v3BigNumFromBytes(&n.n, nullptr, 32), kV3BigNumFailed);
  ASSERT_EQ(v3BigNumFromBytes(&n.n, bytes, 32), kV3BigNumOk);
  // 0x01020304 has three full bytes below a top byte of 1: 3 * 8 + 1 = 25 bits.
  EXPECT_EQ(v3BigNumBitLength(&n.n), 25u);
  // The third argument limits the bits of the value and the fourth sets the width of the output.
  // 25 bits exceed 24; in the next call 36 would be enough, but it is no multiple of 8.
  EXPECT_EQ(v3BigNumToBytes(out, &n.n, 24, 32), kV3BigNumFailed) << "more bits than allowed";
  EXPECT_EQ(v3BigNumToBytes(out, &n.n, 36, 40), kV3BigNumFailed) << "limit not whole bytes";
  // A wider output is filled from the right, so the value sits in the last 4 of the 8 bytes behind
  // zeros.
  ASSERT_EQ(v3BigNumToBytes(out, &n.n, 32, 64), kV3BigNumOk);
  const uint8_t expected[8] = {0, 0, 0, 0, 0x01, 0x02, 0x03, 0x04};
  EXPECT_EQ(std::vector<uint8_t>(out, out + 8), std::vector<uint8_t>(expected, expected + 8));
}

TEST(BigNum, SmallValuesBitsAndMagnitudes) {
  Num a, b, c;
  ASSERT_EQ(v3BigNumSetSmall(&a.n, -5), kV3BigNumOk);
  EXPECT_EQ(Hex(a.n), "-5");
  EXPECT_EQ(v3BigNumIsZero(&a.n), 0);
  ASSERT_EQ(v3BigNumSetSmall(&b.n, 5), kV3BigNumOk);
  // -5 and 5 compare equal because the sign plays no part here.
  EXPECT_EQ(v3BigNumCompareMagnitudes(&a.n, &b.n), 0);
  ASSERT_EQ(v3BigNumSetBit(&c.n, 100), kV3BigNumOk);
  // Bits count from 0, so setting bit 100 gives length 101 and the value 2^100, a 1 followed by 25
  // hexadecimal zeros.
  EXPECT_EQ(v3BigNumBitLength(&c.n), 101u);
  EXPECT_EQ(Hex(c.n), "10000000000000000000000000");
  EXPECT_EQ(v3BigNumCompareMagnitudes(&b.n, &c.n), -1);
  EXPECT_EQ(v3BigNumCompareMagnitudes(&c.n, &b.n), 1);
  ASSERT_EQ(v3BigNumHalve(&c.n), kV3BigNumOk);
  EXPECT_EQ(Hex(c.n), "8000000000000000000000000");
  ASSERT_EQ(v3BigNumCopy(&c.n, &b.n), kV3BigNumOk);
  EXPECT_EQ(Hex(c.n), "5");
  // The copy is much shorter than the old value, but c keeps its capacity. Digit 0 holds the 5,
  // and all digits above it must have been cleared rather than just left out of the length.
  for (uint32_t i = 1; i < c.n.capacity; ++i) EXPECT_EQ(c.n.digits[i], 0u) << "digit " << i;
  ASSERT_EQ(v3BigNumSetSmall(&c.n, 0), kV3BigNumOk);
  EXPECT_EQ(v3BigNumIsZero(&c.n), 1);
  EXPECT_EQ(v3BigNumBitLength(&c.n), 0u);
}

}  // namespace
