// Core bundles: the signed, bzip2-compressed image of a core executable
// that the download host serves as "Core_%x.tvx". VerifyCoreBundle proves
// that a bundle was signed with the project's built-in key; UnzipCore
// verifies a bundle and only then unpacks it into the core executable.
//
// The file's layout is wire/core_bundle_format.h.
#ifndef TVX_NET_CORE_BUNDLE_H
#define TVX_NET_CORE_BUNDLE_H

#include <cstdint>

#include "wire/core_bundle_format.h"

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
