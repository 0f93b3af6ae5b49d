// HMAC-SHA-1 (see hmac.h).
#include "crypto/hmac.h"

#include <cstring>

#include "crypto/hash.h"

namespace {

// Each key becomes one block of this size, hashed or zero-filled to fit; the message is hashed
// behind its inner pad, then that digest behind its outer pad.
constexpr size_t kBlock = 64;

// SHA-1 of a 64-byte pad block followed by a message.
bool Sha1Of(const uint8_t* pad, const void* message, size_t size, uint8_t out[kHmacSha1Size]) {
  v3HashOwner hash;
  v3Digest digest{};
  if (!hash.Begin(v3SHA1Begin, v3SHA1Update, v3SHA1End)) return false;
  if (!hash.Update(pad, kBlock)) return false;
  // An empty message is skipped, so its pointer may be null; the digest then covers the pad alone.
  if (size > 0 && !hash.Update(message, size)) return false;
  if (!hash.End(&digest)) return false;
  std::memcpy(out, digest.bytes, kHmacSha1Size);
  return true;
}

}  // namespace

bool HmacSha1(const void* key, size_t key_size, const void* message, size_t message_size,
              uint8_t out[kHmacSha1Size]) {
  // Cleared before the inputs are read, so out must not overlap key or message.
  std::memset(out, 0, kHmacSha1Size);
  uint8_t k[kBlock] = {};
  // A 64-byte key is used as it is; a 65-byte key becomes its 20-byte digest and 44 zeros.
  if (key_size > kBlock) {
    v3HashOwner hash;
    v3Digest digest{};
    if (!hash.Begin(v3SHA1Begin, v3SHA1Update, v3SHA1End) || !hash.Update(key, key_size) ||
        !hash.End(&digest)) {
      return false;
    }
    std::memcpy(k, digest.bytes, kHmacSha1Size);
  } else if (key_size > 0) {
    std::memcpy(k, key, key_size);
  }
  uint8_t ipad[kBlock];
  uint8_t opad[kBlock];
  for (size_t i = 0; i < kBlock; ++i) {
    ipad[i] = k[i] ^ 0x36;
    opad[i] = k[i] ^ 0x5c;
  }
  uint8_t inner[kHmacSha1Size];
  uint8_t outer[kHmacSha1Size];
  const bool made = Sha1Of(ipad, message, message_size, inner) &&
                    Sha1Of(opad, inner, sizeof inner, outer);
  // The padded key and the inner digest are as secret as the key.
  volatile uint8_t* wipe = k;
  for (size_t i = 0; i < kBlock; ++i) wipe[i] = 0;
  if (made) std::memcpy(out, outer, kHmacSha1Size);
  return made;
}

bool BytesEqualConstantTime(const void* a, const void* b, size_t size) {
  const auto* x = static_cast<const uint8_t*>(a);
  const auto* y = static_cast<const uint8_t*>(b);
  uint8_t differ = 0;
  // Differences gather without an early exit: 0x41 against 0x43 leaves 0x02 set for good. Size
  // zero compares equal.
  for (size_t i = 0; i < size; ++i) differ |= static_cast<uint8_t>(x[i] ^ y[i]);
  return differ == 0;
}
