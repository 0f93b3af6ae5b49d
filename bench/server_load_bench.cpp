// Load on tvx-server: 500 simulated clients at once, each running the
// protocol in a loop (assignment, work request, result upload) for a fixed
// time against a real server on loopback. Reports requests per second and
// the 99th-percentile latency; a single failed request fails the run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "cores/md/unit_format.h"
#include "tests/support/temp_dir.h"
#include "tests/server/server_harness.h"

namespace {

using namespace tvxtest;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 500;
constexpr std::chrono::seconds kRunTime{10};

struct ClientStats {
  std::vector<double> latencies_ms;
  uint64_t failures = 0;
};

// One simulated client: its own user ID, then the work loop until the end.
void RunClient(uint16_t port, Clock::time_point end, ClientStats* stats) {
  auto timed = [&](const std::string& body) {
    auto start = Clock::now();
    Response r = ParseResponse(RawExchange(port, PostRequest(body), 60000));
    stats->latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (r.status != 200) ++stats->failures;
    return r;
  };
  Response id = timed(AssignmentRequestBytes(11, 0, 0));
  if (id.body.size() != 8) return;
  const uint64_t user = Get64(id.body, 0);
  uint32_t challenge = static_cast<uint32_t>(user);
  while (Clock::now() < end) {
    Response a = timed(AssignmentRequestBytes(10, user, ++challenge));
    if (a.body.size() != 272 || !AnswerAuthentic(challenge, Get32(a.body, 260))) {
      ++stats->failures;
      continue;
    }
    Response w = timed(WorkRequestBytes(user, 1, ParseAssignment(a.body)));
    WorkUnit unit = ParseWorkUnit(w.body);
    if (unit.type != 200) {
      ++stats->failures;
      continue;
    }
    Response ack = timed(ResultUploadBytes(300, unit.core_number, user, 1, unit.ws_ip, ReferenceResultFor(unit.data)));
    if (ack.body.size() != 512 || Get32(ack.body, 0) != 400) ++stats->failures;
  }
}

void BM_ServerLoad(benchmark::State& state) {
  for (auto _ : state) {
    TempDir dir;
    ServerProcess server;
    // The 500 clients all come from 127.0.0.1: the per-address limits,
    // which exist to stop one address doing that, are lifted.
    if (!server.Start({"--state", dir / "state", "--log", dir / "requests.log", "--max-per-address",
                       "0", "--user-id-rate", "0", "--work-rate", "0"})) {
      state.SkipWithError("tvx-server did not start");
      return;
    }
    std::vector<ClientStats> stats(kClients);
    std::vector<std::thread> clients;
    const auto start = Clock::now();
    const auto end = start + kRunTime;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back(RunClient, server.primary, end, &stats[static_cast<size_t>(i)]);
    }
    for (std::thread& t : clients) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    server.Stop();

    std::vector<double> all;
    uint64_t failures = 0;
    for (const ClientStats& s : stats) {
      all.insert(all.end(), s.latencies_ms.begin(), s.latencies_ms.end());
      failures += s.failures;
    }
    std::sort(all.begin(), all.end());
    const double p99 = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
    state.counters["requests"] = static_cast<double>(all.size());
    state.counters["requests_per_s"] = static_cast<double>(all.size()) / seconds;
    state.counters["p99_ms"] = p99;
    state.counters["failed"] = static_cast<double>(failures);
    std::printf("%d clients, %.1f s: %zu requests, %.0f requests/s, p99 %.1f ms, %llu failed\n",
                kClients, seconds, all.size(), static_cast<double>(all.size()) / seconds, p99,
                static_cast<unsigned long long>(failures));
    if (failures != 0) state.SkipWithError("requests failed under load");
  }
}
BENCHMARK(BM_ServerLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
