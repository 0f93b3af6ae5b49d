// v3BigNum: a small signed-magnitude integer with just the arithmetic that
// checking an RSA signature needs (byte conversion, add, subtract, schoolbook
// multiply, shift-and-subtract divide, modular power). Simplicity over
// speed: one signature is opened per core download.
#ifndef TVX_CRYPTO_BIGNUM_H
#define TVX_CRYPTO_BIGNUM_H

#include <cstdint>

// A zeroed record is the number 0 with no digit array. Digits are 32-bit,
// least significant first; digits between `used` and `capacity` stay zero.
struct v3BigNum {
  uint32_t* digits;
  uint32_t capacity;  // digits allocated
  int32_t used;       // significant digits; 0 for zero
  uint32_t sign;      // 0 non-negative, 1 negative
};

enum : int {
  kV3BigNumOk = 0,
  kV3BigNumFailed = -1,  // missing argument, refused form, limit or allocation
};

constexpr uint32_t kV3BigNumMaxDigits = 0x3FFFFFE;
constexpr uint64_t kV3BigNumMaxBits = 0x7FFFFFC0;  // for the byte conversions

// Every operation takes its result first; the result may be an operand.
int v3BigNumInit(v3BigNum* r);
void v3BigNumFree(v3BigNum* r);

// A number owned by a scope: its digits are released when the scope ends,
// however it ends.
struct v3BigNumOwner {
  v3BigNum n{};
  v3BigNumOwner() = default;
  ~v3BigNumOwner() { v3BigNumFree(&n); }
  v3BigNumOwner(const v3BigNumOwner&) = delete;
  v3BigNumOwner& operator=(const v3BigNumOwner&) = delete;
};
int v3BigNumCopy(v3BigNum* r, const v3BigNum* a);
int v3BigNumSetSmall(v3BigNum* r, int32_t value);
int v3BigNumIsZero(const v3BigNum* a);
uint64_t v3BigNumBitLength(const v3BigNum* a);
// -1, 0 or 1 as |a| is below, equal to or above |b|.
int v3BigNumCompareMagnitudes(const v3BigNum* a, const v3BigNum* b);

// nbits must be a multiple of 8; reads nbits/8 bytes, most significant first.
int v3BigNumFromBytes(v3BigNum* r, const void* bytes, uint64_t nbits);
// maxbits and outbits must be multiples of 8; fails when a has more than
// maxbits bits. Writes max(outbits/8, bytes of a) bytes, most significant
// first, zero-padded on the left: with maxbits <= outbits exactly outbits/8.
int v3BigNumToBytes(void* bytes, const v3BigNum* a, uint64_t maxbits, uint64_t outbits);

int v3BigNumAdd(v3BigNum* r, const v3BigNum* a, const v3BigNum* b);
int v3BigNumSubtract(v3BigNum* r, const v3BigNum* a, const v3BigNum* b);
int v3BigNumMultiply(v3BigNum* r, const v3BigNum* a, const v3BigNum* b);
// Quotient and remainder, truncated toward zero (the remainder takes the
// dividend's sign); either output may be null. Dividing by zero, or zero,
// gives 0 and 0.
int v3BigNumDivide(v3BigNum* q, v3BigNum* r, const v3BigNum* a, const v3BigNum* b);
int v3BigNumShiftLeft(v3BigNum* r, const v3BigNum* a, uint64_t n);
int v3BigNumHalve(v3BigNum* a);
int v3BigNumSetBit(v3BigNum* a, uint64_t bit);
// r = b^e mod m; 0 when b is zero or m is zero or one, else 1 when e is zero.
int v3BigNumPowerMod(v3BigNum* r, const v3BigNum* b, const v3BigNum* e, const v3BigNum* m);

#endif  // TVX_CRYPTO_BIGNUM_H
