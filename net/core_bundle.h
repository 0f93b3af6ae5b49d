// Core bundles: the signed, bzip2-compressed image of a core executable
// that the download host serves as "Core_%x.tvx". VerifyCoreBundle proves
// that a bundle was signed with the project's built-in key; UnzipCore
// verifies a bundle and only then unpacks it into the core executable.
//
// Bundle layout (integers big-endian):
//   0    4  magic 0xDEAF0FAD
//   4   12  not read
//   16   8  payload length L
//   24   8  signature record length S
//   32 480  not read
//   512  L  payload: one bzip2 stream of the core executable
//   512+L S signature record over the dual digest of the payload
// The header itself is not signed: the lengths are protected only through
// the range they select for hashing and the record they point at.
#ifndef TVX_NET_CORE_BUNDLE_H
#define TVX_NET_CORE_BUNDLE_H

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t kCoreBundleMagic = 0xDEAF0FAD;

struct CoreBundleHeader {
  uint8_t magic[4];
  uint8_t unread_a[12];
  uint8_t payload_length[8];
  uint8_t signature_length[8];
  uint8_t unread_b[480];
};
static_assert(sizeof(CoreBundleHeader) == 512);
static_assert(offsetof(CoreBundleHeader, payload_length) == 16 &&
              offsetof(CoreBundleHeader, signature_length) == 24);

// What a bundle's signed block must say besides the digest.
inline constexpr uint8_t kCoreBundleAlgorithm = 5;
inline constexpr uint8_t kCoreBundleMarker = 0xCC;

enum : int {
  kCoreBundleOk = 0,
  kCoreBundleFailed = -1,
};

// 0 when the bundle's signature is valid for the built-in key, else -1.
int VerifyCoreBundle(const char* bundle_path);

// Verifies the bundle, then unpacks it into core_path (permission bits
// 0750). The core file is replaced only once the whole core has been
// unpacked, so a failure leaves any earlier core as it was. 0 or -1.
// A core that unpacks to more than the build's limit (kMaxCoreBytes) is
// refused; the core is streamed to disk, never held whole in memory.
int UnzipCore(const char* bundle_path, const char* core_path);
// The same with the limit given (tests reach a small one here).
int UnzipCoreLimited(const char* bundle_path, const char* core_path, uint64_t max_core_bytes);

#endif  // TVX_NET_CORE_BUNDLE_H
