// The admin views (see admin_views.h).
#include "server/admin_views.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "server/request_metrics.h"

namespace tvxserver {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Concurrent probes each write a file of their own. The name carries the
// file layer's temporary mark, so nothing that lists the state directory
// takes a probe left by a crash for state.
std::atomic<uint64_t> probe_sequence{0};

bool StateDirectoryWritable(const std::string& dir, std::string* why) {
  const std::string path = dir + "/health.tmp-probe-" +
                           std::to_string(probe_sequence.fetch_add(1, std::memory_order_relaxed));
  {
    // "x": never reuse (or follow a link planted at) an existing name.
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wbx"));
    if (!file) {
      *why = "state directory does not take a file: " + std::string(std::strerror(errno));
      return false;
    }
    const bool written = std::fputc('+', file.get()) != EOF && std::fflush(file.get()) == 0;
    const int saved = errno;
    if (!written) {
      std::remove(path.c_str());
      *why = "state directory does not take a write: " + std::string(std::strerror(saved));
      return false;
    }
  }
  if (std::remove(path.c_str()) != 0) {
    *why = "state directory does not let a file go: " + std::string(std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

bool StoreUsable(ServerContext& ctx, std::string* why) {
  // The embedded database lives in the state directory: a directory that
  // takes no file would fail the next commit. A database server is asked
  // itself, by the store's probe.
  if (ctx.config.db_url.empty() && !StateDirectoryWritable(ctx.config.state_dir, why)) return false;
  return ctx.state.Probe(why);
}

Reply HandleMetrics(ServerContext& ctx) {
  // Expiry happens with time, not with a request: the scrape is when it is
  // counted. A store that does not answer now is asked again next time.
  uint64_t expired = 0;
  if (ctx.state.SweepExpired(ctx.Now(), &expired) == ReadOutcome::kFound) {
    CountExpiredUnits(ctx.metrics, expired);
  }
  Reply reply;
  reply.body = ctx.metrics.Render();
  reply.content_type = kMetricsContentType;
  reply.note = "metrics";
  return reply;
}

Reply HandleHealth(ServerContext& ctx) {
  std::string why;
  Reply reply;
  reply.content_type = "text/plain";
  if (StoreUsable(ctx, &why)) {
    reply.body = "ok\n";
    reply.note = "healthy";
  } else {
    reply.status = 503;
    reply.body = "unhealthy: " + why + "\n";
    reply.note = "unhealthy: " + why;
  }
  return reply;
}

}  // namespace tvxserver
