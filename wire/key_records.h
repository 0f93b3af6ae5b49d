// Key records, signature records and the signed block: their type codes,
// the fixed heads in front of the modulus or signature value (integers
// big-endian), and the one loader and storer of each head. The crypto layer
// parses and checks records through these; the tools write them with them.
//
//  key record                      signature record
//  off size field                  off size field
//    0   2  type (5 public,          0   2  type (80)
//             10 private)            2   2  reserved (0)
//    2   2  reserved (0)             4   4  bits of the signing key
//    4   4  bits                     8   8  valid_from of the signing key
//    8   8  valid_from (signed)     16   8  key_id of the signing key
//   16   8  key_id                  24   8  signing_time (signed)
//   24   8  valid_until (signed)    32   1  algorithm
//   32  16  name (NUL-terminated)   33   1  marker
//   48 bits/8 modulus               34 bits/8 value
//
// Times are signed seconds since 2000-01-01 00:00:00 UTC, stored as the
// two's-complement bytes of the value. The signed block (the opened value,
// bits/8 - 1 bytes) ends with a tail: signing time (8), algorithm (1),
// marker (1) and the 32-byte digest block; what lies before the tail is
// padding and is never examined.
#ifndef TVX_WIRE_KEY_RECORDS_H
#define TVX_WIRE_KEY_RECORDS_H

#include <cstddef>
#include <cstdint>

#include "wire/codec.h"

enum : uint16_t {
  kV3KeyPublic = 5,
  kV3KeyPrivate = 10,  // a valid form, never loaded by the client
  kV3SignatureType = 80,
};

enum : uint8_t {
  kV3MarkerLow = 0x33,
  kV3MarkerHigh = 0xCC,
};

constexpr uint32_t kV3MinKeyBits = 512;

// The head of a key record, in host order.
struct KeyRecordHead {
  uint16_t type;
  uint16_t reserved;
  uint32_t bits;
  int64_t valid_from;
  uint64_t key_id;
  int64_t valid_until;
  char name[16];
};
constexpr size_t kKeyRecordHeadSize = 48;
static_assert(sizeof(KeyRecordHead) == kKeyRecordHeadSize);
static_assert(offsetof(KeyRecordHead, reserved) == 2 && offsetof(KeyRecordHead, bits) == 4);
static_assert(offsetof(KeyRecordHead, valid_from) == 8 && offsetof(KeyRecordHead, key_id) == 16);
static_assert(offsetof(KeyRecordHead, valid_until) == 24 && offsetof(KeyRecordHead, name) == 32);

inline constexpr WireField kKeyRecordHeadFields[] = {
    TVX_WIRE_FIELD(KeyRecordHead, type, kBigEndian),
    TVX_WIRE_FIELD(KeyRecordHead, reserved, kBigEndian),
    TVX_WIRE_FIELD(KeyRecordHead, bits, kBigEndian),
    TVX_WIRE_FIELD(KeyRecordHead, valid_from, kBigEndian),
    TVX_WIRE_FIELD(KeyRecordHead, key_id, kBigEndian),
    TVX_WIRE_FIELD(KeyRecordHead, valid_until, kBigEndian),
    TVX_WIRE_FIELD(KeyRecordHead, name, kBytes),
};

// The head of a signature record, in host order. The record's head is 34
// bytes; the struct is padded beyond them.
struct SignatureRecordHead {
  uint16_t type;
  uint16_t reserved;
  uint32_t bits;
  int64_t valid_from;
  uint64_t key_id;
  int64_t signing_time;
  uint8_t algorithm;
  uint8_t marker;
};
constexpr size_t kSignatureRecordHeadSize = 34;
static_assert(offsetof(SignatureRecordHead, bits) == 4);
static_assert(offsetof(SignatureRecordHead, valid_from) == 8);
static_assert(offsetof(SignatureRecordHead, key_id) == 16);
static_assert(offsetof(SignatureRecordHead, signing_time) == 24);
static_assert(offsetof(SignatureRecordHead, algorithm) == 32);
static_assert(offsetof(SignatureRecordHead, marker) == 33);
static_assert(offsetof(SignatureRecordHead, marker) + 1 == kSignatureRecordHeadSize);

inline constexpr WireField kSignatureRecordHeadFields[] = {
    TVX_WIRE_FIELD(SignatureRecordHead, type, kBigEndian),
    TVX_WIRE_FIELD(SignatureRecordHead, reserved, kBigEndian),
    TVX_WIRE_FIELD(SignatureRecordHead, bits, kBigEndian),
    TVX_WIRE_FIELD(SignatureRecordHead, valid_from, kBigEndian),
    TVX_WIRE_FIELD(SignatureRecordHead, key_id, kBigEndian),
    TVX_WIRE_FIELD(SignatureRecordHead, signing_time, kBigEndian),
    TVX_WIRE_FIELD(SignatureRecordHead, algorithm, kBytes),
    TVX_WIRE_FIELD(SignatureRecordHead, marker, kBytes),
};

// The tail of a signed block, in host order (42 bytes in the block).
struct SignedBlockTail {
  int64_t signing_time;
  uint8_t algorithm;
  uint8_t marker;
  uint8_t digest[32];
};
constexpr size_t kSignedBlockTailSize = 42;
static_assert(offsetof(SignedBlockTail, algorithm) == 8 && offsetof(SignedBlockTail, marker) == 9);
static_assert(offsetof(SignedBlockTail, digest) == 10);
static_assert(offsetof(SignedBlockTail, digest) + 32 == kSignedBlockTailSize);

inline constexpr WireField kSignedBlockTailFields[] = {
    TVX_WIRE_FIELD(SignedBlockTail, signing_time, kBigEndian),
    TVX_WIRE_FIELD(SignedBlockTail, algorithm, kBytes),
    TVX_WIRE_FIELD(SignedBlockTail, marker, kBytes),
    TVX_WIRE_FIELD(SignedBlockTail, digest, kBytes),
};

// A record is its head followed by bits/8 bytes of modulus or value.
constexpr uint64_t v3KeyRecordSize(uint32_t bits) { return kKeyRecordHeadSize + bits / 8; }
constexpr uint64_t v3SignatureRecordSize(uint32_t bits) {
  return kSignatureRecordHeadSize + bits / 8;
}
static_assert(v3KeyRecordSize(1024) == 176 && v3SignatureRecordSize(1024) == 162);

// Each loader reads exactly its head's size from `in`; the caller has
// checked that many bytes are there.
inline void LoadKeyRecordHead(const uint8_t* in, KeyRecordHead* head) {
  DecodeWireFields(in, kKeyRecordHeadFields, head);
}
inline void StoreKeyRecordHead(const KeyRecordHead& head, uint8_t out[kKeyRecordHeadSize]) {
  EncodeWireFields(head, kKeyRecordHeadFields, out);
}
inline void LoadSignatureRecordHead(const uint8_t* in, SignatureRecordHead* head) {
  DecodeWireFields(in, kSignatureRecordHeadFields, head);
}
inline void StoreSignatureRecordHead(const SignatureRecordHead& head,
                                     uint8_t out[kSignatureRecordHeadSize]) {
  EncodeWireFields(head, kSignatureRecordHeadFields, out, kSignatureRecordHeadSize);
}
inline void LoadSignedBlockTail(const uint8_t* in, SignedBlockTail* tail) {
  DecodeWireFields(in, kSignedBlockTailFields, tail);
}
inline void StoreSignedBlockTail(const SignedBlockTail& tail, uint8_t out[kSignedBlockTailSize]) {
  EncodeWireFields(tail, kSignedBlockTailFields, out, kSignedBlockTailSize);
}

#endif  // TVX_WIRE_KEY_RECORDS_H
