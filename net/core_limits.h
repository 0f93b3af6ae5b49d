// How large a core may be: the bundle as downloaded and the core as
// unpacked. Both are settings of the build (TVX_MAX_BUNDLE_BYTES and
// TVX_MAX_CORE_BYTES, 256 MiB unless configured otherwise): a download host
// that streams without end, or a small signed bundle that unpacks to
// gigabytes, must not fill the volunteer's disk.
#ifndef TVX_NET_CORE_LIMITS_H
#define TVX_NET_CORE_LIMITS_H

#include <cstdint>

#ifndef TVX_MAX_BUNDLE_BYTES
#define TVX_MAX_BUNDLE_BYTES 268435456
#endif
#ifndef TVX_MAX_CORE_BYTES
#define TVX_MAX_CORE_BYTES 268435456
#endif

inline constexpr uint64_t kMaxBundleBytes = TVX_MAX_BUNDLE_BYTES;
inline constexpr uint64_t kMaxCoreBytes = TVX_MAX_CORE_BYTES;
// The file layer writes files below 2 GiB.
static_assert(kMaxBundleBytes > 0 && kMaxBundleBytes < (uint64_t{1} << 31));
static_assert(kMaxCoreBytes > 0 && kMaxCoreBytes < (uint64_t{1} << 31));

#endif  // TVX_NET_CORE_LIMITS_H
