// The kinds of request the server tells apart, and the listeners a request
// can arrive on (the two public ports and the admin port). Fault rules, the
// request log and the request metrics name them.
#ifndef TVX_SERVER_REQUEST_KIND_H
#define TVX_SERVER_REQUEST_KIND_H

#include <cstdint>
#include <optional>
#include <string_view>

#include "server/roles.h"

namespace tvxserver {

enum class RequestKind {
  kUserId,      // POST, packet type 11
  kAssignment,  // POST, packet type 10
  kWork,        // POST, packet type 100
  kResult,      // POST, packet type 300 (to the work server)
  kCollect,     // POST, packet type 600 (to the collection server)
  kCore,        // GET of a core bundle
  kStatus,      // GET /status (admin listener only)
  kOther,       // anything else: refused
  kHealth,      // GET /health (every listener)
  kMetrics,     // GET /metrics (admin listener only)
  kPage,        // GET of a project page (web_query.h)
};

enum class PortRole { kPrimary, kSecondary, kAdmin };

std::string_view KindName(RequestKind kind);
std::optional<RequestKind> KindFromName(std::string_view name);
std::string_view RoleName(PortRole role);

// The kind of a POST body, from its leading type word.
RequestKind KindOfPost(const uint8_t* body, size_t size);

// The kind of a GET of this target (kOther for none of ours). Only the
// pages take a query; every other path is matched whole.
RequestKind KindOfGet(std::string_view path);

// Whether a listener of this role serves requests of this kind: the admin
// views (state, metrics) only on the admin port, the protocol only on the
// public ones, the health check on all.
bool ServedOn(RequestKind kind, PortRole role);

// The role a process must have to serve requests of this kind; nothing
// for the kinds every process serves (the health check, the admin views).
std::optional<ServerRole> RoleServing(RequestKind kind);

}  // namespace tvxserver

#endif  // TVX_SERVER_REQUEST_KIND_H
