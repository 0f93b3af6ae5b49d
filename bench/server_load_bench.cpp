// Load on tvx-server beside a reference web server, in one run: nginx
// serving a 512-byte static file to 500 connections, measured with wrk;
// then tvx-server (one process, its SQLite store committing in groups, each
// answer given only once what it changed is durable) under the protocol's
// mix from the same number of connections, the same number of client
// threads and for the same time. Prints the requests per second of each,
// their ratio, the 99th-percentile latency and every failed request; a
// failed request fails the run.
//
// The protocol closes its connection after every reply (the client opens
// a fresh one for each conversation), while wrk keeps its connections
// alive by default. The comparison that measures tvx-server against that
// default is the one reported as the ratio; nginx is measured a second
// time with a new connection for each request (wrk sending
// "Connection: close"), which shows what the connections alone cost.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "nginx_static_host.h"
#include "protocol_load.h"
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

    tvxtest::ServerProcess server;
    // The 500 clients all come from 127.0.0.1: the per-address limits,
    // which exist to stop one address doing that, are lifted.
    if (!server.Start({"--state", dir / "state", "--log", dir / "requests.log",
                       "--max-per-address", "0", "--user-id-rate", "0", "--work-rate", "0"})) {
      state.SkipWithError("tvx-server did not start");
      return;
    }
    tvxbench::ProtocolLoadOptions load;
    load.port = server.primary;
    load.threads = kClientThreads;
    load.connections = kConnections;
    load.seconds = kSeconds;
    const tvxbench::ProtocolLoadFigures mix = tvxbench::RunProtocolLoad(load);
    const bool stopped = server.Stop();
    const double rate = mix.seconds > 0 ? static_cast<double>(mix.requests) / mix.seconds : 0;

    const double ratio = kept.requests_per_s > 0 ? rate / kept.requests_per_s : 0;
    const double fresh_ratio = fresh.requests_per_s > 0 ? rate / fresh.requests_per_s : 0;
    state.counters["nginx_rps"] = kept.requests_per_s;
    state.counters["nginx_close_rps"] = fresh.requests_per_s;
    state.counters["server_rps"] = rate;
    state.counters["ratio"] = ratio;
    state.counters["p99_ms"] = mix.p99_ms;
    state.counters["failed"] = static_cast<double>(mix.failures);

    std::printf("\n%d connections, %d client threads, %d s each, one after the other:\n",
                kConnections, kClientThreads, kSeconds);
    std::printf("  %-44s %10s %9s %8s\n", "", "requests/s", "p99 ms", "failed");
    PrintRow("nginx, 512-byte file, keep-alive (wrk)", kept.requests_per_s, kept.p99_ms,
             kept.failures);
    PrintRow("nginx, 512-byte file, new connection each", fresh.requests_per_s, fresh.p99_ms,
             fresh.failures);
    PrintRow("tvx-server, protocol mix, new connection each", rate, mix.p99_ms, mix.failures);
    std::printf("  tvx-server requests: %llu user ID, %llu assignment, %llu work, %llu result\n",
                static_cast<unsigned long long>(mix.by_kind[0]),
                static_cast<unsigned long long>(mix.by_kind[1]),
                static_cast<unsigned long long>(mix.by_kind[2]),
                static_cast<unsigned long long>(mix.by_kind[3]));
    std::printf("  ratio to nginx keep-alive:       %.3f (goal: at least 0.2, p99 under 100 ms)\n",
                ratio);
    std::printf("  ratio to nginx, new connections: %.3f\n\n", fresh_ratio);
    if (mix.failures != 0 || kept.failures != 0 || fresh.failures != 0) {
      state.SkipWithError("requests failed under load");
    } else if (!stopped) {
      state.SkipWithError("tvx-server did not stop cleanly");
    }
  }
}
BENCHMARK(BM_ServerLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
