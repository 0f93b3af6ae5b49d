// The request metrics (see request_metrics.h).
#include "server/request_metrics.h"

#include <string>

#include "wire/packets.h"

namespace tvxserver {
namespace {

// Turns finished requests into counters and a histogram of times. ReplyPacketType reads the type
// word while the reply's body still exists; CountRequest later takes that number, counts the
// request and its time, and then decides whether a unit was issued or a result judged. Each name
// and help text is one constant, so that registering and counting use the same metric.
constexpr char kRequestsName[] = "tvx_requests_total";
constexpr char kRequestsHelp[] = "Requests answered, by kind, HTTP status and reply packet type.";
constexpr char kSecondsName[] = "tvx_request_seconds";
constexpr char kSecondsHelp[] = "Seconds from a complete request to its reply written, by kind.";
constexpr char kIssuedName[] = "tvx_units_issued_total";
constexpr char kIssuedHelp[] = "Work units handed out.";
constexpr char kReturnedName[] = "tvx_units_returned_total";
constexpr char kReturnedHelp[] = "Work units whose result was accepted.";
constexpr char kExpiredName[] = "tvx_units_expired_total";
constexpr char kExpiredHelp[] = "Work units whose deadline passed with no result accepted.";
constexpr char kResultsName[] = "tvx_results_total";
constexpr char kResultsHelp[] = "Result uploads, by acknowledgment code.";

constexpr char kNone[] = "none";

// Work and result replies begin with a type word; user-ID and assignment
// replies, the admin views and the core bundles do not.
bool RepliesWithType(RequestKind kind) {
  return kind == RequestKind::kWork || kind == RequestKind::kResult ||
         kind == RequestKind::kCollect;
}

// Faults that answer instead of the handler.
bool ReplacesHandler(FaultKind kind) {
  return kind == FaultKind::kClose || kind == FaultKind::kStatus || kind == FaultKind::kType;
}

}  // namespace

uint32_t ReplyPacketType(RequestKind kind, const Fault& fault, const Reply& reply) {
  // An HTTP refusal, or a body too short for the four-byte word, gives 0, which CountRequest
  // labels "none".
  if (reply.status != 200 || reply.body.size() < 4) return 0;
  // A type fault can put a typed packet in place of any kind's reply, so then the word is read
  // whatever the kind.
  if (!RepliesWithType(kind) && fault.kind != FaultKind::kType) return 0;
  return PacketTypeOf(reinterpret_cast<const uint8_t*>(reply.body.data()));
}

void RegisterRequestMetrics(Metrics& metrics) {
  metrics.CounterFor(kIssuedName, kIssuedHelp);
  metrics.CounterFor(kReturnedName, kReturnedHelp);
  metrics.CounterFor(kExpiredName, kExpiredHelp);
}

void CountRequest(Metrics& metrics, RequestKind kind, const Fault& fault, unsigned status,
                  uint32_t packet_type, bool replied, double seconds) {
  const std::string kind_name(KindName(kind));
  // With no reply written the type is dropped, so the early return below keeps the unit and result
  // counters still.
  const uint32_t type = replied ? packet_type : 0;
  metrics
      .CounterFor(kRequestsName, kRequestsHelp,
                  {{"kind", kind_name},
                   {"status", replied ? std::to_string(status) : kNone},
                   {"packet", type != 0 ? std::to_string(type) : kNone}})
      .Add();
  metrics.HistogramFor(kSecondsName, kSecondsHelp, {{"kind", kind_name}}).Observe(seconds);

  // With a type from ReplyPacketType, only work requests and result uploads get past here: other
  // kinds have one only through a type fault, which ReplacesHandler catches.
  if (ReplacesHandler(fault.kind) || type == 0) return;
  if (kind == RequestKind::kWork) {
    if (type == TypeCode(PacketType::kWorkAssignment)) metrics.CounterFor(kIssuedName, kIssuedHelp).Add();
    return;
  }
  // A result upload: the handler's acknowledgment.
  metrics.CounterFor(kResultsName, kResultsHelp, {{"code", std::to_string(type)}}).Add();
  // An accepted upload grows two metrics: tvx_results_total with code 400 and the returned units.
  if (type == TypeCode(AckType::kAccepted)) metrics.CounterFor(kReturnedName, kReturnedHelp).Add();
}

void CountExpiredUnits(Metrics& metrics, uint64_t units) {
  metrics.CounterFor(kExpiredName, kExpiredHelp).Add(units);
}

}  // namespace tvxserver
