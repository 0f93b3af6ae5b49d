// Load on tvx-server beside a reference web server, in one run: nginx
// serving a 512-byte static file to 500 connections, measured with wrk;
// then tvx-server (one process, its SQLite store committing in groups, each
// answer given only once what it changed is durable) under the protocol's
// mix from the same number of connections, the same number of client
// threads and for the same time. Prints the requests per second of each,
// their ratios, the 99th-percentile latency and every failed request; a
// failed request fails the run.
//
// wrk keeps its connections alive by default, and so does a front like
// nginx with its pool of connections to the server: the comparison
// reported as the ratio the goal names is tvx-server with kept connections
// against nginx with kept connections. Both are measured a second time
// with a new connection for each request (wrk sending "Connection: close";
// the protocol driver opening and closing a connection per request, as
// the real client does when it talks to the server directly), which shows
// what the connections alone cost.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "nginx_static_host.h"
#include "protocol_load.h"
#include "server/server_harness.h"
#include "support/temp_dir.h"
#include "support/tvx_server.h"
#include "wrk_run.h"

namespace {

using tvxbench::WrkFigures;

constexpr int kConnections = 500;
// wrk's own default; the protocol driver runs as many threads.
constexpr int kClientThreads = 2;
constexpr int kSeconds = 10;
constexpr size_t kFileSize = 512;

void PrintRow(const char* what, double rate, double p99, uint64_t failed) {
  std::printf("  %-44s %10.0f %9.1f %8llu\n", what, rate, p99,
              static_cast<unsigned long long>(failed));
}

// What the server's group commits did during a run, from its /metrics.
struct CommitFigures {
  double commits = 0;
  double changes = 0;   // state changes committed, over all commits
  double seconds = 0;   // the commits' time, over all of them
};

// The value of one series in a /metrics text; 0 when it is missing.
double Series(const std::string& metrics, const std::string& series) {
  std::istringstream text(metrics);
  for (std::string line; std::getline(text, line);) {
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  return 0;
}

CommitFigures CommitsOf(const tvxtest::ServerProcess& server) {
  const std::string metrics = tvxtest::Get(server.admin, "/metrics").body;
  CommitFigures f;
  f.commits = Series(metrics, "tvx_store_batch_size_count");
  f.changes = Series(metrics, "tvx_store_batch_size_sum");
  f.seconds = Series(metrics, "tvx_store_seconds_sum{op=\"commit\"}");
  return f;
}

// One tvx-server on a fresh state directory of its own, under the
// protocol's mix; false (with the reason in *error) when it did not start
// or did not stop cleanly.
bool RunServerLoad(const tvxtest::TempDir& dir, const std::string& name, bool keep_alive,
                   tvxbench::ProtocolLoadFigures* mix, CommitFigures* commits,
                   std::string* error) {
  tvxtest::ServerProcess server;
  // The 500 clients all come from 127.0.0.1: the per-address limits,
  // which exist to stop one address doing that, are lifted.
  if (!server.Start({"--state", dir / (name + "-state"), "--log", dir / (name + "-requests.log"),
                     "--max-per-address", "0", "--user-id-rate", "0", "--work-rate", "0"})) {
    *error = "tvx-server did not start";
    return false;
  }
  tvxbench::ProtocolLoadOptions load;
  load.port = server.primary;
  load.threads = kClientThreads;
  load.connections = kConnections;
  load.seconds = kSeconds;
  load.keep_alive = keep_alive;
  *mix = tvxbench::RunProtocolLoad(load);
  *commits = CommitsOf(server);
  if (!server.Stop()) {
    *error = "tvx-server did not stop cleanly";
    return false;
  }
  return true;
}

double Rate(const tvxbench::ProtocolLoadFigures& mix) {
  return mix.seconds > 0 ? static_cast<double>(mix.requests) / mix.seconds : 0;
}

double Ratio(double ours, double theirs) { return theirs > 0 ? ours / theirs : 0; }

void BM_ServerLoad(benchmark::State& state) {
  for (auto _ : state) {
    tvxtest::TempDir dir;
    WrkFigures kept;
    WrkFigures fresh;
    {
      tvxbench::NginxStaticHost nginx(dir.path(), std::string(kFileSize, 'x'));
      if (nginx.port() == 0) {
        state.SkipWithError(("nginx did not start: " + nginx.Failure()).c_str());
        return;
      }
      tvxbench::WrkOptions o;
      o.url = nginx.Url();
      o.threads = kClientThreads;
      o.connections = kConnections;
      o.seconds = kSeconds;
      kept = tvxbench::RunWrk(o);
      o.headers = {"Connection: close"};
      fresh = tvxbench::RunWrk(o);
    }
    for (const WrkFigures* f : {&kept, &fresh}) {
      if (!f->ok) {
        state.SkipWithError(f->error.c_str());
        return;
      }
    }

    tvxbench::ProtocolLoadFigures mix_kept;
    tvxbench::ProtocolLoadFigures mix_fresh;
    CommitFigures commits_kept;
    CommitFigures commits_fresh;
    std::string error;
    if (!RunServerLoad(dir, "kept", true, &mix_kept, &commits_kept, &error) ||
        !RunServerLoad(dir, "fresh", false, &mix_fresh, &commits_fresh, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    const double rate_kept = Rate(mix_kept);
    const double rate_fresh = Rate(mix_fresh);
    const double ratio = Ratio(rate_kept, kept.requests_per_s);
    state.counters["nginx_rps"] = kept.requests_per_s;
    state.counters["nginx_close_rps"] = fresh.requests_per_s;
    state.counters["server_rps"] = rate_kept;
    state.counters["server_close_rps"] = rate_fresh;
    state.counters["ratio"] = ratio;
    state.counters["p99_ms"] = mix_kept.p99_ms;
    state.counters["close_p99_ms"] = mix_fresh.p99_ms;
    state.counters["failed"] = static_cast<double>(mix_kept.failures + mix_fresh.failures);

    std::printf("\n%d connections, %d client threads, %d s each, one after the other:\n",
                kConnections, kClientThreads, kSeconds);
    std::printf("  %-44s %10s %9s %8s\n", "", "requests/s", "p99 ms", "failed");
    PrintRow("nginx, 512-byte file, keep-alive (wrk)", kept.requests_per_s, kept.p99_ms,
             kept.failures);
    PrintRow("nginx, 512-byte file, new connection each", fresh.requests_per_s, fresh.p99_ms,
             fresh.failures);
    PrintRow("tvx-server, protocol mix, keep-alive", rate_kept, mix_kept.p99_ms,
             mix_kept.failures);
    PrintRow("tvx-server, protocol mix, new connection each", rate_fresh, mix_fresh.p99_ms,
             mix_fresh.failures);
    for (const bool kept_mode : {true, false}) {
      const tvxbench::ProtocolLoadFigures& mix = kept_mode ? mix_kept : mix_fresh;
      const CommitFigures& c = kept_mode ? commits_kept : commits_fresh;
      std::printf("  tvx-server, %s: %llu user ID, %llu assignment, %llu work, %llu result"
                  " on %llu connections;\n    %.0f commits of %.1f changes, %.2f ms each\n",
                  kept_mode ? "keep-alive" : "new connection each",
                  static_cast<unsigned long long>(mix.by_kind[0]),
                  static_cast<unsigned long long>(mix.by_kind[1]),
                  static_cast<unsigned long long>(mix.by_kind[2]),
                  static_cast<unsigned long long>(mix.by_kind[3]),
                  static_cast<unsigned long long>(mix.connections), c.commits,
                  c.commits > 0 ? c.changes / c.commits : 0,
                  c.commits > 0 ? 1000 * c.seconds / c.commits : 0);
    }
    std::printf("  keep-alive to nginx keep-alive:           %.3f (goal: at least 0.2, p99 under"
                " 100 ms)\n",
                ratio);
    std::printf("  new connection each to nginx keep-alive:  %.3f\n",
                Ratio(rate_fresh, kept.requests_per_s));
    std::printf("  new connection each to nginx, the same:   %.3f\n\n",
                Ratio(rate_fresh, fresh.requests_per_s));
    if (mix_kept.failures != 0 || mix_fresh.failures != 0 || kept.failures != 0 ||
        fresh.failures != 0) {
      state.SkipWithError("requests failed under load");
    }
  }
}
BENCHMARK(BM_ServerLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
