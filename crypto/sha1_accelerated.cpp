// SHA-1 blocks on the x86 SHA instructions. They run the same compression
// several times faster than the portable code; the processor is asked once
// whether it has them, and other processors keep the portable function.
#include "crypto/sha1_blocks.h"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>

#include <utility>

#define TVX_SHA_TARGET __attribute__((target("sha,ssse3,sse4.1")))

namespace tvxcrypto {

namespace {

// Four rounds G*4 .. G*4+3. The schedule keeps the last four message
// vectors in a ring; `prev` is the ABCD value from before the previous
// group, from which the next E is derived.
template <int G>
TVX_SHA_TARGET inline void FourRounds(__m128i& abcd, __m128i& prev, __m128i& e0,
                                      __m128i (&m)[4]) {
  if constexpr (G >= 4) {
    m[G & 3] = _mm_sha1msg2_epu32(
        _mm_xor_si128(_mm_sha1msg1_epu32(m[G & 3], m[(G + 1) & 3]), m[(G + 2) & 3]),
        m[(G + 3) & 3]);
  }
  __m128i e;
  if constexpr (G == 0) {
    e = _mm_add_epi32(e0, m[0]);
  } else {
    e = _mm_sha1nexte_epu32(prev, m[G & 3]);
  }
  prev = abcd;
  abcd = _mm_sha1rnds4_epu32(abcd, e, G / 5);
}

template <int... G>
TVX_SHA_TARGET inline void EightyRounds(std::integer_sequence<int, G...>, __m128i& abcd,
                                        __m128i& prev, __m128i& e0, __m128i (&m)[4]) {
  (FourRounds<G>(abcd, prev, e0, m), ...);
}

}  // namespace

bool SHA1AcceleratedAvailable() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  const bool ssse3 = (c & bit_SSSE3) != 0;
  const bool sse41 = (c & bit_SSE4_1) != 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  const bool sha = (b & bit_SHA) != 0;
  return ssse3 && sse41 && sha;
}

TVX_SHA_TARGET void SHA1BlocksAccelerated(uint32_t* chain, const uint8_t* data, size_t blocks) {
  // Reverses the sixteen bytes: big-endian words, the first in the top lane.
  const __m128i reverse = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chain)), 0x1B);
  __m128i e0 = _mm_set_epi32(static_cast<int>(chain[4]), 0, 0, 0);
  for (; blocks != 0; --blocks, data += 64) {
    const __m128i abcd_saved = abcd;
    const __m128i e_saved = e0;
    __m128i m[4];
    for (int i = 0; i < 4; ++i) {
      m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)),
                              reverse);
    }
    __m128i prev = abcd;
    EightyRounds(std::make_integer_sequence<int, 20>{}, abcd, prev, e0, m);
    e0 = _mm_sha1nexte_epu32(prev, e_saved);
    abcd = _mm_add_epi32(abcd, abcd_saved);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(chain), _mm_shuffle_epi32(abcd, 0x1B));
  chain[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

}  // namespace tvxcrypto

#else

namespace tvxcrypto {

bool SHA1AcceleratedAvailable() { return false; }

void SHA1BlocksAccelerated(uint32_t* chain, const uint8_t* data, size_t blocks) {
  SHA1BlocksPortable(chain, data, blocks);
}

}  // namespace tvxcrypto

#endif
