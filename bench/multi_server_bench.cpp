// A deployment grown past one process, under load and losing a work
// server: one assignment server (127.0.0.1), three work servers
// (127.0.0.2 to .4) and one collection server (127.0.0.5), separate
// tvx-server processes on one PostgreSQL database that the benchmark
// starts itself, all on one port. 1,000 simulated clients follow the
// replies as the real client does; halfway through, the second work server
// is killed with SIGKILL. Its clients' results then find it gone and go to
// the collection server from their second failed upload on, and the
// assignment server stops naming it once its /health fails.
//
// Beside it, in the same run, the same load on one process holding every
// role on its SQLite state directory (nothing killed there).
//
// Prints, for each, requests per second, the 99th-percentile latency, the
// requests and failures by kind, and the accounting of database against
// the clients' ledger (ledger_audit.h). Exits 1 when the accounting does
// not balance, 2 when a run could not be made at all.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ledger_audit.h"
#include "protocol_load.h"
#include "server/server_harness.h"
#include "support/one_port_servers.h"
#include "support/pg_cluster.h"
#include "support/temp_dir.h"
#include "support/tvx_server.h"

namespace {

constexpr int kClients = 1000;
constexpr int kClientThreads = 4;
constexpr int kSeconds = 20;  // the work server dies after half of it

constexpr uint32_t kAssignmentIp = 0x7F000001;
constexpr uint32_t kKilledWorkIp = 0x7F000003;  // the second of the three

// The 1,000 clients all come from 127.0.0.1: the per-address limits, which
// exist to stop one address doing that, are lifted, and so is the cap on
// connections in all.
const std::vector<std::string> kUnlimited = {"--max-per-address", "0", "--max-connections", "0",
                                             "--user-id-rate",    "0", "--work-rate",       "0"};

enum Outcome { kBalanced = 0, kUnbalanced = 1, kNotRun = 2 };
Outcome g_outcome = kBalanced;

struct RunFigures {
  tvxbench::ProtocolLoadFigures load;
  tvxbench::Audit audit;
  double collection_returned = -1;  // the collection server's own count; -1 unknown
  // The assignment server's view of each work server at the end: whether
  // its last health check passed, and the assignments that named it.
  std::vector<std::string> work_servers;
  std::vector<double> up;
  std::vector<double> assigned;
};

// The value of one series in a /metrics text; -1 when it is missing.
double Series(const std::string& metrics, const std::string& series) {
  std::istringstream text(metrics);
  for (std::string line; std::getline(text, line);) {
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

tvxbench::ProtocolLoadOptions LoadOn(uint16_t port) {
  tvxbench::ProtocolLoadOptions o;
  o.port = port;
  o.threads = kClientThreads;
  o.connections = kClients;
  o.seconds = kSeconds;
  o.assignment_ip = kAssignmentIp;
  o.follow_replies = true;
  return o;
}

// Reads the database through a server's /status and audits it against the
// ledger.
bool AuditThrough(const tvxtest::ServerProcess& server, uint32_t dead_ws_ip, RunFigures* f,
                  std::string* error) {
  const tvxtest::Response status = tvxtest::Get(server.admin, "/status");
  std::vector<tvxbench::StoredUnit> stored;
  if (status.status != 200) {
    *error = "/status answered " + std::to_string(status.status);
    return false;
  }
  if (!tvxbench::ParseStoredUnits(status.body, &stored, error)) return false;
  f->audit = tvxbench::AuditRun(stored, f->load.ledger, dead_ws_ip);
  return true;
}

bool RunSqlite(const tvxtest::TempDir& dir, RunFigures* f, std::string* error) {
  tvxtest::ServerProcess server;
  std::vector<std::string> args = {"--state", dir / "sqlite-state", "--log", dir / "sqlite-requests.log"};
  args.insert(args.end(), kUnlimited.begin(), kUnlimited.end());
  if (!server.Start(args)) {
    *error = "tvx-server (SQLite, every role) did not start: " + server.Output();
    return false;
  }
  f->load = tvxbench::RunProtocolLoad(LoadOn(server.primary));
  const bool audited = AuditThrough(server, 0, f, error);
  if (!server.Stop() && audited) {
    *error = "tvx-server (SQLite) did not stop cleanly";
    return false;
  }
  return audited;
}

enum Process { kCollection, kWork1, kWork2, kWork3, kAssignment };

bool RunPostgres(const tvxtest::TempDir& dir, RunFigures* f, std::string* error) {
  std::string why;
  tvxtest::PgCluster* cluster = tvxtest::PgCluster::Shared(&why);
  if (cluster == nullptr) {
    *error = "no PostgreSQL: " + why;
    return false;
  }
  const std::string db = cluster->NewDatabase();
  if (db.empty()) {
    *error = "no database could be made in the PostgreSQL cluster";
    return false;
  }
  auto role = [&](const std::string& name, std::vector<std::string> args) {
    std::vector<std::string> all = {"--db", db, "--log", dir / (name + "-requests.log")};
    all.insert(all.end(), kUnlimited.begin(), kUnlimited.end());
    all.insert(all.end(), args.begin(), args.end());
    return all;
  };
  const std::vector<std::string> work = {"--role", "work", "--collection-server", "127.0.0.5"};
  tvxtest::OnePortServers servers;
  if (!servers.Start({{"127.0.0.5", role("collection", {"--role", "collection"})},
                      {"127.0.0.2", role("work1", work)},
                      {"127.0.0.3", role("work2", work)},
                      {"127.0.0.4", role("work3", work)},
                      {"127.0.0.1", role("assignment", {"--role", "assignment", "--work-server", "127.0.0.2",
                                                        "--work-server", "127.0.0.3", "--work-server",
                                                        "127.0.0.4", "--core-url", "127.0.0.1:@PORT@/cores",
                                                        "--health-interval", "1"})}},
                     error)) {
    return false;
  }
  std::thread load([&] { f->load = tvxbench::RunProtocolLoad(LoadOn(servers.port())); });
  // The benchmark's clock, not a test's wait: the kill comes halfway
  // through the load, whatever the clients are doing then.
  std::this_thread::sleep_for(std::chrono::milliseconds(kSeconds * 1000 / 2));
  servers[kWork2].Crash();
  load.join();

  const std::string metrics = tvxtest::Get(servers[kCollection].admin, "/metrics").body;
  f->collection_returned = Series(metrics, "tvx_units_returned_total");
  const std::string watch = tvxtest::Get(servers[kAssignment].admin, "/metrics").body;
  for (const char* ip : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    const std::string label = std::string("{server=\"") + ip + "\"}";
    f->work_servers.push_back(ip);
    f->up.push_back(Series(watch, "tvx_work_server_up" + label));
    f->assigned.push_back(Series(watch, "tvx_assignments_total" + label));
  }
  const bool audited = AuditThrough(servers[kAssignment], kKilledWorkIp, f, error);
  if (!servers.StopAll() && audited) {
    *error = "a tvx-server process did not stop cleanly";
    return false;
  }
  return audited;
}

double Rate(const tvxbench::ProtocolLoadFigures& load) {
  return load.seconds > 0 ? static_cast<double>(load.requests) / load.seconds : 0;
}

unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }

void PrintRun(const char* title, const RunFigures& f) {
  const tvxbench::ProtocolLoadFigures& l = f.load;
  const tvxbench::Audit& a = f.audit;
  std::printf("\n%s\n", title);
  std::printf("  %.0f requests/s (%llu in %.1f s), p99 %.1f ms, %llu connections\n", Rate(l), U(l.requests),
              l.seconds, l.p99_ms, U(l.connections));
  std::printf("  requests (failed):");
  for (int k = 0; k < 5; ++k) {
    std::printf(" %s %llu (%llu)%s", tvxbench::kRequestKindNames[k], U(l.by_kind[k]),
                U(l.failures_by_kind[k]), k < 4 ? "," : "\n");
  }
  std::printf(
      "  database: %llu units issued = %llu results accepted + %llu outstanding;"
      " %llu accepted via the collection server\n",
      U(a.issued), U(a.accepted), U(a.outstanding), U(a.accepted_via_collection));
  std::printf(
      "  ledger:   %llu units received, %llu results acknowledged (%llu by the collection"
      " server)\n",
      U(a.received), U(a.acknowledged), U(a.acknowledged_via_collection));
  std::printf("  outstanding %llu = %llu held by clients + %llu whose reply no client received\n",
              U(a.outstanding), U(a.held), U(a.never_delivered));
  std::printf("  accepted, acknowledgment lost with the killed server: %llu\n", U(a.acknowledgment_lost));
  if (f.collection_returned >= 0) {
    std::printf(
        "  killed work server's results rerouted: %llu, of them accepted via the collection"
        " server: %llu; the collection server's tvx_units_returned_total: %.0f\n",
        U(a.rerouted), U(a.rerouted_via_collection), f.collection_returned);
  }
  for (size_t i = 0; i < f.work_servers.size(); ++i) {
    std::printf("  assignment server on work server %s: tvx_work_server_up %.0f, tvx_assignments_total %.0f\n",
                f.work_servers[i].c_str(), f.up[i], f.assigned[i]);
  }
  std::printf("  accounting: %s\n", a.balanced() ? "balanced" : "DOES NOT BALANCE");
  for (const std::string& fault : a.faults) std::printf("    %s\n", fault.c_str());
}

void BM_MultiServer(benchmark::State& state) {
  for (auto _ : state) {
    tvxtest::TempDir dir;
    std::printf(
        "\n%d clients, %d client threads, %d s each, a connection per request, one after the"
        " other:",
        kClients, kClientThreads, kSeconds);
    std::string error;
    RunFigures sqlite;
    if (!RunSqlite(dir, &sqlite, &error)) {
      g_outcome = kNotRun;
      state.SkipWithError(error.c_str());
      return;
    }
    PrintRun("SQLite: one process, every role", sqlite);
    RunFigures pg;
    if (!RunPostgres(dir, &pg, &error)) {
      g_outcome = kNotRun;
      state.SkipWithError(error.c_str());
      return;
    }
    // Every acceptance by the collection server is in the database as a
    // collection upload, and no other process took one.
    if (pg.collection_returned != static_cast<double>(pg.audit.accepted_via_collection)) {
      pg.audit.faults.push_back("the collection server counted " + std::to_string(pg.collection_returned) +
                                " acceptances, the database holds " +
                                std::to_string(pg.audit.accepted_via_collection));
    }
    // The assignment server stopped naming the dead work server.
    if (pg.up.size() == 3 && pg.up[1] != 0) {
      pg.audit.faults.push_back("the assignment server still counts the killed work server as up");
    }
    PrintRun(
        "PostgreSQL: assignment, 3 work, collection processes; work server 127.0.0.3 killed"
        " (SIGKILL) halfway",
        pg);
    std::printf("\n  requests/s, PostgreSQL deployment to one SQLite process: %.3f\n\n",
                Rate(sqlite.load) > 0 ? Rate(pg.load) / Rate(sqlite.load) : 0);
    state.counters["pg_rps"] = Rate(pg.load);
    state.counters["pg_p99_ms"] = pg.load.p99_ms;
    state.counters["sqlite_rps"] = Rate(sqlite.load);
    state.counters["sqlite_p99_ms"] = sqlite.load.p99_ms;
    if (!pg.audit.balanced() || !sqlite.audit.balanced()) {
      g_outcome = kUnbalanced;
      state.SkipWithError("the accounting does not balance");
    }
  }
}
BENCHMARK(BM_MultiServer)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return kNotRun;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return g_outcome;
}
