// The work and collection server's result intake: checks the upload's
// header, the result's size and checksum and the unit digest inside it,
// that the result comes from the user the unit was issued to and carries
// the MAC of the unit's secret, and accepts each unit's result once. Every
// refusal is one of the acknowledgment codes, so the client learns whether
// trying again helps.
#include <cinttypes>
#include <cstdio>

#include "wire/packets.h"
#include "server/server_context.h"
#include "server/unit_source.h"
#include "server/validation.h"
#include "server/metrics.h"

namespace tvxserver {
namespace {

// Judges an uploaded result in stages, from the header through the result's own contents to the
// unit's stored record, and stops at the first stage that fails. Verdicts travel as acknowledgment
// packets in a reply with status 200; only an upload too short for a header and a failed store
// become HTTP errors.
Reply Ack(AckType type, std::string note) {
  uint8_t packet[kResultAckSize];
  EncodeResultAck(type, packet);
  char code[16];
  std::snprintf(code, sizeof code, "ack %u: ", TypeCode(type));
  return PacketReply(packet, sizeof packet, code + note);
}

// tvx_results_validated_total: results that validation found valid or
// invalid (a result stays pending until its workunit has a quorum).
void CountValidated(Metrics& metrics, uint32_t valid, uint32_t invalid) {
  static constexpr char kName[] = "tvx_results_validated_total";
  static constexpr char kHelp[] = "Results whose validation decided them, by the state decided.";
  metrics.CounterFor(kName, kHelp, {{"state", "valid"}}).Add(valid);
  metrics.CounterFor(kName, kHelp, {{"state", "invalid"}}).Add(invalid);
}

}  // namespace

Reply HandleResult(ServerContext& ctx, const RequestInfo& info, std::string_view body) {
  if (body.size() < kPacketHeaderSize) return HttpRefusal(400, "result upload shorter than its header");
  PacketHeader header;
  DecodePacketHeader(reinterpret_cast<const uint8_t*>(body.data()), &header);
  std::string_view payload = body.substr(kPacketHeaderSize);

  if (header.payload_length == 0) return Ack(AckType::kZeroDataSize, "no result data");
  if (payload.size() != header.payload_length) return Ack(AckType::kIncompletePayload, "payload length differs");
  if (header.client_version != kPacketClientVersion || header.fixed_a != kFixedA ||
      header.fixed_b != kFixedB || header.machine_id < 1 || header.machine_id > 8) {
    return Ack(AckType::kUnitProblem, "bad header fields");
  }

  ResultSummary result = ReadResult(payload);
  switch (result.fault) {
    case ResultFault::kNone:
      break;
    case ResultFault::kSize:
      return Ack(AckType::kIncompletePayload, "result of wrong size");
    case ResultFault::kDamaged:
      return Ack(AckType::kSignatureMismatch, "result checksum does not match");
    case ResultFault::kForeign:
      return Ack(AckType::kUnitProblem, "not a result of our core");
  }

  // The digest names the unit; it is no proof and never goes into the log.
  UnitRecord unit;
  switch (ctx.state.FindUnitByDigest(result.unit_digest, &unit)) {
    case ReadOutcome::kFound:
      break;
    case ReadOutcome::kMissing:
      return Ack(AckType::kUnknownUnit, "no unit with this digest");
    case ReadOutcome::kFailed:
      // The client keeps a result it could not deliver; an unknown-unit
      // acknowledgment would make it drop one we may well hold a unit for.
      return HttpRefusal(503, "unit could not be looked up");
  }
  char which[48];
  std::snprintf(which, sizeof which, "unit %" PRIu64, unit.id);
  // Who may deliver: only the user the unit was sent to, whatever machine
  // ID it comes with now (a volunteer may renumber a client whose queue
  // stays, and the machine ID proves nothing another user could not type).
  // Another user's upload will never be taken, so the refusal is one the
  // client gives up on, and it tells nothing of the unit's state.
  const uint64_t user_id = header.user_machine_sum - header.machine_id;
  if (user_id != unit.user_id) {
    char note[96];
    std::snprintf(note, sizeof note, "%s is not user %016" PRIX64 "'s", which, user_id);
    return Ack(AckType::kUnitProblem, note);
  }
  // A result of the older format for a unit that has a secret comes from
  // an older core than the unit needs.
  if (payload.size() < unit.result_size) return Ack(AckType::kCoreVersionTooOld, which);
  if (payload.size() != unit.result_size) return Ack(AckType::kIncompletePayload, which);
  // Without the unit's secret nobody can make this MAC; damage in transit
  // breaks it too, so the client may send again.
  if (!ResultSealedBy(ctx.state.ticket_key(), unit.id, unit.result_size, payload)) {
    return Ack(AckType::kSignatureMismatch, std::string(which) + ": result MAC does not match");
  }
  if (unit.state == UnitState::kAccepted) return Ack(AckType::kAlreadyReceived, which);
  const int64_t now = ctx.Now();
  if (now > unit.deadline_at) return Ack(AckType::kDeadlinePassed, which);
  if (header.core_number != unit.core_number) return Ack(AckType::kWrongCoreType, which);

  const uint32_t via = TypeCode(info.kind == RequestKind::kCollect
                                    ? PacketType::kResultsToCollectionServer
                                    : PacketType::kResultsToWorkServer);
  // The result is kept as uploaded, under its user's name and team as the
  // upload's header gives them, and validated with the other results of
  // its workunit in the same transaction.
  KeptResult kept;
  kept.unit_id = unit.id;
  kept.workunit_id = unit.workunit_id;
  kept.user_id = unit.user_id;
  kept.user_name = UserNameField(header.user_name, sizeof header.user_name);
  kept.team = TeamField(header.team, sizeof header.team);
  kept.machine_id = header.machine_id;
  kept.accepted_at = now;
  kept.accepted_via = via;
  kept.digest = ResultDigest(payload);
  kept.blob_hash = Sha256Hex(payload);
  if (kept.digest.empty() || kept.blob_hash.empty()) {
    return HttpRefusal(500, std::string(which) + ": the result could not be hashed");
  }
  uint32_t made_valid = 0;
  uint32_t made_invalid = 0;
  switch (ctx.state.AcceptResult(kept, std::string(payload), &made_valid, &made_invalid)) {
    case AcceptOutcome::kAccepted:
      CountValidated(ctx.metrics, made_valid, made_invalid);
      return Ack(AckType::kAccepted, which);
    case AcceptOutcome::kDuplicate:
      return Ack(AckType::kAlreadyReceived, which);
    case AcceptOutcome::kUnknown:
      return Ack(AckType::kUnknownUnit, which);
    case AcceptOutcome::kStoreFailed:
      break;
  }
  return HttpRefusal(500, std::string(which) + " could not be stored");
}

}  // namespace tvxserver
