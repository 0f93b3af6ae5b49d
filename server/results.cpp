// The work and collection server's result intake: checks the upload's
// header, the result's size and seal and the unit digest inside it, and
// accepts each unit's result once. Every refusal is one of the
// acknowledgment codes, so the client learns whether trying again helps.
#include <cinttypes>
#include <cstdio>

#include "wire/packets.h"
#include "server/server_context.h"
#include "server/unit_source.h"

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

}  // namespace

Reply HandleResult(ServerContext& ctx, const RequestInfo& info, std::string_view body) {
  if (body.size() < kPacketHeaderSize) return HttpRefusal(400, "result upload shorter than its header");
  PacketHeader header;
  DecodePacketHeader(reinterpret_cast<const uint8_t*>(body.data()), &header);
  std::string_view payload = body.substr(kPacketHeaderSize);

  // An announced length of zero has its own code, so it is tested before the comparison of
  // lengths, which an empty payload would pass.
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
      return Ack(AckType::kSignatureMismatch, "result seal does not match");
    case ResultFault::kForeign:
      return Ack(AckType::kUnitProblem, "not a result of our core");
  }

  // This is a copy of the record, so the tests below judge the unit as it was at this moment.
  std::optional<UnitRecord> unit = ctx.state.FindUnitByDigest(result.unit_digest);
  if (!unit) return Ack(AckType::kUnknownUnit, "no unit with digest " + result.unit_digest);
  char which[48];
  std::snprintf(which, sizeof which, "unit %" PRIu64, unit->id);
  // Comes before the deadline test, so a client that repeats an accepted upload late still hears
  // that the result was received.
  if (unit->state == UnitState::kAccepted) return Ack(AckType::kAlreadyReceived, which);
  const int64_t now = ctx.Now();
  // The deadline second itself still counts: with a deadline of 1000, a result at 1000 passes and
  // one at 1001 is refused.
  if (now > unit->deadline_at) return Ack(AckType::kDeadlinePassed, which);
  if (header.core_number != unit->core_number) return Ack(AckType::kWrongCoreType, which);
  if (payload.size() != unit->result_size) return Ack(AckType::kIncompletePayload, which);

  const uint32_t via = TypeCode(info.kind == RequestKind::kCollect
                                    ? PacketType::kResultsToCollectionServer
                                    : PacketType::kResultsToWorkServer);
  // Accept has the last word, because two uploads for one unit may both pass the state test above
  // on different threads; the one that comes second is then answered as a duplicate.
  switch (ctx.state.Accept(unit->id, now, via)) {
    case AcceptOutcome::kAccepted:
      return Ack(AckType::kAccepted, which);
    case AcceptOutcome::kDuplicate:
      return Ack(AckType::kAlreadyReceived, which);
    case AcceptOutcome::kUnknown:
      return Ack(AckType::kUnknownUnit, which);
    case AcceptOutcome::kStoreFailed:
      break;
  }
  // Reached only when the store failed. No acknowledgment is sent, so the client is not told that
  // its result was taken.
  return HttpRefusal(500, std::string(which) + " could not be stored");
}

}  // namespace tvxserver
