// What the server counts about the requests it answers, all at one place:
// the end of each request in the session, from the request's kind, the
// fault that shaped it and the reply itself (its HTTP status and, for the
// protocol's typed packets, the type word). The handlers count nothing, so
// each metric has exactly one place where it grows.
//
//   tvx_requests_total{kind,status,packet}  every request answered (or closed
//       by a fault); status is the HTTP status ("none" when no reply was
//       written), packet the type word of a work or result reply ("none" for
//       replies that carry none)
//   tvx_request_seconds{kind}  from the complete request to the reply written
//   tvx_units_issued_total     work assignments (type 200) handed out
//   tvx_units_returned_total   results accepted (acknowledgment 400)
//   tvx_units_expired_total    units whose deadline passed with no result
//       accepted, counted from the state when /metrics is asked for (most
//       clients drop an expired unit without a word, so no request could
//       count them); a late result changes nothing (it is refused, 440)
//   tvx_results_total{code}    result uploads by acknowledgment code
//
// Replies that a fault put in place of the handler's (close, status, type)
// count as requests only: no unit was issued and no result was judged.
#ifndef TVX_SERVER_REQUEST_METRICS_H
#define TVX_SERVER_REQUEST_METRICS_H

#include "server/faults.h"
#include "server/metrics.h"
#include "server/request_kind.h"
#include "server/server_context.h"

namespace tvxserver {

// Registers the unlabelled counters, so that a scrape shows them (at 0)
// before the first unit.
void RegisterRequestMetrics(Metrics& metrics);

// The type word a reply begins with: that of a work or result reply, or
// the one a type fault put in place of the handler's; 0 for a reply that
// carries none. Taken when the reply is formatted, since its body is let go
// before the request is counted.
uint32_t ReplyPacketType(RequestKind kind, const Fault& fault, const Reply& reply);

// Adds units found expired since the last scrape (StateStore::SweepExpired).
void CountExpiredUnits(Metrics& metrics, uint64_t units);

// Counts one finished request from its HTTP status and reply type word.
// replied is false when the connection was closed without a reply.
void CountRequest(Metrics& metrics, RequestKind kind, const Fault& fault, unsigned status,
                  uint32_t packet_type, bool replied, double seconds);

}  // namespace tvxserver

#endif  // TVX_SERVER_REQUEST_METRICS_H
