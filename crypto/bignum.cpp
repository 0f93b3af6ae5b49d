// The v3BigNum arithmetic. Every operation that could overwrite an operand
// builds its result in a fresh number first and then moves it into place,
// so a result may always be one of its own operands.
#include "crypto/bignum.h"

#include <bit>
#include <cstring>
#include <utility>

#include "lib/v3.h"

namespace {

// Signed integers of variable length, held as a magnitude in 32-bit digits, least significant
// first, with a separate sign that is 1 for negative. Two rules tie the functions together: the
// top used digit is not zero, and the digits from used up to capacity are zero. Normalize restores
// the first after each calculation and gives zero the sign 0; Reserve, SetZero and v3BigNumCopy
// uphold the second. Results are usually built in a temporary and handed over by Adopt. Division
// rests on shifting, comparing and subtracting, and modular powers rest on multiplication and
// division.
uint32_t Used(const v3BigNum* a) { return a->used > 0 ? static_cast<uint32_t>(a->used) : 0; }

// Grows the digit array to exactly `digits` digits; the new digits are zero.
bool Reserve(v3BigNum* r, uint64_t digits) {
  // Bounds the size of every number, and keeps the byte count and the casts to 32 bits below in
  // range.
  if (digits > kV3BigNumMaxDigits) return false;
  if (digits <= r->capacity) return true;
  void* grown = v3MemRealloc(r->digits, digits * sizeof(uint32_t), kV3MemOrdinary);
  if (grown == nullptr) return false;
  r->digits = static_cast<uint32_t*>(grown);
  std::memset(r->digits + r->capacity, 0, (digits - r->capacity) * sizeof(uint32_t));
  r->capacity = static_cast<uint32_t>(digits);
  return true;
}

// Compare and v3BigNumBitLength look at the digit count first, so they give wrong answers for a
// number with leading zero digits.
void Normalize(v3BigNum* r) {
  uint32_t used = Used(r);
  while (used > 0 && r->digits[used - 1] == 0) --used;
  r->used = static_cast<int32_t>(used);
  if (used == 0) r->sign = 0;
}

// Keeps the allocation but clears all of it, because v3BigNumSetBit later ORs into digits it
// expects to be zero.
void SetZero(v3BigNum* r) {
  if (r->digits != nullptr) std::memset(r->digits, 0, r->capacity * sizeof(uint32_t));
  r->used = 0;
  r->sign = 0;
}

// Releases r's old digits and hands it the number held by t.
void Adopt(v3BigNum* r, v3BigNum* t) {
  // r may be an operand of the calculation that produced t, so its digits must not be read after
  // this.
  v3BigNumFree(r);
  *r = *t;
  *t = v3BigNum{};
}

// Compares magnitudes and ignores signs. The longer number is the larger, which holds just for
// normalized operands.
int Compare(const v3BigNum* a, const v3BigNum* b) {
  const uint32_t ua = Used(a);
  const uint32_t ub = Used(b);
  if (ua != ub) return ua < ub ? -1 : 1;
  for (uint32_t i = ua; i-- > 0;) {
    if (a->digits[i] != b->digits[i]) return a->digits[i] < b->digits[i] ? -1 : 1;
  }
  return 0;
}

// t = |a| + |b|; t is a fresh number.
bool AddMagnitudes(v3BigNum* t, const v3BigNum* a, const v3BigNum* b) {
  // Swaps the local pointers so that a is the longer one and a single loop covers both.
  if (Used(a) < Used(b)) std::swap(a, b);
  const uint32_t ua = Used(a);
  const uint32_t ub = Used(b);
  // One digit more for the last carry: 0xffffffff + 1 gives the digits {0, 1}.
  if (!Reserve(t, uint64_t{ua} + 1)) return false;
  uint64_t carry = 0;
  for (uint32_t i = 0; i < ua; ++i) {
    carry += uint64_t{a->digits[i]} + (i < ub ? b->digits[i] : 0);
    t->digits[i] = static_cast<uint32_t>(carry);
    carry >>= 32;
  }
  t->digits[ua] = static_cast<uint32_t>(carry);
  t->used = static_cast<int32_t>(ua + 1);
  Normalize(t);
  return true;
}

// r = |r| - |s| in place, for |r| >= |s|.
void SubtractInPlace(v3BigNum* r, const v3BigNum* s) {
  const uint32_t ur = Used(r);
  const uint32_t us = Used(s);
  uint32_t borrow = 0;
  for (uint32_t i = 0; i < ur; ++i) {
    // Can reach 2^32, so it needs 64 bits. For {0, 1} minus {1}, the first digit borrows and
    // becomes 0xffffffff, the second drops to 0, and Normalize leaves one digit.
    const uint64_t take = uint64_t{i < us ? s->digits[i] : 0} + borrow;
    borrow = r->digits[i] < take ? 1 : 0;
    r->digits[i] = static_cast<uint32_t>(r->digits[i] - take);
    // Past the end of s with no borrow left, the remaining digits cannot change.
    if (i >= us && borrow == 0) break;
  }
  Normalize(r);
}

// r = a + (-1)^b_negative * |b|, signs handled by comparing magnitudes.
int AddSigned(v3BigNum* r, const v3BigNum* a, const v3BigNum* b, uint32_t b_sign) {
  if (r == nullptr || a == nullptr || b == nullptr) return kV3BigNumFailed;
  v3BigNumOwner t;
  if (a->sign == b_sign) {
    if (!AddMagnitudes(&t.n, a, b)) return kV3BigNumFailed;
    t.n.sign = a->sign;
  } else {
    const bool a_larger = Compare(a, b) >= 0;
    const v3BigNum* big = a_larger ? a : b;
    const v3BigNum* small = a_larger ? b : a;
    if (v3BigNumCopy(&t.n, big) != kV3BigNumOk) return kV3BigNumFailed;
    SubtractInPlace(&t.n, small);
    t.n.sign = a_larger ? a->sign : b_sign;
  }
  // The sign was set after the subtraction had normalized, so equal magnitudes such as -5 + 5
  // would otherwise leave a zero marked negative.
  Normalize(&t.n);
  Adopt(r, &t.n);
  return kV3BigNumOk;
}

bool TestBit(const v3BigNum* a, uint64_t bit) {
  const uint64_t digit = bit / 32;
  return digit < Used(a) && ((a->digits[digit] >> (bit % 32)) & 1) != 0;
}

// x = x * y mod m.
bool MultiplyMod(v3BigNum* x, const v3BigNum* y, const v3BigNum* m) {
  return v3BigNumMultiply(x, x, y) == kV3BigNumOk &&
         v3BigNumDivide(nullptr, x, x, m) == kV3BigNumOk;
}

}  // namespace

// Overwrites the fields without releasing any digits, so it is for a number that holds none;
// v3BigNumFree is the way to empty one in use.
int v3BigNumInit(v3BigNum* r) {
  if (r == nullptr) return kV3BigNumFailed;
  *r = v3BigNum{};
  return kV3BigNumOk;
}

void v3BigNumFree(v3BigNum* r) {
  if (r == nullptr) return;
  v3MemFree(r->digits);
  *r = v3BigNum{};
}

int v3BigNumCopy(v3BigNum* r, const v3BigNum* a) {
  if (r == nullptr || a == nullptr) return kV3BigNumFailed;
  if (r == a) return kV3BigNumOk;
  const uint32_t ua = Used(a);
  if (!Reserve(r, ua)) return kV3BigNumFailed;
  if (ua != 0) std::memcpy(r->digits, a->digits, ua * sizeof(uint32_t));
  // r may have held a longer number, whose upper digits must not survive above used.
  if (r->capacity > ua) std::memset(r->digits + ua, 0, (r->capacity - ua) * sizeof(uint32_t));
  r->used = static_cast<int32_t>(ua);
  r->sign = ua == 0 ? 0 : a->sign;
  return kV3BigNumOk;
}

int v3BigNumSetSmall(v3BigNum* r, int32_t value) {
  if (r == nullptr || !Reserve(r, 1)) return kV3BigNumFailed;
  SetZero(r);
  // Negating in unsigned arithmetic also covers the smallest value: -2147483648 gives the
  // magnitude 2147483648, which int32_t cannot hold.
  const uint32_t magnitude =
      value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  r->digits[0] = magnitude;
  r->used = magnitude != 0 ? 1 : 0;
  r->sign = value < 0 ? 1 : 0;
  return kV3BigNumOk;
}

int v3BigNumIsZero(const v3BigNum* a) { return a == nullptr || Used(a) == 0 ? 1 : 0; }

// Depends on a non-zero top digit. The digits {0, 1} give 32 + 1 = 33 bits.
uint64_t v3BigNumBitLength(const v3BigNum* a) {
  if (a == nullptr || Used(a) == 0) return 0;
  const uint32_t top = a->digits[Used(a) - 1];
  return 32 * uint64_t{Used(a) - 1} + static_cast<uint64_t>(32 - std::countl_zero(top));
}

int v3BigNumCompareMagnitudes(const v3BigNum* a, const v3BigNum* b) {
  const v3BigNum zero{};
  return Compare(a != nullptr ? a : &zero, b != nullptr ? b : &zero);
}

// Reads a big-endian, unsigned byte string whose length must be whole bytes. For 40 bits there are
// two digits: the first byte fills the upper one and the next four the lower one. Leading zero
// bytes are accepted and normalized away.
int v3BigNumFromBytes(v3BigNum* r, const void* bytes, uint64_t nbits) {
  if (r == nullptr || (bytes == nullptr && nbits != 0)) return kV3BigNumFailed;
  if (nbits % 8 != 0 || nbits > kV3BigNumMaxBits) return kV3BigNumFailed;
  v3BigNumOwner t;
  const uint64_t digits = (nbits + 31) / 32;
  if (!Reserve(&t.n, digits)) return kV3BigNumFailed;
  const auto* p = static_cast<const uint8_t*>(bytes);
  uint64_t index = digits;
  if (const uint64_t top_bytes = (nbits % 32) / 8; top_bytes != 0) {
    uint32_t top = 0;
    for (uint64_t i = 0; i < top_bytes; ++i) top = (top << 8) | *p++;
    t.n.digits[--index] = top;
  }
  while (index > 0) {
    v3LoadBE32(&t.n.digits[--index], p);
    p += 4;
  }
  t.n.used = static_cast<int32_t>(digits);
  Normalize(&t.n);
  Adopt(r, &t.n);
  return kV3BigNumOk;
}

// Writes the magnitude big-endian; the sign is lost. maxbits limits the value, while outbits is
// the width to pad to with leading zeros. A value wider than outbits is written in full, so the
// buffer needs room for the larger of the two limits. A 17-bit value with outbits 32 becomes one
// zero byte and three value bytes.
int v3BigNumToBytes(void* bytes, const v3BigNum* a, uint64_t maxbits, uint64_t outbits) {
  if (bytes == nullptr || a == nullptr) return kV3BigNumFailed;
  if (maxbits % 8 != 0 || outbits % 8 != 0 || outbits > kV3BigNumMaxBits) return kV3BigNumFailed;
  const uint64_t bits = v3BigNumBitLength(a);
  if (bits > maxbits) return kV3BigNumFailed;
  const uint64_t value_bytes = (bits + 7) / 8;
  const uint64_t total = outbits / 8 > value_bytes ? outbits / 8 : value_bytes;
  auto* p = static_cast<uint8_t*>(bytes);
  std::memset(p, 0, total - value_bytes);
  p += total - value_bytes;
  uint32_t index = Used(a);
  if (bits % 32 != 0) {
    const uint32_t top = a->digits[--index];
    for (uint64_t i = ((bits % 32) + 7) / 8; i-- > 0;) *p++ = static_cast<uint8_t>(top >> (8 * i));
  }
  while (index > 0) {
    v3StoreBE32(p, &a->digits[--index]);
    p += 4;
  }
  return kV3BigNumOk;
}

int v3BigNumAdd(v3BigNum* r, const v3BigNum* a, const v3BigNum* b) {
  if (b == nullptr) return kV3BigNumFailed;
  return AddSigned(r, a, b, b->sign);
}

int v3BigNumSubtract(v3BigNum* r, const v3BigNum* a, const v3BigNum* b) {
  if (b == nullptr) return kV3BigNumFailed;
  // Flips the sign of b for AddSigned without changing b itself; a zero keeps sign 0.
  return AddSigned(r, a, b, Used(b) == 0 ? 0 : b->sign ^ 1);
}

int v3BigNumMultiply(v3BigNum* r, const v3BigNum* a, const v3BigNum* b) {
  if (r == nullptr || a == nullptr || b == nullptr) return kV3BigNumFailed;
  const uint32_t ua = Used(a);
  const uint32_t ub = Used(b);
  if (ua == 0 || ub == 0) {
    SetZero(r);
    return kV3BigNumOk;
  }
  v3BigNumOwner t;
  if (!Reserve(&t.n, uint64_t{ua} + ub)) return kV3BigNumFailed;
  for (uint32_t i = 0; i < ua; ++i) {
    const uint64_t ai = a->digits[i];
    uint64_t carry = 0;
    for (uint32_t j = 0; j < ub; ++j) {
      // Cannot overflow: the largest product plus the largest old digit and carry is exactly 2^64
      // - 1.
      carry += ai * b->digits[j] + t.n.digits[i + j];
      t.n.digits[i + j] = static_cast<uint32_t>(carry);
      carry >>= 32;
    }
    // A plain store is enough, since earlier rows reached no further than the digit below.
    t.n.digits[i + ub] = static_cast<uint32_t>(carry);
  }
  t.n.used = static_cast<int32_t>(ua + ub);
  t.n.sign = a->sign ^ b->sign;
  Normalize(&t.n);
  Adopt(r, &t.n);
  return kV3BigNumOk;
}

// Binary long division: b is shifted up to the length of a, then subtracted wherever it fits while
// it is halved back down. For 100 / 7 the shift is 4, and the trial values 112, 56, 28, 14 and 7
// give the quotient 8 + 4 + 2 = 14 and the remainder 2. Either output may be null. A zero divisor
// sets both outputs to zero and returns kV3BigNumOk.
int v3BigNumDivide(v3BigNum* q, v3BigNum* r, const v3BigNum* a, const v3BigNum* b) {
  if (a == nullptr || b == nullptr) return kV3BigNumFailed;
  if (Used(a) == 0 || Used(b) == 0) {
    if (q != nullptr) SetZero(q);
    if (r != nullptr) SetZero(r);
    return kV3BigNumOk;
  }
  v3BigNumOwner quotient;
  v3BigNumOwner remainder;
  if (v3BigNumCopy(&remainder.n, a) != kV3BigNumOk) return kV3BigNumFailed;
  remainder.n.sign = 0;
  if (Compare(a, b) >= 0) {
    const uint64_t shift = v3BigNumBitLength(a) - v3BigNumBitLength(b);
    v3BigNumOwner s;
    if (v3BigNumShiftLeft(&s.n, b, shift) != kV3BigNumOk) return kV3BigNumFailed;
    s.n.sign = 0;
    if (!Reserve(&quotient.n, shift / 32 + 1)) return kV3BigNumFailed;
    for (uint64_t bit = shift + 1; bit-- > 0;) {
      if (Compare(&remainder.n, &s.n) >= 0) {
        v3BigNumSetBit(&quotient.n, bit);  // cannot fail: the room is reserved
        SubtractInPlace(&remainder.n, &s.n);
      }
      // Exact for each value still to be compared, because s is b shifted left by bit; a one bit
      // can drop out just after the last round.
      v3BigNumHalve(&s.n);
    }
  }
  // Rounds toward zero, with the remainder taking the sign of a: -7 / 2 gives -3 and -1. Both
  // signs are read before Adopt, since q or r may be a or b.
  quotient.n.sign = a->sign ^ b->sign;
  remainder.n.sign = a->sign;
  Normalize(&quotient.n);
  Normalize(&remainder.n);
  if (q != nullptr) Adopt(q, &quotient.n);
  if (r != nullptr) Adopt(r, &remainder.n);
  return kV3BigNumOk;
}

int v3BigNumShiftLeft(v3BigNum* r, const v3BigNum* a, uint64_t n) {
  if (r == nullptr || a == nullptr) return kV3BigNumFailed;
  const uint32_t ua = Used(a);
  if (ua == 0) {
    SetZero(r);
    return kV3BigNumOk;
  }
  const uint64_t digit_shift = n / 32;
  const uint32_t bit_shift = static_cast<uint32_t>(n % 32);
  const uint64_t digits = uint64_t{ua} + digit_shift + 1;
  v3BigNumOwner t;
  if (digit_shift > kV3BigNumMaxDigits || !Reserve(&t.n, digits)) return kV3BigNumFailed;
  uint32_t carry = 0;
  for (uint32_t i = 0; i < ua; ++i) {
    const uint32_t d = a->digits[i];
    // A whole-digit shift is handled apart because shifting a 32-bit value by 32 is undefined.
    // Shifting 0x80000001 by 33 gives the digits {0, 2, 1}.
    t.n.digits[digit_shift + i] = bit_shift == 0 ? d : (d << bit_shift) | carry;
    carry = bit_shift == 0 ? 0 : d >> (32 - bit_shift);
  }
  t.n.digits[digit_shift + ua] = carry;
  t.n.used = static_cast<int32_t>(digits);
  t.n.sign = a->sign;
  Normalize(&t.n);
  Adopt(r, &t.n);
  return kV3BigNumOk;
}

int v3BigNumHalve(v3BigNum* a) {
  if (a == nullptr) return kV3BigNumFailed;
  const uint32_t ua = Used(a);
  for (uint32_t i = 0; i < ua; ++i) {
    // Going upward, the next digit is still unshifted when its low bit is taken from it.
    const uint32_t high = i + 1 < ua ? a->digits[i + 1] << 31 : 0;
    a->digits[i] = (a->digits[i] >> 1) | high;
  }
  Normalize(a);
  return kV3BigNumOk;
}

int v3BigNumSetBit(v3BigNum* a, uint64_t bit) {
  if (a == nullptr) return kV3BigNumFailed;
  const uint64_t digit = bit / 32;
  if (!Reserve(a, digit + 1)) return kV3BigNumFailed;
  // Relies on the digits above used being zero, as the bit may lie several digits beyond the
  // current top.
  a->digits[digit] |= uint32_t{1} << (bit % 32);
  if (Used(a) < digit + 1) a->used = static_cast<int32_t>(digit + 1);
  return kV3BigNumOk;
}

int v3BigNumPowerMod(v3BigNum* r, const v3BigNum* b, const v3BigNum* e, const v3BigNum* m) {
  if (r == nullptr || b == nullptr || e == nullptr || m == nullptr) return kV3BigNumFailed;
  const bool m_is_one = Used(m) == 1 && m->digits[0] == 1;
  // Checked before the exponent, so a zero base gives 0 even for exponent 0, and modulus 1 gives 0
  // instead of 1.
  if (Used(b) == 0 || Used(m) == 0 || m_is_one) {
    SetZero(r);
    return kV3BigNumOk;
  }
  if (Used(e) == 0) return v3BigNumSetSmall(r, 1);
  // Right to left: x collects the powers y = b^(2^i) for the one bits of e.
  v3BigNumOwner x;
  v3BigNumOwner y;
  if (v3BigNumSetSmall(&x.n, 1) != kV3BigNumOk || v3BigNumCopy(&y.n, b) != kV3BigNumOk) {
    return kV3BigNumFailed;
  }
  const uint64_t bits = v3BigNumBitLength(e);
  for (uint64_t i = 0; i < bits; ++i) {
    // For 3^5 mod 7, bit 0 makes x 3, the squarings take y through 2 to 4, and bit 2 makes x 12
    // mod 7 = 5.
    if (TestBit(e, i) && !MultiplyMod(&x.n, &y.n, m)) return kV3BigNumFailed;
    // The square after the top bit would never be used.
    if (i + 1 < bits && !MultiplyMod(&y.n, &y.n, m)) return kV3BigNumFailed;
  }
  // r is written last, so it may be the same number as b, e or m.
  Adopt(r, &x.n);
  return kV3BigNumOk;
}
