// The kinds of request the server tells apart, and the two ports a request
// can arrive on. Fault rules and the request log name them.
#ifndef TVX_SERVER_REQUEST_KIND_H
#define TVX_SERVER_REQUEST_KIND_H

#include <cstdint>
#include <optional>
#include <string_view>

namespace tvxserver {

enum class RequestKind {
  kUserId,      // POST, packet type 11
  kAssignment,  // POST, packet type 10
  kWork,        // POST, packet type 100
  kResult,      // POST, packet type 300 (to the work server)
  kCollect,     // POST, packet type 600 (to the collection server)
  kCore,        // GET of a core bundle
  kStatus,      // GET /status
  kOther,       // anything else: refused
};

enum class PortRole { kPrimary, kSecondary };

std::string_view KindName(RequestKind kind);
std::optional<RequestKind> KindFromName(std::string_view name);
std::string_view RoleName(PortRole role);

// The kind of a POST body, from its leading type word.
RequestKind KindOfPost(const uint8_t* body, size_t size);

}  // namespace tvxserver

#endif  // TVX_SERVER_REQUEST_KIND_H
