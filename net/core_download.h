// Downloading a core: the bundle "Core_%x.tvx" is fetched with a plain GET
// from the location the assignment server named with the unit, checked and
// unpacked into the core executable, and given the optional fix-ups of the
// BSD emulation layers.
#ifndef TVX_NET_CORE_DOWNLOAD_H
#define TVX_NET_CORE_DOWNLOAD_H

#include <cstdint>

#include "net/core_limits.h"

constexpr uint32_t kDownloadPiece = 10240;

// Stores the whole body of GET path from host (host[:port]) in file_name.
// 0, or -1 on any failure (an error status leaves the file empty). A body
// longer than max_bytes is refused; a download that fails once body bytes
// were stored removes the file, so no partial bundle stays behind.
int DownloadFile(const char* host, const char* path, const char* file_name,
                 uint64_t max_bytes = kMaxBundleBytes);

// core_url: host[:port] then the path from its first "/" (127 characters at
// most); core_url_flags bit 0x10: the path already names a bundle file.
// 0 when the core was downloaded, verified and unpacked into core_path.
// A bundle larger than max_bundle_bytes is refused and removed.
int DownloadCore(uint32_t core_number, const char* core_path, const char* core_url,
                 uint8_t core_url_flags, uint64_t max_bundle_bytes = kMaxBundleBytes);

// The host and the request path DownloadCore asks for (exposed for tests).
// false when the server's text cannot safely go into a request: a byte
// below 0x21 or 0x7F in the host or the path would let it add lines or
// words of its own to the request head.
struct CoreRequest {
  char host[128];
  char path[160];
  char bundle_name[24];
};
bool BuildCoreRequest(uint32_t core_number, const char* core_url, uint8_t core_url_flags,
                      CoreRequest* out);

#endif  // TVX_NET_CORE_DOWNLOAD_H
