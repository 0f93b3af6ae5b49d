// The assignment server: user IDs (type 11) and assignments (type 10).
// Every assignment names a work server, with tickets for the asking user
// and that work server, a line of news and a core_url pointing at our own
// core download host or the configured one. The work server is the next
// healthy one of the configured work servers or, when none are configured,
// this server itself (by its advertised address). Tickets go only to user
// IDs we issued.
#include <cstdio>

#include "wire/packets.h"
#include "server/server_context.h"
#include "server/tickets.h"

namespace tvxserver {
namespace {

// The client asks for a user ID only when it has none stored, so a client
// whose ID we do not know (made up, or lost with our state) would never
// recover on its own. It gets an authentic reply that names no work server
// and no tickets: it logs the news, reports an invalid work-server address
// and tries again after its back-off, and the news tells the volunteer the
// way out.
Reply UnknownUser(const AssignmentRequest& request) {
  AssignmentReply reply{};
  reply.work_server_ip = 0;
  static constexpr char kNews[] =
      "This user ID is unknown here. Stop the client, delete machinedependent.dat and start it again for a new ID.";
  static_assert(sizeof kNews <= sizeof reply.news);
  SetTextField(reply.news, kNews);
  reply.answer = ChallengeAnswer(request.challenge);
  uint8_t packet[kAssignmentReplySize];
  EncodeAssignmentReply(reply, packet);
  char note[96];
  std::snprintf(note, sizeof note, "refused: user %016llX is unknown, no tickets",
                static_cast<unsigned long long>(request.user_id));
  return PacketReply(packet, sizeof packet, note);
}

}  // namespace

Reply HandleUserId(ServerContext& ctx, const RequestInfo&, std::string_view body) {
  if (body.size() != kAssignmentRequestSize) return HttpRefusal(400, "user-ID request of wrong size");
  std::optional<uint64_t> id = ctx.state.IssueUser(ctx.Now());
  if (!id) return HttpRefusal(500, "user ID could not be stored");
  uint8_t reply[kUserIdReplySize];
  EncodeUserIdReply(*id, reply);
  char note[64];
  std::snprintf(note, sizeof note, "user %016llX", static_cast<unsigned long long>(*id));
  return PacketReply(reply, sizeof reply, note);
}

Reply HandleAssignment(ServerContext& ctx, const RequestInfo& info, std::string_view body) {
  if (body.size() != kAssignmentRequestSize) {
    return HttpRefusal(400, "assignment request of wrong size");
  }
  AssignmentRequest request;
  DecodeAssignmentRequest(reinterpret_cast<const uint8_t*>(body.data()), &request);
  if (request.fixed_a != kFixedA || request.fixed_b != kFixedB ||
      request.as_marker != kAssignmentMarker) {
    return HttpRefusal(400, "assignment request with bad fixed fields");
  }
  if (request.user_id == 0) return HttpRefusal(400, "assignment request without a user ID");
  switch (ctx.state.LookUpUser(request.user_id)) {
    case ReadOutcome::kFound:
      break;
    case ReadOutcome::kMissing:
      return UnknownUser(request);
    case ReadOutcome::kFailed:
      // Not an answer about the user: the client tries again later and
      // keeps its ID.
      return HttpRefusal(503, "user ID could not be looked up");
  }

  uint32_t work_server_ip = AdvertisedIp(ctx.config, info);
  if (!ctx.work_servers.empty()) {
    // The client backs off and asks again: by then a server may be back.
    const std::optional<uint32_t> picked = ctx.work_servers.Pick();
    if (!picked) {
      Reply refusal = HttpRefusal(503, "no healthy work server");
      refusal.body = refusal.note + "\n";
      return refusal;
    }
    work_server_ip = *picked;
  }
  AssignmentReply reply{};
  reply.work_server_ip = work_server_ip;
  // The URL is checked to fit when the configuration is read.
  SetTextField(reply.core_url, AdvertisedCoreUrl(ctx.config, info).c_str());
  // The news is checked to fit when the configuration is read.
  SetTextField(reply.news, ctx.config.news.c_str());
  reply.answer = ChallengeAnswer(request.challenge);
  Tickets tickets = MintTickets(ctx.state.ticket_key(), request.user_id, work_server_ip, ctx.Now());
  reply.ticket1 = tickets.ticket1;
  reply.ticket2 = tickets.ticket2;

  uint8_t packet[kAssignmentReplySize];
  EncodeAssignmentReply(reply, packet);
  char note[96];
  std::snprintf(note, sizeof note, "user %016llX challenge %08X",
                static_cast<unsigned long long>(request.user_id), request.challenge);
  return PacketReply(packet, sizeof packet, note);
}

}  // namespace tvxserver
