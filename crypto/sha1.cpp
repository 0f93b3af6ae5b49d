// SHA-1 as a hash kind: the portable block function, the choice of block
// function for this processor, and the three callbacks.
#include "crypto/block_hash.h"
#include "crypto/sha1_blocks.h"
#include "crypto/sha1_rounds.h"

namespace tvxcrypto {

namespace {

inline uint32_t LoadBE32Word(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) |
         uint32_t{p[3]};
}

// The message schedule as a ring of sixteen words, each extended just
// before its round needs it.
struct RingSchedule {
  uint32_t w[16];

  template <int T>
  [[gnu::always_inline]] uint32_t Next() {
    if constexpr (T >= 16) {
      w[T & 15] = std::rotl(w[(T + 13) & 15] ^ w[(T + 8) & 15] ^ w[(T + 2) & 15] ^ w[T & 15], 1);
    }
    return w[T & 15] + sha1::kK<T>;
  }
};

}  // namespace

void SHA1BlocksPortable(uint32_t* chain, const uint8_t* data, size_t blocks) {
  sha1::Chain h;
  h.Load(chain);
  for (; blocks != 0; --blocks, data += 64) {
    RingSchedule schedule;
    for (int i = 0; i < 16; ++i) schedule.w[i] = LoadBE32Word(data + 4 * i);
    uint32_t v[5] = {h.h[0], h.h[1], h.h[2], h.h[3], h.h[4]};
    sha1::AllRounds(v, schedule);
    h.Add(v);
  }
  h.Store(chain);
}

BlockProc SHA1Blocks() {
  static const BlockProc chosen = SHA1AcceleratedAvailable() ? SHA1BlocksAccelerated
                                  : SHA1VectorBMIAvailable() ? SHA1BlocksVectorBMI
                                  : SHA1VectorAvailable()    ? SHA1BlocksVector
                                                             : SHA1BlocksPortable;
  return chosen;
}

}  // namespace tvxcrypto

namespace {

using tvxcrypto::BlockHashState;
using State = BlockHashState<5>;
static_assert(sizeof(State) == 92 && offsetof(State, chain) == 64 && offsetof(State, count_lo) == 84);

constexpr uint32_t kInitial[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};

}  // namespace

int v3SHA1Begin(v3Hash* context) {
  if (context == nullptr) return kV3HashMissing;
  return tvxcrypto::BlockHashBegin<5>(context, kInitial);
}

int v3SHA1Update(v3Hash* context, const void* bytes, uint64_t length) {
  return tvxcrypto::BlockHashUpdate<5>(context, tvxcrypto::SHA1Blocks(), bytes, length);
}

int v3SHA1End(v3Digest* digest, v3Hash* context) {
  return tvxcrypto::BlockHashEnd<5>(digest, context, tvxcrypto::SHA1Blocks(), true);
}
