// The SHA-1 block functions: a portable one and, on x86 processors that
// have them, one on the processor's SHA instructions. Internal to crypto/.
#ifndef TVX_CRYPTO_SHA1_BLOCKS_H
#define TVX_CRYPTO_SHA1_BLOCKS_H

#include <cstddef>
#include <cstdint>

namespace tvxcrypto {

void SHA1BlocksPortable(uint32_t* chain, const uint8_t* data, size_t blocks);

// True when this processor can run SHA1BlocksAccelerated.
bool SHA1AcceleratedAvailable();
// Only to be called when SHA1AcceleratedAvailable() is true.
void SHA1BlocksAccelerated(uint32_t* chain, const uint8_t* data, size_t blocks);

}  // namespace tvxcrypto

#endif  // TVX_CRYPTO_SHA1_BLOCKS_H
