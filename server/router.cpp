// Routing of a request to its handler, the status report, and the small
// reply helpers all handlers share.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "server/admin_views.h"
#include "server/server_context.h"
#include "wire/dotted_quad.h"

namespace tvxserver {

int64_t ServerContext::Now() const {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count() +
         config.clock_offset;
}

Reply PacketReply(const uint8_t* packet, size_t size, std::string note) {
  Reply reply;
  reply.body.assign(reinterpret_cast<const char*>(packet), size);
  reply.note = std::move(note);
  return reply;
}

Reply HttpRefusal(unsigned status, std::string note) {
  Reply reply;
  reply.status = status;
  reply.content_type = "text/plain";
  reply.note = std::move(note);
  return reply;
}

std::string DottedAddress(uint32_t ip) { return FormatDottedQuad(ip).text; }

Reply HandleStatus(ServerContext& ctx) {
  Reply reply;
  reply.body = ctx.state.StatusJson();
  reply.content_type = "application/json";
  reply.note = "status";
  return reply;
}

Reply HandlePage(ServerContext& ctx, std::string_view target) {
  StoreFigures figures(ctx.state);
  return PageReply(figures, ctx.web, target);
}

Reply Dispatch(ServerContext& ctx, const RequestInfo& info, std::string_view body,
               std::string_view target) {
  // Each listener serves only its own share: the admin views never reach
  // the public, the protocol never reaches the admin port.
  if (!ServedOn(info.kind, info.role)) return HttpRefusal(404, "no such path");
  // A process answers only for the roles it has; a client sent here by
  // mistake learns that nothing here will take its request.
  if (const std::optional<ServerRole> role = RoleServing(info.kind);
      role && !HasRole(ctx.config.roles, *role)) {
    Reply refusal = HttpRefusal(404, "not served here: this process has no " +
                                         std::string(ServerRoleName(*role)) + " role");
    refusal.body = refusal.note + "\n";
    return refusal;
  }
  // GETs of unknown paths are refused by the session; what is left is a
  // POST whose type word is none of ours.
  switch (info.kind) {
    case RequestKind::kUserId:
      return HandleUserId(ctx, info, body);
    case RequestKind::kAssignment:
      return HandleAssignment(ctx, info, body);
    case RequestKind::kWork:
      return HandleWork(ctx, info, body);
    case RequestKind::kResult:
    case RequestKind::kCollect:
      return HandleResult(ctx, info, body);
    case RequestKind::kCore:
      return HandleCore(ctx, target);
    case RequestKind::kStatus:
      return HandleStatus(ctx);
    case RequestKind::kMetrics:
      return HandleMetrics(ctx);
    case RequestKind::kHealth:
      return HandleHealth(ctx);
    case RequestKind::kPage:
      return HandlePage(ctx, target);
    case RequestKind::kOther:
      break;
  }
  return HttpRefusal(400, "not a packet of ours");
}

}  // namespace tvxserver
