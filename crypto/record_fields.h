// Reading the signed 64-bit times of key and signature records. Internal
// to crypto/.
#ifndef TVX_CRYPTO_RECORD_FIELDS_H
#define TVX_CRYPTO_RECORD_FIELDS_H

#include <cstdint>

#include "lib/v3.h"

namespace tvxcrypto {

// Times are stored as the two's-complement bytes of a signed value.
inline int64_t LoadSigned64(const uint8_t* bytes) {
  uint64_t word;
  v3LoadBE64(&word, bytes);
  return static_cast<int64_t>(word);
}

}  // namespace tvxcrypto

#endif  // TVX_CRYPTO_RECORD_FIELDS_H
