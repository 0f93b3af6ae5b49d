// The eighty SHA-1 rounds, fully unrolled, for the block functions that
// run the rounds on ordinary registers; they differ only in where the
// message schedule comes from. Internal to crypto/.
//
// Every round is its own instantiation, so the round type, its constant
// and the roles of the five working words are all settled at compile time:
// no branch is left in the rounds, and the words are never passed along
// from one variable to the next.
#ifndef TVX_CRYPTO_SHA1_ROUNDS_H
#define TVX_CRYPTO_SHA1_ROUNDS_H

#include <bit>
#include <cstdint>
#include <utility>

namespace tvxcrypto::sha1 {

constexpr int kRounds = 80;
constexpr uint32_t kRoundConstant[4] = {0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xca62c1d6};

template <int T>
constexpr uint32_t kK = kRoundConstant[T / 20];

// Choose, parity, majority, parity. The two terms of the majority never
// have a bit set in common, so they may be added, which lets the compiler
// fold them into the round's other additions in any order. The choice is
// likewise two such terms where the processor has an and-not instruction
// (kAndNot); elsewhere its three-operation form is shorter.
template <int T, bool kAndNot>
[[gnu::always_inline]] inline uint32_t RoundFunction(uint32_t b, uint32_t c, uint32_t d) {
  if constexpr (T < 20 && kAndNot) {
    return (b & c) + (~b & d);
  } else if constexpr (T < 20) {
    return d ^ (b & (c ^ d));
  } else if constexpr (T >= 40 && T < 60) {
    return (b & c) + (d & (b ^ c));
  } else {
    return b ^ c ^ d;
  }
}

// Round T on the working words v, given the round's schedule word plus its
// constant. The roles a..e turn by one place each round; rather than move
// five words, the round picks which element plays which role, and after
// eighty rounds (a multiple of five) the roles are back where they began.
template <int T, bool kAndNot = false>
[[gnu::always_inline]] inline void Round(uint32_t (&v)[5], uint32_t word_plus_k) {
  const uint32_t a = v[(kRounds - T) % 5];
  uint32_t& b = v[(kRounds + 1 - T) % 5];
  const uint32_t c = v[(kRounds + 2 - T) % 5];
  const uint32_t d = v[(kRounds + 3 - T) % 5];
  uint32_t& e = v[(kRounds + 4 - T) % 5];
  e += word_plus_k;
  e += RoundFunction<T, kAndNot>(b, c, d);
  e += std::rotl(a, 5);
  b = std::rotl(b, 30);
}

// All eighty rounds; `words.template Next<T>()` yields round T's schedule
// word plus constant, and is asked for the rounds in order.
template <typename Words, int... T>
[[gnu::always_inline]] inline void AllRounds(uint32_t (&v)[5], Words& words,
                                             std::integer_sequence<int, T...>) {
  (Round<T>(v, words.template Next<T>()), ...);
}

template <typename Words>
[[gnu::always_inline]] inline void AllRounds(uint32_t (&v)[5], Words& words) {
  AllRounds(v, words, std::make_integer_sequence<int, kRounds>{});
}

// The chaining words between blocks. They stay in registers for all the
// blocks of a call: reloaded from memory, each block would begin by waiting
// for the stores of the one before.
struct Chain {
  uint32_t h[5];

  [[gnu::always_inline]] void Load(const uint32_t* chain) {
    for (int i = 0; i < 5; ++i) h[i] = chain[i];
  }
  [[gnu::always_inline]] void Store(uint32_t* chain) const {
    for (int i = 0; i < 5; ++i) chain[i] = h[i];
  }
  [[gnu::always_inline]] void Add(const uint32_t (&v)[5]) {
    h[0] += v[0];
    h[1] += v[1];
    h[2] += v[2];
    h[3] += v[3];
    h[4] += v[4];
  }
};

}  // namespace tvxcrypto::sha1

#endif  // TVX_CRYPTO_SHA1_ROUNDS_H
