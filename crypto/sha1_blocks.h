// The SHA-1 block functions: a portable one; on x86 processors, two that
// make the message schedule in vector registers (one also on the bit
// manipulation instructions), and one on the processor's SHA instructions.
// Internal to crypto/, and to the tests and benchmarks that run each of
// them through the whole hash.
#ifndef TVX_CRYPTO_SHA1_BLOCKS_H
#define TVX_CRYPTO_SHA1_BLOCKS_H

#include <cstddef>
#include <cstdint>

#include "crypto/block_hash.h"

namespace tvxcrypto {

void SHA1BlocksPortable(uint32_t* chain, const uint8_t* data, size_t blocks);

// True when this processor can run SHA1BlocksVector (x86 with SSSE3).
bool SHA1VectorAvailable();
// Only to be called when SHA1VectorAvailable() is true.
void SHA1BlocksVector(uint32_t* chain, const uint8_t* data, size_t blocks);

// The same on the bit manipulation instructions too (SSSE3, BMI1, BMI2).
bool SHA1VectorBMIAvailable();
// Only to be called when SHA1VectorBMIAvailable() is true.
void SHA1BlocksVectorBMI(uint32_t* chain, const uint8_t* data, size_t blocks);

// True when this processor can run SHA1BlocksAccelerated.
bool SHA1AcceleratedAvailable();
// Only to be called when SHA1AcceleratedAvailable() is true.
void SHA1BlocksAccelerated(uint32_t* chain, const uint8_t* data, size_t blocks);

// The fastest block function this processor runs, chosen once; every
// SHA-1 hash of the process uses it.
BlockProc SHA1Blocks();

// The SHA-1 kind's update and end callbacks on a block function chosen by
// the caller; v3SHA1Begin begins them. The shipped kind is these on
// SHA1Blocks().
template <BlockProc Blocks>
int SHA1UpdateWith(v3Hash* context, const void* bytes, uint64_t length) {
  return BlockHashUpdate<5>(context, Blocks, bytes, length);
}

template <BlockProc Blocks>
int SHA1EndWith(v3Digest* digest, v3Hash* context) {
  return BlockHashEnd<5>(digest, context, Blocks, true);
}

}  // namespace tvxcrypto

#endif  // TVX_CRYPTO_SHA1_BLOCKS_H
