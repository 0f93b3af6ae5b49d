// The core bundle file ("Core_%x.tvx"): a 512-byte header, the payload (one
// bzip2 stream of the core executable) and the signature record over the
// dual digest of the payload. Read by the client's verification and
// unpacking, written by the bundle tool and the reference server.
//
//  off  size field              meaning
//    0    4  magic              0xDEAF0FAD, big-endian
//    4   12  unread_4           not read; written as zero
//   16    8  payload_length     L, big-endian
//   24    8  signature_length   S, big-endian
//   32  480  unread_32          not read; written as zero
//  512    L  payload
//  512+L  S  signature record
//
// The header itself is not signed: the lengths are protected only through
// the range they select for hashing and the record they point at.
#ifndef TVX_WIRE_CORE_BUNDLE_FORMAT_H
#define TVX_WIRE_CORE_BUNDLE_FORMAT_H

#include <cstddef>
#include <cstdint>

#include "wire/codec.h"

inline constexpr uint32_t kCoreBundleMagic = 0xDEAF0FAD;
constexpr size_t kCoreBundleHeaderSize = 512;

// What a bundle's signed block must say besides the digest.
inline constexpr uint8_t kCoreBundleAlgorithm = 5;
inline constexpr uint8_t kCoreBundleMarker = 0xCC;

// The client unpacks a bundle in reads of this many bytes from the payload
// on; whatever follows the compressed stream must lie in the read that holds
// the stream's end, so the bundle writer lays bundles out to fit it.
inline constexpr uint64_t kCoreBundleUnpackRead = 131072;

struct CoreBundleHeader {
  uint32_t magic;
  uint8_t unread_4[12];
  uint64_t payload_length;
  uint64_t signature_length;
  uint8_t unread_32[480];
};
static_assert(sizeof(CoreBundleHeader) == kCoreBundleHeaderSize);
static_assert(offsetof(CoreBundleHeader, unread_4) == 4);
static_assert(offsetof(CoreBundleHeader, payload_length) == 16);
static_assert(offsetof(CoreBundleHeader, signature_length) == 24);
static_assert(offsetof(CoreBundleHeader, unread_32) == 32);

inline constexpr WireField kCoreBundleHeaderFields[] = {
    TVX_WIRE_FIELD(CoreBundleHeader, magic, kBigEndian),
    TVX_WIRE_FIELD(CoreBundleHeader, payload_length, kBigEndian),
    TVX_WIRE_FIELD(CoreBundleHeader, signature_length, kBigEndian),
};

inline void EncodeCoreBundleHeader(const CoreBundleHeader& h, uint8_t out[kCoreBundleHeaderSize]) {
  EncodeWireFields(h, kCoreBundleHeaderFields, out);
}
inline void DecodeCoreBundleHeader(const uint8_t in[kCoreBundleHeaderSize], CoreBundleHeader* h) {
  DecodeWireFields(in, kCoreBundleHeaderFields, h);
}

#endif  // TVX_WIRE_CORE_BUNDLE_FORMAT_H
