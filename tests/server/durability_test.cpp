// A result the server acknowledged is durable before the acknowledgment:
// tvx-server killed with SIGKILL while many uploads are in flight, then
// restarted on the same state, still knows every result a client saw
// accepted, and its database holds exactly the results it now reports as
// already received. The same for each storage backend; with PostgreSQL
// the database server is crashed too (stopped without its shutdown
// checkpoint, so that it recovers from its log) before the restart.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "server_fixture.h"
#include "support/pg_cluster.h"

namespace tvxtest {
namespace {

constexpr int kUnits = 240;
constexpr int kUploaders = 48;

// One number asked of the database with the library directly (not through
// the server's code); -1 when the database cannot answer.
int64_t AskDatabase(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  int64_t value = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      value = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return value;
}

// What the test asks of each backend's database, in its own schema.
struct Backend {
  const char* name;
  bool postgres;  // on a PostgreSQL cluster of the test's own; else state.db
  const char* results;
  const char* units;
  const char* orphans;  // results whose unit is not there
  const char* damage;   // damaged pages, where the database can tell
};

const Backend kBackends[] = {
    {"Sqlite", false, "SELECT count(*) FROM results", "SELECT count(*) FROM units",
     "SELECT count(*) FROM results WHERE unit_id NOT IN (SELECT id FROM units)",
     "SELECT count(*) FROM pragma_integrity_check WHERE integrity_check <> 'ok'"},
    {"Postgres", true, "SELECT count(*) FROM tvx_results", "SELECT count(*) FROM tvx_units",
     "SELECT count(*) FROM tvx_results WHERE unit_id NOT IN (SELECT id FROM tvx_units)", nullptr},
};

void PrintTo(const Backend& backend, std::ostream* os) { *os << backend.name; }

class DurabilityTest : public ServerTest, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    if (!GetParam().postgres) return;
    TVX_NEED_OWN_POSTGRES(pg);
    pg_ = std::move(pg);
    url_ = pg_->NewDatabase();
    ASSERT_FALSE(url_.empty());
  }

  // The options that put the state in this backend (the state directory
  // is always given; with --db it holds no state).
  std::vector<std::string> With(std::vector<std::string> args) const {
    if (GetParam().postgres) args.insert(args.end(), {"--db", url_});
    return args;
  }

  // SIGKILL for the server, and with PostgreSQL a crash of the database
  // as well, which then starts again and recovers.
  void CrashEverything() {
    server_.Crash();
    if (!pg_) return;
    ASSERT_TRUE(pg_->Crash());
    std::string why;
    ASSERT_TRUE(pg_->Restart(&why)) << why;
  }

  // One number asked of the database directly; -1 when it cannot answer.
  int64_t Ask(const char* sql) const {
    if (!pg_) return AskDatabase(dir_ / "state/state.db", sql);
    int status = -1;
    const std::string out = pg_->Psql(url_, sql, &status);
    return status == 0 && !out.empty() ? std::stoll(out) : -1;
  }

  std::unique_ptr<PgCluster> pg_;
  std::string url_;
};

TEST_P(DurabilityTest, KilledDuringUploadsLosesNoAcknowledgedResult) {
  // Many I/O threads, so that many uploads wait in one batch at once; no
  // rate limit on work requests, which this test makes by the hundred.
  StartServer(With({"--threads", "64", "--work-rate", "0"}));
  const uint64_t user = NewUserId();
  std::vector<WorkUnit> units(kUnits);
  {
    std::vector<std::thread> makers;
    for (int t = 0; t < 8; ++t) {
      makers.emplace_back([&, t] {
        for (int i = t; i < kUnits; i += 8) units[i] = NewUnit(user);
      });
    }
    for (std::thread& t : makers) t.join();
  }
  for (const WorkUnit& u : units) ASSERT_EQ(u.type, 200u);

  // Every uploader records which of its units got ack 400; the test kills
  // the server once a quarter of them did, with the rest still going.
  std::mutex mutex;  // guards acked and acked_count (uploaders and the test)
  std::condition_variable progress;
  std::vector<bool> acked(kUnits, false);
  int acked_count = 0;
  std::atomic<bool> killed{false};
  std::vector<std::thread> uploaders;
  for (int t = 0; t < kUploaders; ++t) {
    uploaders.emplace_back([&, t] {
      for (int i = t; i < kUnits && !killed; i += kUploaders) {
        if (Upload(300, units[i], user, ReferenceResultFor(units[i].data)) != 400u) continue;
        std::lock_guard<std::mutex> lock(mutex);
        acked[i] = true;
        ++acked_count;
        progress.notify_all();
      }
    });
  }
  bool quarter_acked = false;
  {
    std::unique_lock<std::mutex> lock(mutex);
    quarter_acked = progress.wait_for(lock, std::chrono::seconds(60),
                                      [&] { return acked_count >= kUnits / 4; });
  }
  CrashEverything();
  killed = true;
  for (std::thread& t : uploaders) t.join();
  ASSERT_TRUE(quarter_acked) << "only " << acked_count << " uploads were acknowledged\n"
                             << server_.Output();
  ASSERT_LT(acked_count, kUnits) << "the kill came after every upload: nothing was in flight";

  StartServer(With({"--work-rate", "0"}));
  // Nothing half-written: the database is whole, and every result it holds
  // belongs to a unit it holds.
  if (GetParam().damage != nullptr) {
    EXPECT_EQ(Ask(GetParam().damage), 0);
  }
  EXPECT_EQ(Ask(GetParam().orphans), 0);
  EXPECT_EQ(Ask(GetParam().units), kUnits);
  const int64_t stored = Ask(GetParam().results);
  ASSERT_GE(stored, acked_count);
  EXPECT_NE(Status().find("\"results_accepted\":" + std::to_string(stored) + ","),
            std::string::npos);
  // Every unit once more: exactly those in the database are already
  // received, every acknowledged one among them; the rest are taken now.
  int64_t already = 0;
  for (int i = 0; i < kUnits; ++i) {
    const uint32_t ack = Upload(300, units[i], user, ReferenceResultFor(units[i].data));
    if (acked[i]) {
      EXPECT_EQ(ack, 434u) << "unit " << i << " was acknowledged before the kill";
    }
    if (ack == 434u) {
      ++already;
    } else {
      EXPECT_EQ(ack, 400u) << "unit " << i;
    }
  }
  EXPECT_EQ(already, stored);
  EXPECT_EQ(Ask(GetParam().results), kUnits);
}

INSTANTIATE_TEST_SUITE_P(Backends, DurabilityTest, ::testing::ValuesIn(kBackends),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tvxtest
