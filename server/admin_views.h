// The operator's views of a running server: GET /metrics (the metrics in
// the Prometheus text format) and GET /health (whether the server can do
// its work: 200 "ok" or 503 with the reason). /status, the stored state as
// JSON, is HandleStatus in the router. /status and /metrics are served on
// the admin listener only, since they list user IDs and unit digests and
// the server's load; /health on every listener, because load balancers
// probe the public port.
#ifndef TVX_SERVER_ADMIN_VIEWS_H
#define TVX_SERVER_ADMIN_VIEWS_H

#include <string>

#include "server/server_context.h"

namespace tvxserver {

// The content type of the metrics text, as scrapers expect it.
constexpr char kMetricsContentType[] = "text/plain; version=0.0.4";

Reply HandleMetrics(ServerContext& ctx);
Reply HandleHealth(ServerContext& ctx);

// True when the state store can take a change: with the embedded database,
// its directory accepts a new file (so it is there, writable and not full)
// and the database answers a lookup; with a database server, that server
// answers and takes writes. Otherwise false with the reason.
bool StoreUsable(ServerContext& ctx, std::string* why);

}  // namespace tvxserver

#endif  // TVX_SERVER_ADMIN_VIEWS_H
