// The work server: checks a work request (its fields and the tickets of
// the assignment) and answers with a work assignment followed by a fresh
// unit, recorded before it leaves. The assignment names this server, by its
// advertised address, as the work server for the result, and the
// configured collection server (by default this server too).
#include <cinttypes>
#include <cstdio>
#include <limits>

#include "wire/packets.h"
#include "wire/work_assignment.h"
#include "server/server_context.h"
#include "server/tickets.h"
#include "server/unit_source.h"

namespace tvxserver {
namespace {

constexpr char kCoreName[] = "Tarvex MD reference core";

Reply NotAuthenticated(std::string note) {
  WorkAssignment refusal{};
  refusal.type = TypeCode(PacketType::kNotAuthenticated);
  uint8_t packet[kWorkAssignmentSize];
  EncodeWorkAssignment(refusal, packet);
  return PacketReply(packet, sizeof packet, "refused: " + note);
}

// The first field of a work request that is not as a client sends it, or
// nullptr when all are.
const char* BadWorkField(const PacketHeader& h, uint32_t own_ip) {
  if (h.client_version != kPacketClientVersion) return "client_version";
  if (h.payload_length != 0) return "payload_length";
  if (h.machine_id < 1 || h.machine_id > 8) return "machine_id";
  if (h.fixed_a != kFixedA || h.fixed_b != kFixedB) return "fixed fields";
  if (h.work_marker != kWorkMarker) return "work_marker";
  if (h.core_number != kCoreFamilyDefault && h.core_number != kCoreFamilyClientType2) {
    return "core_number";
  }
  if (h.ws_ip != own_ip) return "ws_ip";
  return nullptr;
}

// Existing workunits tried before a new one is made: each one that another
// process gave this user, or filled, meanwhile is passed over for the next.
constexpr int kReplicaAttempts = 4;

struct IssuedUnit {
  UnitRecord unit;
  MadeUnit made;
  int status = 0;     // with error: the HTTP refusal
  std::string error;  // empty: recorded, ready to go out
};

IssuedUnit Refused(int status, std::string error) {
  IssuedUnit refused;
  refused.status = status;
  refused.error = std::move(error);
  return refused;
}

// An instance for this user: of the oldest workunit that still needs one
// and has none of theirs, else of a new workunit. The store has the last
// word (its constraint keeps one user from two instances of a workunit,
// across processes), so a workunit taken meanwhile only moves us on.
std::optional<IssuedUnit> IssueInstance(ServerContext& ctx, uint64_t user_id, uint32_t machine_id,
                                        int64_t now) {
  uint64_t after = 0;
  for (int attempt = 0; attempt <= kReplicaAttempts; ++attempt) {
    WorkunitRecord existing;
    ReadOutcome found = ReadOutcome::kMissing;
    if (attempt < kReplicaAttempts) {
      found = ctx.state.FindWorkunitFor(user_id, now, after, &existing);
      if (found == ReadOutcome::kFailed) return Refused(503, "workunits could not be looked up");
    }
    IssuedUnit out;
    UnitRecord& unit = out.unit;
    unit.id = ctx.state.ReserveUnitId();
    if (unit.id == 0) return Refused(503, "no unit number could be reserved");
    WorkunitRecord fresh;
    UnitScience science;
    if (found == ReadOutcome::kFound) {
      science = UnitScience{existing.id, existing.steps, existing.seed};
      unit.workunit_id = existing.id;
    } else {
      std::optional<UnitScience> made = FreshScience(unit.id, ctx.config.unit_steps);
      if (!made) return Refused(503, "no random bytes for a unit");
      science = *made;
      unit.workunit_id = unit.id;
      fresh.id = unit.id;
      fresh.steps = science.steps;
      fresh.particles = UnitParticles();
      fresh.seed = science.seed;
      fresh.created_at = now;
    }
    std::optional<MadeUnit> making = MakeUnit(ctx.state.ticket_key(), unit.id, science);
    if (!making) return Refused(503, "no secret for a unit");
    out.made = std::move(*making);
    // Results find their unit by digest, so two units must never share one.
    if (ctx.state.DigestKnown(out.made.digest)) return Refused(503, "unit digest collision");
    unit.user_id = user_id;
    unit.machine_id = machine_id;
    unit.core_number = ctx.config.core_number;
    unit.issued_at = now;
    unit.deadline_at = ctx.config.deadline_seconds >= 1 ? now + ctx.config.deadline_seconds
                                                        : std::numeric_limits<int64_t>::max();
    unit.digest = out.made.digest;
    unit.result_size = out.made.result_size;
    switch (ctx.state.AddInstance(unit, found == ReadOutcome::kFound ? nullptr : &fresh)) {
      case AddOutcome::kAdded:
        return out;
      case AddOutcome::kTaken:
        if (found != ReadOutcome::kFound) return Refused(503, "unit digest collision");
        after = existing.id;
        continue;
      case AddOutcome::kStoreFailed:
        return Refused(500, "unit could not be stored");
    }
  }
  return std::nullopt;
}

}  // namespace

Reply HandleWork(ServerContext& ctx, const RequestInfo& info, std::string_view body) {
  if (body.size() != kPacketHeaderSize) return HttpRefusal(400, "work request of wrong size");
  PacketHeader request;
  DecodePacketHeader(reinterpret_cast<const uint8_t*>(body.data()), &request);
  // The client names the work server it was sent to: our advertised address.
  const uint32_t own_ip = AdvertisedIp(ctx.config, info);
  if (const char* field = BadWorkField(request, own_ip)) {
    return NotAuthenticated(std::string("bad ") + field);
  }
  // The sum wraps like the client's 64-bit addition did.
  const uint64_t user_id = request.user_machine_sum - request.machine_id;
  const int64_t now = ctx.Now();
  if (!TicketsValid(ctx.state.ticket_key(), user_id, own_ip,
                    Tickets{request.ticket1, request.ticket2}, now)) {
    return NotAuthenticated("tickets do not check");
  }
  // Tickets go only to issued users; this holds it for tickets minted
  // before that rule too.
  switch (ctx.state.LookUpUser(user_id)) {
    case ReadOutcome::kFound:
      break;
    case ReadOutcome::kMissing:
      return NotAuthenticated("user not issued");
    case ReadOutcome::kFailed:
      return HttpRefusal(503, "user ID could not be looked up");
  }

  std::optional<IssuedUnit> issued = IssueInstance(ctx, user_id, request.machine_id, now);
  if (!issued) return HttpRefusal(503, "no unit could be issued");
  if (!issued->error.empty()) return HttpRefusal(issued->status, issued->error);
  const UnitRecord& unit = issued->unit;
  const MadeUnit& made = issued->made;

  WorkAssignment assignment{};
  assignment.type = TypeCode(PacketType::kWorkAssignment);
  assignment.core_number = ctx.config.core_number;
  assignment.word_8 = kPacketClientVersion;
  assignment.payload_length = static_cast<uint32_t>(made.data.size());
  assignment.ws_ip = own_ip;
  assignment.ws_port = AdvertisedPort(ctx.config, info);
  SetTextField(assignment.core_name, kCoreName);
  assignment.deadline_seconds = ctx.config.deadline_seconds;
  assignment.cs_ip = ctx.config.collection_server_given ? ctx.config.collection_server : own_ip;
  uint8_t packet[kWorkAssignmentSize];
  EncodeWorkAssignment(assignment, packet);

  Reply reply = PacketReply(packet, sizeof packet, "");
  reply.body += made.data;
  char note[128];
  std::snprintf(note, sizeof note,
                "unit %" PRIu64 " of workunit %" PRIu64 " to user %016" PRIX64 " machine %u",
                unit.id, unit.workunit_id, user_id, request.machine_id);
  reply.note = note;
  return reply;
}

}  // namespace tvxserver
