// What MD5 and SHA-1 share: a 64-byte block buffer, the chaining words and
// a 64-bit byte count, the block feeding and the length padding. Internal
// to crypto/; the two kinds differ only in their block function, the
// number of chaining words and the byte order of the stored bit count.
#ifndef TVX_CRYPTO_BLOCK_HASH_H
#define TVX_CRYPTO_BLOCK_HASH_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/hash.h"
#include "lib/v3.h"

namespace tvxcrypto {

constexpr size_t kHashBlockSize = 64;

template <size_t Words>
struct BlockHashState {
  uint8_t block[kHashBlockSize];
  uint32_t chain[Words];
  uint32_t count_lo;  // bytes fed, low 32 bits
  uint32_t count_hi;  // bytes fed, high 32 bits
};

// Processes `blocks` consecutive 64-byte blocks into the chaining words.
using BlockProc = void (*)(uint32_t* chain, const uint8_t* data, size_t blocks);

// Overwrites memory in a way the compiler may not drop, even though the
// block is released right afterwards: no digest state may outlive a hash.
inline void WipeMemory(void* memory, size_t length) {
  volatile uint8_t* p = static_cast<volatile uint8_t*>(memory);
  for (size_t i = 0; i < length; ++i) p[i] = 0;
}

template <size_t Words>
uint64_t ByteCount(const BlockHashState<Words>& s) {
  return (uint64_t{s.count_hi} << 32) | s.count_lo;
}

// Whole blocks are processed straight from the input; only a partial block
// at either end passes through the block buffer.
template <size_t Words>
void FeedBlocks(BlockHashState<Words>* s, BlockProc process, const uint8_t* in,
                uint64_t length) {
  const uint64_t before = ByteCount(*s);
  const uint64_t after = before + length;
  s->count_lo = static_cast<uint32_t>(after);
  s->count_hi = static_cast<uint32_t>(after >> 32);

  size_t position = static_cast<size_t>(before % kHashBlockSize);
  if (position != 0) {
    const size_t room = kHashBlockSize - position;
    const size_t piece = length < room ? static_cast<size_t>(length) : room;
    std::memcpy(s->block + position, in, piece);
    in += piece;
    length -= piece;
    position += piece;
    if (position < kHashBlockSize) return;
    process(s->chain, s->block, 1);
  }
  const uint64_t whole = length / kHashBlockSize;
  if (whole != 0) {
    process(s->chain, in, static_cast<size_t>(whole));
    in += whole * kHashBlockSize;
    length -= whole * kHashBlockSize;
  }
  if (length != 0) std::memcpy(s->block, in, static_cast<size_t>(length));
}

// Feeds 0x80, zeros up to position 56 and the 8-byte bit count, which
// processes the final block.
template <size_t Words>
void FeedPadding(BlockHashState<Words>* s, BlockProc process, bool big_endian_count) {
  const uint64_t bits = ByteCount(*s) * 8;
  const size_t position = static_cast<size_t>(ByteCount(*s) % kHashBlockSize);
  const size_t zeros = (position < 56 ? 56 : 120) - position - 1;
  uint8_t tail[kHashBlockSize + 8] = {0x80};
  for (size_t i = 0; i < 8; ++i) {
    const size_t shift = big_endian_count ? 8 * (7 - i) : 8 * i;
    tail[1 + zeros + i] = static_cast<uint8_t>(bits >> shift);
  }
  FeedBlocks(s, process, tail, 1 + zeros + 8);
}

// The three callbacks of a block hash kind; `big_endian` selects the byte
// order of the bit count and of the chaining words in the digest.
template <size_t Words>
int BlockHashBegin(v3Hash* context, const uint32_t (&initial)[Words]) {
  auto* s = static_cast<BlockHashState<Words>*>(
      v3MemAlloc(sizeof(BlockHashState<Words>), kV3MemOrdinary));
  if (s == nullptr) {
    context->status = kV3HashFailed;
    return kV3HashNoMemory;
  }
  std::memcpy(s->chain, initial, sizeof s->chain);
  context->state = s;
  return kV3HashOk;
}

template <size_t Words>
int BlockHashUpdate(v3Hash* context, BlockProc process, const void* bytes, uint64_t length) {
  if (context == nullptr || context->state == nullptr) return kV3HashBadState;
  if (bytes == nullptr) return kV3HashMissing;
  FeedBlocks(static_cast<BlockHashState<Words>*>(context->state), process,
             static_cast<const uint8_t*>(bytes), length);
  return kV3HashOk;
}

template <size_t Words>
int BlockHashEnd(v3Digest* digest, v3Hash* context, BlockProc process, bool big_endian) {
  if (digest == nullptr || context == nullptr || context->state == nullptr) {
    return kV3HashBadState;
  }
  auto* s = static_cast<BlockHashState<Words>*>(context->state);
  FeedPadding(s, process, big_endian);
  std::memset(digest->bytes, 0, sizeof digest->bytes);
  for (size_t w = 0; w < Words; ++w) {
    for (size_t i = 0; i < 4; ++i) {
      const size_t shift = big_endian ? 8 * (3 - i) : 8 * i;
      digest->bytes[4 * w + i] = static_cast<uint8_t>(s->chain[w] >> shift);
    }
  }
  WipeMemory(s, sizeof *s);
  return kV3HashOk;
}

}  // namespace tvxcrypto

#endif  // TVX_CRYPTO_BLOCK_HASH_H
