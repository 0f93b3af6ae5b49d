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

// The unit of `science` numbered unit->id for this request, filled in.
std::optional<MadeUnit> MakeInstance(const ServerContext& ctx, const UnitScience& science,
                                     UnitRecord* unit) {
  std::optional<MadeUnit> made = MakeUnit(ctx.state.ticket_key(), unit->id, science);
  if (!made) return std::nullopt;
  unit->workunit_id = science.workunit_id;
  unit->digest = made->digest;
  unit->result_size = made->result_size;
  return made;
}

// An instance for this user: of the workunit that has waited longest for
// one and has none of theirs, else of a new workunit. Requests of this
// process at the same moment are given different workunits. The store has
// the last word (its constraint keeps one user from two instances of a
// workunit, across processes, and it asks again whether the workunit
// still needs one): when another process took the workunit meanwhile, the
// instance of a new workunit made beside it goes in instead, in the same
// commit.
IssuedUnit IssueInstance(ServerContext& ctx, uint64_t user_id, uint32_t machine_id, int64_t now) {
  WorkunitRecord existing;
  StateStore::Claim claim;  // held until the instance is recorded
  const ReadOutcome found = ctx.state.FindWorkunitFor(user_id, now, &existing, &claim);
  if (found == ReadOutcome::kFailed) return Refused(503, "workunits could not be looked up");
  UnitRecord unit;
  unit.id = ctx.state.ReserveUnitId();
  if (unit.id == 0) return Refused(503, "no unit number could be reserved");
  unit.user_id = user_id;
  unit.machine_id = machine_id;
  unit.core_number = ctx.config.core_number;
  unit.issued_at = now;
  unit.deadline_at = ctx.config.deadline_seconds >= 1 ? now + ctx.config.deadline_seconds
                                                      : std::numeric_limits<int64_t>::max();

  std::optional<UnitScience> science = FreshScience(unit.id, ctx.config.unit_steps);
  if (!science) return Refused(503, "no random bytes for a unit");
  StateStore::Fallback fresh{unit, WorkunitRecord{}};
  fresh.workunit.id = unit.id;
  fresh.workunit.steps = science->steps;
  fresh.workunit.particles = UnitParticles();
  fresh.workunit.seed = science->seed;
  fresh.workunit.created_at = now;
  std::optional<MadeUnit> fresh_made = MakeInstance(ctx, *science, &fresh.unit);
  if (!fresh_made) return Refused(503, "no secret for a unit");

  IssuedUnit out;
  bool used_fallback = false;
  AddOutcome added;
  if (found == ReadOutcome::kFound) {
    out.unit = unit;
    std::optional<MadeUnit> made = MakeInstance(
        ctx, UnitScience{existing.id, existing.steps, existing.seed}, &out.unit);
    if (!made) return Refused(503, "no secret for a unit");
    out.made = std::move(*made);
    added = ctx.state.AddInstance(out.unit, nullptr, &fresh, &used_fallback);
  } else {
    added = ctx.state.AddInstance(fresh.unit, &fresh.workunit);
    used_fallback = true;
  }
  switch (added) {
    case AddOutcome::kAdded:
      break;
    case AddOutcome::kTaken:
      // Results find their unit by digest, so two units never share one.
      return Refused(503, "unit digest collision");
    case AddOutcome::kStoreFailed:
      return Refused(500, "unit could not be stored");
  }
  if (used_fallback) {
    out.unit = fresh.unit;
    out.made = std::move(*fresh_made);
  }
  return out;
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

  const IssuedUnit issued = IssueInstance(ctx, user_id, request.machine_id, now);
  if (!issued.error.empty()) return HttpRefusal(issued.status, issued.error);
  const UnitRecord& unit = issued.unit;
  const MadeUnit& made = issued.made;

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
