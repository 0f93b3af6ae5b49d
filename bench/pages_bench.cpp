// The web role's pages under load, with 100,000 results from 10,000 user
// names in 200 teams, on each store: the state directory's SQLite and a
// PostgreSQL database (a throwaway cluster the benchmark starts). The
// results go in through the store's own batch commits, validation and
// aggregates included, so the figures the pages read are the ones the work
// server's accepts would have left. Each page is measured with wrk, and
// beside it nginx serving the same page's bytes as a static file in the
// same run: requests per second, median and 99th-percentile latency, and
// the ratio of ours to nginx's. A failed request fails the run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "nginx_static_host.h"
#include "server/postgres_store.h"
#include "server/server_harness.h"
#include "server/sqlite_store.h"
#include "server/stats_fill.h"
#include "support/pg_cluster.h"
#include "support/temp_dir.h"
#include "support/tvx_server.h"
#include "wrk_run.h"

namespace {

constexpr int kUsers = 10000;
constexpr int kResultsEach = 10;
constexpr uint32_t kTeams = 200;
constexpr int kConnections = 64;
constexpr int kClientThreads = 2;
constexpr int kSeconds = 5;

struct Target {
  const char* what;
  std::string path;
};

// A user and a team from the middle of the rankings, the first page of
// the user ranking and one deep in it (ranks 7451..7500), stats.html.
std::vector<Target> Targets() {
  return {
      {"userpage", "/cgi-bin/main.py?qtype=userpage&username=volunteer05000&teamnum=0"},
      {"teampage", "/cgi-bin/main.py?qtype=teampage&teamnum=100"},
      {"userstats page 1", "/cgi-bin/main.py?qtype=userstats"},
      {"userstats page 150", "/cgi-bin/main.py?qtype=userstats&page=150"},
      {"stats.html", "/stats.html"},
  };
}

// Credit differs from user to user (more results for some), so that the
// rankings are ordered by credit, not only by name.
tvxtest::FillPlan Plan() {
  tvxtest::FillPlan plan;
  for (int i = 0; i < kUsers; ++i) {
    char name[24];
    std::snprintf(name, sizeof name, "volunteer%05d", i);
    const uint32_t valid = kResultsEach - 2 + static_cast<uint32_t>(i % 5);
    plan.users.push_back({name, static_cast<uint32_t>(i) % kTeams, valid, 0, 0});
  }
  plan.batch = 2000;
  return plan;
}

struct PageFigures {
  tvxbench::WrkFigures ours;
  tvxbench::WrkFigures nginx;
  size_t size = 0;
};

tvxbench::WrkFigures Measure(const std::string& url) {
  tvxbench::WrkOptions o;
  o.url = url;
  o.threads = kClientThreads;
  o.connections = kConnections;
  o.seconds = kSeconds;
  return tvxbench::RunWrk(o);
}

// Fills the store, starts a web-role server on it and measures each page;
// false with the reason in *error.
bool RunBackend(const tvxtest::TempDir& dir, const std::string& name, const std::string& db_url,
                std::vector<PageFigures>* pages, double* fill_seconds, std::string* error) {
  const std::string state = dir / (name + "-state");
  std::vector<std::string> where = {"--state", state};
  if (!db_url.empty()) where = {"--db", db_url};
  std::vector<std::string> args = where;
  for (const char* a : {"--role", "web", "--max-per-address", "0", "--max-connections", "0"}) {
    args.push_back(a);
  }
  args.push_back("--log");
  args.push_back(dir / (name + "-requests.log"));
  {
    // The first start makes the state (schema, directory); the results go
    // in while no server runs.
    tvxtest::ServerProcess server;
    if (!server.Start(args) || !server.Stop()) {
      *error = name + ": tvx-server did not start and stop";
      return false;
    }
  }
  {
    std::unique_ptr<tvxserver::Storage> store =
        db_url.empty() ? tvxserver::OpenSqliteStore(state + "/" + tvxserver::kSqliteFileName, error)
                       : tvxserver::OpenPostgresStore(db_url, error);
    if (store == nullptr) return false;
    const auto start = std::chrono::steady_clock::now();
    if (!tvxtest::FillStore(*store, Plan(), error)) return false;
    *fill_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  tvxtest::ServerProcess server;
  if (!server.Start(args)) {
    *error = name + ": tvx-server did not start on the filled store";
    return false;
  }
  for (const Target& t : Targets()) {
    PageFigures f;
    const tvxtest::Response page = tvxtest::Get(server.primary, t.path);
    if (page.status != 200) {
      *error = name + ": " + t.path + " answered " + std::to_string(page.status);
      return false;
    }
    f.size = page.body.size();
    f.ours = Measure("http://127.0.0.1:" + std::to_string(server.primary) + t.path);
    {
      const std::string nginx_dir = dir / (name + "-nginx-" + std::to_string(pages->size()));
      std::filesystem::create_directories(nginx_dir);
      tvxbench::NginxStaticHost nginx(nginx_dir, page.body);
      if (nginx.port() == 0) {
        *error = "nginx did not start: " + nginx.Failure();
        return false;
      }
      f.nginx = Measure(nginx.Url());
    }
    for (const tvxbench::WrkFigures* w : {&f.ours, &f.nginx}) {
      if (!w->ok) {
        *error = w->error;
        return false;
      }
    }
    pages->push_back(f);
  }
  if (!server.Stop()) {
    *error = name + ": tvx-server did not stop cleanly";
    return false;
  }
  return true;
}

void BM_Pages(benchmark::State& state) {
  for (auto _ : state) {
    tvxtest::TempDir dir;
    // nginx's workers (an unprivileged account when started by root) reach
    // each page's document root through this private directory.
    std::filesystem::permissions(dir.path(),
                                 std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                     std::filesystem::perms::others_exec);
    std::string error;
    std::string why;
    tvxtest::PgCluster* cluster = tvxtest::PgCluster::Shared(&why);
    if (cluster == nullptr) {
      state.SkipWithError(("PostgreSQL did not start: " + why).c_str());
      return;
    }
    struct Backend {
      const char* name;
      std::string url;
      std::vector<PageFigures> pages;
      double fill_seconds = 0;
    } backends[] = {{"sqlite", "", {}, 0}, {"postgresql", cluster->NewDatabase(), {}, 0}};
    uint64_t failed = 0;
    for (Backend& b : backends) {
      if (!RunBackend(dir, b.name, b.url, &b.pages, &b.fill_seconds, &error)) {
        state.SkipWithError(error.c_str());
        return;
      }
      for (const PageFigures& f : b.pages) failed += f.ours.failures + f.nginx.failures;
    }
    std::printf("\n%d results from %d user names in %u teams; %d connections, %d client threads,"
                " %d s each\n",
                kUsers * kResultsEach, kUsers, kTeams, kConnections, kClientThreads, kSeconds);
    for (const Backend& b : backends) {
      std::printf("%s (filled in %.1f s):\n", b.name, b.fill_seconds);
      std::printf("  %-20s %7s %10s %8s %8s %12s %8s %8s %7s %7s\n", "page", "bytes", "req/s",
                  "p50 ms", "p99 ms", "nginx req/s", "p50 ms", "p99 ms", "ratio", "failed");
      const std::vector<Target> targets = Targets();
      for (size_t i = 0; i < b.pages.size(); ++i) {
        const PageFigures& f = b.pages[i];
        const double ratio = f.nginx.requests_per_s > 0 ? f.ours.requests_per_s / f.nginx.requests_per_s : 0;
        std::printf("  %-20s %7zu %10.0f %8.2f %8.2f %12.0f %8.2f %8.2f %7.3f %7llu\n",
                    targets[i].what, f.size, f.ours.requests_per_s, f.ours.p50_ms, f.ours.p99_ms,
                    f.nginx.requests_per_s, f.nginx.p50_ms, f.nginx.p99_ms, ratio,
                    static_cast<unsigned long long>(f.ours.failures + f.nginx.failures));
        state.counters[std::string(b.name) + " " + targets[i].what + " ratio"] = ratio;
      }
    }
    std::printf("\n");
    if (failed != 0) state.SkipWithError("requests failed under load");
  }
}
BENCHMARK(BM_Pages)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
