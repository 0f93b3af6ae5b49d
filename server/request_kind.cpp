// Names of request kinds and the classification of POST bodies.
#include "server/request_kind.h"

#include <array>

#include "server/core_host.h"
#include "server/web_query.h"
#include "wire/packets.h"

namespace tvxserver {
namespace {

// Maps request kinds to names, listeners and roles, and finds the kind of a POST from its type
// word or of a GET from its path. The lookups walk constant tables from the top and share no
// changing state, so threads may call them freely. The kind that KindOfPost or KindOfGet finds is
// the key for the other questions: ServedOn tells whether a listener takes it, RoleServing which
// role it needs. The two answers are independent, so a caller has to ask both.
struct KindRow {
  RequestKind kind;
  std::string_view name;
};
// The size has to match the rows: a spare element would be zero-filled, that is kUserId with an
// empty name, and KindFromName would then find a kind for empty text.
constexpr std::array<KindRow, 11> kKinds{{
    {RequestKind::kUserId, "userid"},
    {RequestKind::kAssignment, "assignment"},
    {RequestKind::kWork, "work"},
    {RequestKind::kResult, "result"},
    {RequestKind::kCollect, "collect"},
    {RequestKind::kCore, "core"},
    {RequestKind::kStatus, "status"},
    {RequestKind::kOther, "other"},
    {RequestKind::kHealth, "health"},
    {RequestKind::kMetrics, "metrics"},
    {RequestKind::kPage, "page"},
}};

// The fixed paths a GET may ask for; core bundles are found by prefix.
struct GetRow {
  std::string_view path;
  RequestKind kind;
};
constexpr std::array<GetRow, 3> kGetPaths{{
    {"/status", RequestKind::kStatus},
    {"/health", RequestKind::kHealth},
    {"/metrics", RequestKind::kMetrics},
}};

// Bits, so that one row can name both listeners: kEvery is 1 | 2 = 3.
enum Listeners : unsigned { kPublic = 1, kAdminPort = 2, kEvery = kPublic | kAdminPort };
// Where each kind is served: on which listeners, and by which role (0: by
// every process, whatever its roles).
struct ServedRow {
  RequestKind kind;
  unsigned listeners;
  unsigned role;
};
// No ServerRole has the value 0, so this cannot be mistaken for a real role.
constexpr unsigned kAnyRole = 0;
constexpr unsigned Needs(ServerRole role) { return static_cast<unsigned>(role); }
// A kind without a row here would be refused on every listener, since ServedOn ends in false.
constexpr std::array<ServedRow, 11> kServed{{
    {RequestKind::kUserId, kPublic, Needs(ServerRole::kAssignment)},
    {RequestKind::kAssignment, kPublic, Needs(ServerRole::kAssignment)},
    {RequestKind::kWork, kPublic, Needs(ServerRole::kWork)},
    {RequestKind::kResult, kPublic, Needs(ServerRole::kWork)},
    {RequestKind::kCollect, kPublic, Needs(ServerRole::kCollection)},
    {RequestKind::kCore, kPublic, Needs(ServerRole::kCore)},
    {RequestKind::kStatus, kAdminPort, kAnyRole},
    {RequestKind::kOther, kPublic, kAnyRole},
    {RequestKind::kHealth, kEvery, kAnyRole},
    {RequestKind::kMetrics, kAdminPort, kAnyRole},
    {RequestKind::kPage, kPublic, Needs(ServerRole::kWeb)},
}};

struct PostRow {
  PacketType type;
  RequestKind kind;
};
constexpr std::array<PostRow, 5> kPostKinds{{
    {PacketType::kUserIdRequest, RequestKind::kUserId},
    {PacketType::kAssignmentRequest, RequestKind::kAssignment},
    {PacketType::kWorkRequest, RequestKind::kWork},
    {PacketType::kResultsToWorkServer, RequestKind::kResult},
    {PacketType::kResultsToCollectionServer, RequestKind::kCollect},
}};

}  // namespace

std::string_view KindName(RequestKind kind) {
  for (const KindRow& row : kKinds) {
    if (row.kind == kind) return row.name;
  }
  return "other";
}

std::optional<RequestKind> KindFromName(std::string_view name) {
  for (const KindRow& row : kKinds) {
    if (row.name == name) return row.kind;
  }
  return std::nullopt;
}

std::string_view RoleName(PortRole role) {
  switch (role) {
    case PortRole::kPrimary:
      return "primary";
    case PortRole::kSecondary:
      return "secondary";
    case PortRole::kAdmin:
      return "admin";
  }
  return "primary";
}

RequestKind KindOfPost(const uint8_t* body, size_t size) {
  // The type word takes four bytes, so a shorter body must not reach PacketTypeOf.
  if (size < 4) return RequestKind::kOther;
  uint32_t type = PacketTypeOf(body);
  for (const PostRow& row : kPostKinds) {
    if (TypeCode(row.type) == type) return row.kind;
  }
  return RequestKind::kOther;
}

RequestKind KindOfGet(std::string_view path) {
  for (const GetRow& row : kGetPaths) {
    if (row.path == path) return row.kind;
  }
  const std::string_view cores = kCorePath;
  // The length is tested first, which keeps path[cores.size()] inside the text. The slash is
  // required so that a longer name which merely begins like kCorePath is not taken for a core.
  if (path.size() > cores.size() && path.substr(0, cores.size()) == cores &&
      path[cores.size()] == '/') {
    return RequestKind::kCore;
  }
  if (IsPagePath(path)) return RequestKind::kPage;
  return RequestKind::kOther;
}

bool ServedOn(RequestKind kind, PortRole role) {
  // The primary and secondary ports share one bit, so no kind can be served on just one of them.
  const unsigned listener = role == PortRole::kAdmin ? kAdminPort : kPublic;
  for (const ServedRow& row : kServed) {
    if (row.kind == kind) return (row.listeners & listener) != 0;
  }
  return false;
}

std::optional<ServerRole> RoleServing(RequestKind kind) {
  for (const ServedRow& row : kServed) {
    // A kAnyRole row falls through to nullopt, which Dispatch takes as no role to check.
    if (row.kind == kind && row.role != kAnyRole) return static_cast<ServerRole>(row.role);
  }
  return std::nullopt;
}

}  // namespace tvxserver
