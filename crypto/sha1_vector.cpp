// SHA-1 blocks for x86 processors without the SHA instructions: the message
// schedule is made four words at a time in SSE registers, its constants
// already added, while the rounds run unrolled on ordinary registers. The
// schedule then costs a quarter of the instructions, and the processor
// overlaps it with the rounds, whose chain of additions sets the pace.
// The same code is built twice: for SSSE3, and for SSSE3 with the bit
// manipulation instructions (BMI1, BMI2), whose rotate into another
// register and and-not save an instruction in most rounds.
#include "crypto/sha1_blocks.h"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>

#include "crypto/sha1_rounds.h"

// Everything below is built for SSSE3 and inlined into the two entry
// points, the second of which adds the bit manipulation instructions.
#define TVX_VECTOR_TARGET __attribute__((target("ssse3")))
#define TVX_VECTOR_INLINE __attribute__((target("ssse3"), always_inline)) inline
#define TVX_VECTOR_BMI_TARGET __attribute__((target("ssse3,bmi,bmi2")))

namespace tvxcrypto {

namespace {

TVX_VECTOR_INLINE __m128i RotateLeft(__m128i x, int n) {
  return _mm_or_si128(_mm_slli_epi32(x, n), _mm_srli_epi32(x, 32 - n));
}

// Schedule words 4G .. 4G+3 plus their constant into wk. The last eight
// vectors are kept in the ring w.
template <int G>
TVX_VECTOR_INLINE void ScheduleGroup(__m128i (&w)[8], uint32_t* wk, const uint8_t* data,
                                     __m128i reverse) {
  __m128i x;
  if constexpr (G < 4) {
    // Big-endian words, as in the block.
    x = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * G)), reverse);
  } else if constexpr (G < 8) {
    // W[t] = rotl1(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16]). The top word's
    // W[t-3] is the bottom word of this very group: leave it out (a zero
    // shifted in), then xor in its rotated contribution once that word is
    // known.
    const __m128i w14 = _mm_alignr_epi8(w[(G - 3) & 7], w[(G - 4) & 7], 8);
    const __m128i w3 = _mm_srli_si128(w[(G - 1) & 7], 4);
    x = _mm_xor_si128(_mm_xor_si128(w[(G - 4) & 7], w14), _mm_xor_si128(w[(G - 2) & 7], w3));
    x = RotateLeft(x, 1);
    x = _mm_xor_si128(x, RotateLeft(_mm_slli_si128(x, 12), 1));
  } else {
    // From word 32 on the same recurrence unrolled once more gives
    // W[t] = rotl2(W[t-6] ^ W[t-16] ^ W[t-28] ^ W[t-32]), which reaches no
    // word of its own group, so all four lanes are ready at once.
    const __m128i w6 = _mm_alignr_epi8(w[(G - 1) & 7], w[(G - 2) & 7], 8);
    x = _mm_xor_si128(_mm_xor_si128(w6, w[(G - 4) & 7]),
                      _mm_xor_si128(w[(G - 7) & 7], w[(G - 8) & 7]));
    x = RotateLeft(x, 2);
  }
  w[G & 7] = x;
  const __m128i k = _mm_set1_epi32(static_cast<int>(sha1::kRoundConstant[G / 5]));
  _mm_store_si128(reinterpret_cast<__m128i*>(wk + 4 * G), _mm_add_epi32(x, k));
}

// The whole schedule of one block.
template <int... G>
TVX_VECTOR_INLINE void Schedule(std::integer_sequence<int, G...>, uint32_t* wk, const uint8_t* data,
                                __m128i reverse) {
  __m128i w[8];
  (ScheduleGroup<G>(w, wk, data, reverse), ...);
}

// Rounds 4G .. 4G+3 of this block, and before them (when there is a next
// block) group G of the next block's schedule: the vector work then sits
// among the rounds, where the processor runs it in their shadow.
template <bool kAndNot, bool kAhead, int G>
TVX_VECTOR_INLINE void FourRounds(uint32_t (&v)[5], const uint32_t* wk, __m128i (&w)[8],
                                  uint32_t* wk_next, const uint8_t* next, __m128i reverse) {
  if constexpr (kAhead) ScheduleGroup<G>(w, wk_next, next, reverse);
  sha1::Round<4 * G, kAndNot>(v, wk[4 * G]);
  sha1::Round<4 * G + 1, kAndNot>(v, wk[4 * G + 1]);
  sha1::Round<4 * G + 2, kAndNot>(v, wk[4 * G + 2]);
  sha1::Round<4 * G + 3, kAndNot>(v, wk[4 * G + 3]);
}

template <bool kAndNot, bool kAhead, int... G>
TVX_VECTOR_INLINE void BlockRounds(std::integer_sequence<int, G...>, sha1::Chain& h,
                                   const uint32_t* wk, uint32_t* wk_next, const uint8_t* next,
                                   __m128i reverse) {
  uint32_t v[5] = {h.h[0], h.h[1], h.h[2], h.h[3], h.h[4]};
  __m128i w[8];
  (FourRounds<kAndNot, kAhead, G>(v, wk, w, wk_next, next, reverse), ...);
  h.Add(v);
}

template <bool kAndNot>
TVX_VECTOR_INLINE void VectorBlocks(uint32_t* chain, const uint8_t* data, size_t blocks) {
  if (blocks == 0) return;
  // Reverses the bytes of each word.
  const __m128i reverse = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  constexpr auto kGroups = std::make_integer_sequence<int, sha1::kRounds / 4>{};
  // Two schedules in turn: the rounds read one while the next block's is
  // written into the other.
  alignas(16) uint32_t wk[2][sha1::kRounds];
  Schedule(kGroups, wk[0], data, reverse);
  sha1::Chain h;
  h.Load(chain);
  size_t current = 0;
  for (; blocks > 1; --blocks, data += 64, current ^= 1) {
    // Left to itself the compiler would take each word out of its vector
    // register with a shuffle; read from memory, it is an operand of the
    // round's addition instead.
    asm("" : : "r"(wk) : "memory");
    BlockRounds<kAndNot, true>(kGroups, h, wk[current], wk[current ^ 1], data + 64, reverse);
  }
  asm("" : : "r"(wk) : "memory");
  BlockRounds<kAndNot, false>(kGroups, h, wk[current], nullptr, nullptr, reverse);
  h.Store(chain);
}

struct Features {
  bool ssse3;
  bool bmi1;
  bool bmi2;
};

Features Processor() {
  Features f{};
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return f;
  f.ssse3 = (c & bit_SSSE3) != 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return f;
  f.bmi1 = (b & bit_BMI) != 0;
  f.bmi2 = (b & bit_BMI2) != 0;
  return f;
}

}  // namespace

bool SHA1VectorAvailable() { return Processor().ssse3; }

bool SHA1VectorBMIAvailable() {
  const Features f = Processor();
  return f.ssse3 && f.bmi1 && f.bmi2;
}

TVX_VECTOR_TARGET void SHA1BlocksVector(uint32_t* chain, const uint8_t* data, size_t blocks) {
  VectorBlocks<false>(chain, data, blocks);
}

TVX_VECTOR_BMI_TARGET void SHA1BlocksVectorBMI(uint32_t* chain, const uint8_t* data,
                                               size_t blocks) {
  VectorBlocks<true>(chain, data, blocks);
}

}  // namespace tvxcrypto

#else

namespace tvxcrypto {

bool SHA1VectorAvailable() { return false; }
bool SHA1VectorBMIAvailable() { return false; }

void SHA1BlocksVector(uint32_t* chain, const uint8_t* data, size_t blocks) {
  SHA1BlocksPortable(chain, data, blocks);
}

void SHA1BlocksVectorBMI(uint32_t* chain, const uint8_t* data, size_t blocks) {
  SHA1BlocksPortable(chain, data, blocks);
}

}  // namespace tvxcrypto

#endif
