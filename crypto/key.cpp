// Loading a public key record. Every length the record states is checked
// against the bytes really given before anything is read past its head.
#include <cstring>

#include "crypto/signature.h"

int v3KeyLoad(v3Key* key, uint64_t* consumed, const void* bytes, uint64_t length) {
  if (key == nullptr || consumed == nullptr || bytes == nullptr) return kV3SignatureRefused;
  if (length < kKeyRecordHeadSize) return kV3SignatureInvalid;
  KeyRecordHead head;
  LoadKeyRecordHead(static_cast<const uint8_t*>(bytes), &head);

  v3Key loaded{};
  loaded.type = head.type;
  loaded.reserved = head.reserved;
  loaded.bits = head.bits;
  loaded.valid_from = head.valid_from;
  loaded.key_id = head.key_id;
  loaded.valid_until = head.valid_until;
  if (std::memchr(head.name, 0, sizeof head.name) != nullptr) {
    std::memcpy(loaded.name, head.name, sizeof loaded.name);
  }

  // The modulus must fill whole 16-bit units: its stored length is counted
  // in them, and a length between units would read a byte past the record.
  if ((loaded.type != kV3KeyPublic && loaded.type != kV3KeyPrivate) || loaded.reserved != 0 ||
      loaded.bits < kV3MinKeyBits || loaded.bits % 16 != 0) {
    return kV3SignatureInvalid;
  }
  if (loaded.type == kV3KeyPrivate) return kV3SignatureRefused;
  const uint64_t size = v3KeyRecordSize(loaded.bits);
  if (length < size) return kV3SignatureInvalid;
  if (v3BigNumFromBytes(&loaded.modulus, static_cast<const uint8_t*>(bytes) + kKeyRecordHeadSize,
                        loaded.bits) != kV3BigNumOk) {
    return kV3SignatureArithmetic;
  }
  *key = loaded;
  *consumed = size;
  return kV3SignatureOk;
}

void v3KeyFree(v3Key* key) {
  if (key == nullptr) return;
  v3BigNumFree(&key->modulus);
  for (v3BigNum& n : key->private_numbers) v3BigNumFree(&n);
  *key = v3Key{};
}
