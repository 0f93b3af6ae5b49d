// SHA-1 as a hash kind: the portable block function, the choice of block
// function for this processor, and the three callbacks.
#include <bit>

#include "crypto/block_hash.h"
#include "crypto/sha1_blocks.h"

namespace tvxcrypto {

namespace {

inline uint32_t LoadBE32Word(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) |
         uint32_t{p[3]};
}

}  // namespace

// The message schedule is kept as a ring of sixteen words.
void SHA1BlocksPortable(uint32_t* chain, const uint8_t* data, size_t blocks) {
  uint32_t h0 = chain[0], h1 = chain[1], h2 = chain[2], h3 = chain[3], h4 = chain[4];
  for (; blocks != 0; --blocks, data += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = LoadBE32Word(data + 4 * i);
    uint32_t a = h0, b = h1, c = h2, d = h3, e = h4;
    for (int t = 0; t < 80; ++t) {
      uint32_t word;
      if (t < 16) {
        word = w[t];
      } else {
        word = std::rotl(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
        w[t & 15] = word;
      }
      uint32_t f;
      uint32_t k;
      if (t < 20) {
        f = d ^ (b & (c ^ d));
        k = 0x5a827999;
      } else if (t < 40) {
        f = b ^ c ^ d;
        k = 0x6ed9eba1;
      } else if (t < 60) {
        f = (b & c) | (d & (b | c));
        k = 0x8f1bbcdc;
      } else {
        f = b ^ c ^ d;
        k = 0xca62c1d6;
      }
      const uint32_t next = std::rotl(a, 5) + f + e + k + word;
      e = d;
      d = c;
      c = std::rotl(b, 30);
      b = a;
      a = next;
    }
    h0 += a;
    h1 += b;
    h2 += c;
    h3 += d;
    h4 += e;
  }
  chain[0] = h0;
  chain[1] = h1;
  chain[2] = h2;
  chain[3] = h3;
  chain[4] = h4;
}

}  // namespace tvxcrypto

namespace {

using tvxcrypto::BlockHashState;
using State = BlockHashState<5>;
static_assert(sizeof(State) == 92 && offsetof(State, chain) == 64 && offsetof(State, count_lo) == 84);

constexpr uint32_t kInitial[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};

// Decided once; every later hash uses the same block function.
tvxcrypto::BlockProc SHA1Blocks() {
  static const tvxcrypto::BlockProc chosen = tvxcrypto::SHA1AcceleratedAvailable()
                                                 ? tvxcrypto::SHA1BlocksAccelerated
                                                 : tvxcrypto::SHA1BlocksPortable;
  return chosen;
}

}  // namespace

int v3SHA1Begin(v3Hash* context) {
  if (context == nullptr) return kV3HashMissing;
  return tvxcrypto::BlockHashBegin<5>(context, kInitial);
}

int v3SHA1Update(v3Hash* context, const void* bytes, uint64_t length) {
  return tvxcrypto::BlockHashUpdate<5>(context, SHA1Blocks(), bytes, length);
}

int v3SHA1End(v3Digest* digest, v3Hash* context) {
  return tvxcrypto::BlockHashEnd<5>(digest, context, SHA1Blocks(), true);
}
