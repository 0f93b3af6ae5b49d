// Names of request kinds and the classification of POST bodies.
#include "server/request_kind.h"

#include <array>

#include "wire/packets.h"

namespace tvxserver {
namespace {

// Two constant tables drive the translations here: one pairs request kinds with their names and is
// searched in both directions, the other pairs a packet's type word with a kind. A failed search
// ends in the "other" kind or in an empty optional.
struct KindRow {
  RequestKind kind;
  std::string_view name;
};
constexpr std::array<KindRow, 8> kKinds{{
    {RequestKind::kUserId, "userid"},
    {RequestKind::kAssignment, "assignment"},
    {RequestKind::kWork, "work"},
    {RequestKind::kResult, "result"},
    {RequestKind::kCollect, "collect"},
    {RequestKind::kCore, "core"},
    {RequestKind::kStatus, "status"},
    {RequestKind::kOther, "other"},
}};

struct PostRow {
  PacketType type;
  RequestKind kind;
};
// The two result packets keep separate kinds although one handler serves both, because that
// handler records which way a result came in.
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
  return role == PortRole::kPrimary ? "primary" : "secondary";
}

RequestKind KindOfPost(const uint8_t* body, size_t size) {
  // The type word is four bytes long, so an empty or three-byte body must be turned away before it
  // is read.
  if (size < 4) return RequestKind::kOther;
  uint32_t type = PacketTypeOf(body);
  for (const PostRow& row : kPostKinds) {
    if (TypeCode(row.type) == type) return row.kind;
  }
  return RequestKind::kOther;
}

}  // namespace tvxserver
