// Key records, signature records and opening a signature: loading the
// serialised forms into their in-memory records, and the RSA
// public operation that turns a signature into its signed block (signing
// time, algorithm byte, marker byte and a 32-byte digest block).
#ifndef TVX_CRYPTO_SIGNATURE_H
#define TVX_CRYPTO_SIGNATURE_H

#include <cstddef>
#include <cstdint>

#include "crypto/bignum.h"
#include "crypto/hash.h"
#include "lib/v3.h"
#include "wire/key_records.h"

// The public exponent of every key: records carry no exponent.
constexpr uint32_t kV3PublicExponent = 65537;

// The record forms (type codes, markers, heads and sizes) are defined in
// wire/key_records.h; this header adds the in-memory records and the
// operations on them.

// Results of the record operations.
enum : int {
  kV3SignatureOk = 0,
  kV3SignatureRefused = -1,     // missing argument, refused form or a short signature record
  kV3SignatureArithmetic = -2,  // arithmetic or memory failure
  kV3SignatureInvalid = -3,     // the record or the signature breaks the rules
};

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

// A key or signature record owned by a scope: released by its free
// operation however the scope ends.
template <typename Record, void (*Free)(Record*)>
struct v3RecordOwner {
  v3RecordOwner() = default;
  ~v3RecordOwner() { Free(&record); }
  v3RecordOwner(const v3RecordOwner&) = delete;
  v3RecordOwner& operator=(const v3RecordOwner&) = delete;
  Record record{};
};
using v3KeyOwner = v3RecordOwner<v3Key, v3KeyFree>;
using v3SignatureOwner = v3RecordOwner<v3Signature, v3SignatureFree>;
// Applies the public key; the outputs hold the block's values also when the
// signing time or the block's algorithm or marker is refused.
int v3SignatureOpen(v3Digest* digest, v3Time* signing_time, uint8_t* algorithm, uint8_t* marker,
                    const v3Signature* signature, const v3Key* key);

#endif  // TVX_CRYPTO_SIGNATURE_H
