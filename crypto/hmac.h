// HMAC with SHA-1, on the project's own SHA-1: a keyed digest that only a
// holder of the key can make. The server mints its tickets with it and
// derives each unit's secret with it; the reference core seals its
// results with the unit's secret, so a result proves that its maker was
// sent the unit.
#ifndef TVX_CRYPTO_HMAC_H
#define TVX_CRYPTO_HMAC_H

#include <cstddef>
#include <cstdint>

constexpr size_t kHmacSha1Size = 20;

// out = HMAC-SHA-1(key, message). Keys longer than the 64-byte block are
// hashed first, as HMAC has it. False only when the hash could not be
// begun (no memory); out is then all zero.
bool HmacSha1(const void* key, size_t key_size, const void* message, size_t message_size,
              uint8_t out[kHmacSha1Size]);

// Compares two byte runs in a time that does not depend on where they
// differ, so a forger learns nothing from how fast a seal is refused.
bool BytesEqualConstantTime(const void* a, const void* b, size_t size);

#endif  // TVX_CRYPTO_HMAC_H
