// Key records, signature records and opening a signature: the serialised
// forms (every integer big-endian), their in-memory records, and the RSA
// public operation that turns a signature into its signed block (signing
// time, algorithm byte, marker byte and a 32-byte digest block).
#ifndef TVX_CRYPTO_SIGNATURE_H
#define TVX_CRYPTO_SIGNATURE_H

#include <cstddef>
#include <cstdint>

#include "crypto/bignum.h"
#include "crypto/hash.h"
#include "lib/v3.h"

// The public exponent of every key: records carry no exponent.
constexpr uint32_t kV3PublicExponent = 65537;

enum : uint16_t {
  kV3KeyPublic = 5,
  kV3KeyPrivate = 10,  // a valid form, never loaded here
  kV3SignatureType = 80,
};

enum : uint8_t {
  kV3MarkerLow = 0x33,
  kV3MarkerHigh = 0xCC,
};

constexpr uint32_t kV3MinKeyBits = 512;

// Results of the record operations.
enum : int {
  kV3SignatureOk = 0,
  kV3SignatureRefused = -1,     // missing argument, refused form or a short signature record
  kV3SignatureArithmetic = -2,  // arithmetic or memory failure
  kV3SignatureInvalid = -3,     // the record or the signature breaks the rules
};

// Serialised head of a key record; the modulus (bits/8 bytes) follows.
struct v3KeyRecordHead {
  uint8_t type[2];
  uint8_t reserved[2];
  uint8_t bits[4];
  uint8_t valid_from[8];   // signed seconds since 2000-01-01 00:00:00 UTC
  uint8_t key_id[8];
  uint8_t valid_until[8];  // last moment of validity, same unit
  char name[16];           // NUL-terminated, NUL-padded
};
static_assert(sizeof(v3KeyRecordHead) == 48);
static_assert(offsetof(v3KeyRecordHead, bits) == 4 && offsetof(v3KeyRecordHead, valid_from) == 8);
static_assert(offsetof(v3KeyRecordHead, key_id) == 16 &&
              offsetof(v3KeyRecordHead, valid_until) == 24 && offsetof(v3KeyRecordHead, name) == 32);

// Serialised head of a signature record; the value (bits/8 bytes) follows.
struct v3SignatureRecordHead {
  uint8_t type[2];
  uint8_t reserved[2];
  uint8_t bits[4];
  uint8_t valid_from[8];    // the signing key's
  uint8_t key_id[8];        // the signing key's
  uint8_t signing_time[8];  // not checked when a record is loaded
  uint8_t algorithm;
  uint8_t marker;
};
static_assert(sizeof(v3SignatureRecordHead) == 34);
static_assert(offsetof(v3SignatureRecordHead, valid_from) == 8 &&
              offsetof(v3SignatureRecordHead, key_id) == 16);
static_assert(offsetof(v3SignatureRecordHead, signing_time) == 24 &&
              offsetof(v3SignatureRecordHead, algorithm) == 32 &&
              offsetof(v3SignatureRecordHead, marker) == 33);

// The end of a signed block. The opened value is written as bits/8 - 1
// bytes; everything before this tail is padding and is not examined.
struct v3SignedBlockTail {
  uint8_t signing_time[8];  // signed seconds since 2000-01-01 00:00:00 UTC
  uint8_t algorithm;
  uint8_t marker;
  uint8_t digest[32];
};
static_assert(sizeof(v3SignedBlockTail) == 42);
static_assert(offsetof(v3SignedBlockTail, algorithm) == 8 &&
              offsetof(v3SignedBlockTail, marker) == 9 && offsetof(v3SignedBlockTail, digest) == 10);

constexpr uint64_t v3KeyRecordSize(uint32_t bits) { return sizeof(v3KeyRecordHead) + bits / 8; }
constexpr uint64_t v3SignatureRecordSize(uint32_t bits) {
  return sizeof(v3SignatureRecordHead) + bits / 8;
}
static_assert(v3KeyRecordSize(1024) == 176 && v3SignatureRecordSize(1024) == 162);

struct v3Key {
  uint16_t type;
  uint16_t reserved;
  uint32_t bits;
  int64_t valid_from;
  uint64_t key_id;
  int64_t valid_until;
  char name[16];
  v3BigNum modulus;
  v3BigNum private_numbers[6];  // the private exponent and five more; zero in a public key
};

struct v3Signature {
  uint16_t type;
  uint16_t reserved;
  uint32_t bits;
  int64_t valid_from;
  uint64_t key_id;
  int64_t signing_time;
  uint8_t algorithm;
  uint8_t marker;
  v3BigNum value;
};

int v3KeyLoad(v3Key* key, uint64_t* consumed, const void* bytes, uint64_t length);
void v3KeyFree(v3Key* key);
int v3SignatureLoad(v3Signature* signature, uint64_t* consumed, const void* bytes,
                    uint64_t length);
void v3SignatureFree(v3Signature* signature);
// Applies the public key; the outputs hold the block's values also when the
// signing time or the block's algorithm or marker is refused.
int v3SignatureOpen(v3Digest* digest, v3Time* signing_time, uint8_t* algorithm, uint8_t* marker,
                    const v3Signature* signature, const v3Key* key);

#endif  // TVX_CRYPTO_SIGNATURE_H
