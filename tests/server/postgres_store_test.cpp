// The PostgreSQL backend as several server processes use it: two stores on
// one database (as two processes would hold them) accept a result raced in
// through both exactly once, also when their batches wait for each other
// in a deadlock; they never hand out one ID twice; first opens of an empty
// database side by side all succeed and agree on one ticket key; a lost
// connection fails its batch and the next one reconnects; a database that
// hangs or is down fails calls (a read never "missing") instead of hanging
// them, and is used again once it is back.
#include "server/postgres_store.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/storage.h"
#include "support/pg_cluster.h"

namespace tvxserver {

// Failures name outcomes, not their bytes (found by argument-dependent
// lookup, so in the outcomes' own namespace; internal to this file).
static void PrintTo(ChangeOutcome o, std::ostream* os) {
  constexpr const char* kNames[] = {"applied", "duplicate", "unknown", "failed"};
  *os << kNames[static_cast<int>(o)];
}
static void PrintTo(ReadOutcome o, std::ostream* os) {
  constexpr const char* kNames[] = {"found", "missing", "failed"};
  *os << kNames[static_cast<int>(o)];
}

namespace {

UnitRecord Unit(uint64_t id) {
  UnitRecord u;
  u.id = id;
  u.user_id = 0x1001;
  u.machine_id = 1;
  u.core_number = 0x78;
  u.issued_at = 1700000000;
  u.deadline_at = INT64_MAX;
  u.digest = "digest-" + std::to_string(id);
  u.result_size = 64;
  return u;
}

StoreChange AddUnit(uint64_t id) {
  StoreChange c;
  c.kind = StoreChange::Kind::kAddUnit;
  c.unit = Unit(id);
  return c;
}

StoreChange AddUser(uint64_t id) {
  StoreChange c;
  c.kind = StoreChange::Kind::kAddUser;
  c.user.id = id;
  c.user.issued_at = 1700000000;
  return c;
}

StoreChange Accept(uint64_t id, uint32_t via) {
  StoreChange c;
  c.kind = StoreChange::Kind::kAccept;
  c.unit.id = id;
  c.unit.accepted_at = 1700000001;
  c.unit.accepted_via = via;
  return c;
}

std::vector<ChangeOutcome> Commit(Storage& store, std::vector<StoreChange> changes) {
  std::vector<StoreChange*> batch;
  for (StoreChange& c : changes) batch.push_back(&c);
  store.Commit(batch);
  std::vector<ChangeOutcome> outcomes;
  for (const StoreChange& c : changes) outcomes.push_back(c.outcome);
  return outcomes;
}

std::unique_ptr<Storage> Open(const std::string& url) {
  std::string error;
  std::unique_ptr<Storage> store = OpenPostgresStore(url, &error);
  EXPECT_NE(store, nullptr) << error;
  return store;
}

// A session of the test's own on the database, beside the store's.
class Session {
 public:
  explicit Session(const std::string& url) : c_(PQconnectdb(url.c_str())) {
    EXPECT_EQ(PQstatus(c_), CONNECTION_OK) << PQerrorMessage(c_);
  }
  ~Session() { PQfinish(c_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs a statement; its error message, empty when it succeeded.
  std::string Exec(const char* sql) {
    PGresult* r = PQexec(c_, sql);
    const ExecStatusType s = PQresultStatus(r);
    std::string error = s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK ? "" : PQerrorMessage(c_);
    PQclear(r);
    return error;
  }
  // The first value of a query's answer ("" when there is none).
  std::string Value(const char* sql) {
    PGresult* r = PQexec(c_, sql);
    const bool any = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0;
    std::string v = any ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return v;
  }

 private:
  PGconn* c_;
};

// Lets a number of threads go at the same moment: each waits in Arrive
// until all have arrived.
class StartLine {
 public:
  explicit StartLine(int threads) : waiting_(threads) {}
  void Arrive() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (--waiting_ == 0) go_.notify_all();
    go_.wait(lock, [this] { return waiting_ == 0; });
  }

 private:
  std::mutex mutex_;  // guards waiting_ (every arriving thread)
  std::condition_variable go_;
  int waiting_;
};

TEST(PostgresStoreTest, AResultRacedThroughTwoStoresIsAcceptedOnce) {
  TVX_NEED_POSTGRES(pg);
  const std::string url = pg->NewDatabase();
  std::unique_ptr<Storage> stores[2] = {Open(url), Open(url)};
  ASSERT_TRUE(stores[0] && stores[1]);
  constexpr uint64_t kRounds = 40;
  std::vector<StoreChange> units;
  for (uint64_t id = 1; id <= 2 * kRounds; ++id) units.push_back(AddUnit(id));
  ASSERT_EQ(Commit(*stores[0], units),
            std::vector<ChangeOutcome>(units.size(), ChangeOutcome::kApplied));

  // Odd rounds: one unit through both. Even rounds: two units each, in
  // opposite orders, so that each batch would wait for the other's rows
  // (the store lines its batches up on the totals row first; were they to
  // deadlock, the database would roll one back, and that one must be run
  // again, not reported failed).
  for (uint64_t round = 0; round < kRounds; ++round) {
    const uint64_t a = 2 * round + 1;
    const uint64_t b = 2 * round + 2;
    const bool crossed = round % 2 == 1;
    std::vector<ChangeOutcome> outcomes[2];
    StartLine start(2);
    std::vector<std::thread> threads;
    for (int side = 0; side < 2; ++side) {
      threads.emplace_back([&, side] {
        std::vector<StoreChange> batch = {Accept(side == 0 ? a : b, 300)};
        if (crossed) batch.push_back(Accept(side == 0 ? b : a, 600));
        if (!crossed) batch = {Accept(a, side == 0 ? 300 : 600)};
        start.Arrive();
        outcomes[side] = Commit(*stores[side], std::move(batch));
      });
    }
    for (std::thread& t : threads) t.join();
    std::vector<ChangeOutcome> all = outcomes[0];
    all.insert(all.end(), outcomes[1].begin(), outcomes[1].end());
    const auto applied = std::count(all.begin(), all.end(), ChangeOutcome::kApplied);
    const auto duplicate = std::count(all.begin(), all.end(), ChangeOutcome::kDuplicate);
    EXPECT_EQ(applied, crossed ? 2 : 1) << "round " << round;
    EXPECT_EQ(duplicate, crossed ? 2 : 1) << "round " << round;
  }
  // Asked of the database by another client: one result row per unit
  // that was raced, none twice.
  const uint64_t raced = kRounds / 2 + 2 * (kRounds / 2);
  EXPECT_EQ(pg->Psql(url, "SELECT count(*), count(DISTINCT unit_id) FROM tvx_results"),
            std::to_string(raced) + "|" + std::to_string(raced) + "\n");
}

TEST(PostgresStoreTest, IdsReservedThroughTwoStoresNeverCollide) {
  TVX_NEED_POSTGRES(pg);
  const std::string url = pg->NewDatabase();
  std::unique_ptr<Storage> stores[2] = {Open(url), Open(url)};
  ASSERT_TRUE(stores[0] && stores[1]);
  constexpr int kThreads = 4;  // on each store
  constexpr int kEach = 100;
  std::vector<uint64_t> users[2 * kThreads];
  std::vector<uint64_t> units[2 * kThreads];
  StartLine start(2 * kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2 * kThreads; ++t) {
    threads.emplace_back([&, t] {
      Storage& store = *stores[t % 2];
      start.Arrive();
      for (int i = 0; i < kEach; ++i) {
        users[t].push_back(store.ReserveUserId());
        units[t].push_back(store.ReserveUnitId());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<uint64_t> user_ids;
  std::set<uint64_t> unit_ids;
  for (int t = 0; t < 2 * kThreads; ++t) {
    user_ids.insert(users[t].begin(), users[t].end());
    unit_ids.insert(units[t].begin(), units[t].end());
    // Each thread's own numbers rise.
    EXPECT_TRUE(std::is_sorted(users[t].begin(), users[t].end()));
  }
  constexpr size_t kAll = 2 * kThreads * kEach;
  EXPECT_EQ(user_ids.size(), kAll);
  EXPECT_EQ(unit_ids.size(), kAll);
  EXPECT_EQ(user_ids.count(0), 0u);
  EXPECT_EQ(unit_ids.count(0), 0u);
  EXPECT_GE(*user_ids.begin(), 0x1001u);

  // A store opened afresh (a restarted process) goes on above them all.
  stores[0].reset();
  stores[1].reset();
  std::unique_ptr<Storage> later = Open(url);
  ASSERT_NE(later, nullptr);
  EXPECT_GT(later->ReserveUserId(), *user_ids.rbegin());
  EXPECT_GT(later->ReserveUnitId(), *unit_ids.rbegin());
}

TEST(PostgresStoreTest, FirstOpensSideBySideAllSucceedAndAgreeOnOneTicketKey) {
  TVX_NEED_POSTGRES(pg);
  const std::string url = pg->NewDatabase();
  constexpr int kProcesses = 6;
  std::unique_ptr<Storage> stores[kProcesses];
  std::string errors[kProcesses];
  std::string keys[kProcesses];
  bool stored[kProcesses] = {};
  StartLine start(kProcesses);
  std::vector<std::thread> threads;
  for (int i = 0; i < kProcesses; ++i) {
    threads.emplace_back([&, i] {
      start.Arrive();
      stores[i] = OpenPostgresStore(url, &errors[i]);
      if (stores[i]) {
        stored[i] = stores[i]->EnsureTicketKey(std::string(32, static_cast<char>('a' + i)),
                                               &keys[i], &errors[i]);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kProcesses; ++i) {
    ASSERT_NE(stores[i], nullptr) << errors[i];
    ASSERT_TRUE(stored[i]) << errors[i];
    EXPECT_EQ(keys[i], keys[0]) << "store " << i;
  }
  ASSERT_EQ(keys[0].size(), 32u);
  EXPECT_TRUE(keys[0][0] >= 'a' && keys[0][0] < 'a' + kProcesses);
  EXPECT_EQ(keys[0], std::string(32, keys[0][0]));
}

TEST(PostgresStoreTest, ALostConnectionFailsItsBatchAndTheNextOneReconnects) {
  TVX_NEED_POSTGRES(pg);
  const std::string url = pg->NewDatabase();
  std::unique_ptr<Storage> store = Open(url);
  ASSERT_NE(store, nullptr);
  ASSERT_EQ(Commit(*store, {AddUnit(1), AddUnit(2)}),
            (std::vector<ChangeOutcome>{ChangeOutcome::kApplied, ChangeOutcome::kApplied}));
  // Another session's transaction holds unit 1's result slot, so the
  // store's batch waits inside its transaction; then its connection is cut.
  Session holder(url);
  ASSERT_EQ(holder.Exec("BEGIN"), "");
  ASSERT_EQ(holder.Exec("INSERT INTO tvx_results VALUES (1, 5, 300)"), "");
  std::vector<ChangeOutcome> outcomes;
  std::thread committer([&] { outcomes = Commit(*store, {Accept(2, 300), Accept(1, 300)}); });
  // Waits for the store's writer to wait on the held row, then cuts it.
  Session cutter(url);
  std::string terminated;
  for (int tries = 0; tries < 1000 && terminated != "1"; ++tries) {
    terminated = cutter.Value(
        "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity"
        " WHERE application_name = 'tvx-server' AND wait_event_type = 'Lock'"
        " AND datname = current_database()");
    if (terminated != "1") cutter.Value("SELECT pg_sleep(0.01)");
  }
  committer.join();
  ASSERT_EQ(holder.Exec("ROLLBACK"), "");
  ASSERT_EQ(terminated, "1");
  EXPECT_EQ(outcomes, (std::vector<ChangeOutcome>{ChangeOutcome::kFailed, ChangeOutcome::kFailed}));
  // Nothing of the failed batch landed; the next batch reconnects.
  EXPECT_EQ(pg->Psql(url, "SELECT count(*) FROM tvx_results"), "0\n");
  EXPECT_EQ(Commit(*store, {Accept(2, 300), Accept(1, 600)}),
            (std::vector<ChangeOutcome>{ChangeOutcome::kApplied, ChangeOutcome::kApplied}));
  EXPECT_EQ(pg->Psql(url, "SELECT unit_id, accepted_via FROM tvx_results ORDER BY unit_id"),
            "1|600\n2|300\n");
}

TEST(PostgresStoreTest, ConnectionsCutWhileIdleAreOpenedAgainUnnoticed) {
  TVX_NEED_POSTGRES(pg);
  const std::string url = pg->NewDatabase();
  std::unique_ptr<Storage> store = Open(url);
  ASSERT_NE(store, nullptr);
  UserRecord user;
  ASSERT_EQ(Commit(*store, {AddUser(0x1001)}), std::vector<ChangeOutcome>{ChangeOutcome::kApplied});
  ASSERT_EQ(store->FindUser(0x1001, &user), ReadOutcome::kFound);
  // What a restart of the database, or a connection limit enforced by an
  // operator, does to the connections a store keeps between requests.
  Session cutter(url);
  EXPECT_EQ(cutter.Value("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity"
                         " WHERE application_name = 'tvx-server'"
                         " AND datname = current_database()"),
            "2");
  EXPECT_EQ(store->FindUser(0x1001, &user), ReadOutcome::kFound);
  EXPECT_EQ(Commit(*store, {AddUser(0x1002)}), std::vector<ChangeOutcome>{ChangeOutcome::kApplied});
  EXPECT_EQ(store->FindUser(0x1002, &user), ReadOutcome::kFound);
}

TEST(PostgresStoreTest, ADatabaseItCannotTrustIsRefused) {
  TVX_NEED_OWN_POSTGRES(pg);
  const std::string url = pg->NewDatabase();
  ASSERT_NE(Open(url), nullptr);
  std::string error;
  // A schema some other version of the server wrote.
  int status = -1;
  pg->Psql(url, "UPDATE tvx_meta SET value = '4' WHERE key = 'schema_version'", &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(OpenPostgresStore(url, &error), nullptr);
  EXPECT_EQ(error, "cannot use database " + url + ": its schema version is 4, this server's 3");
  pg->Psql(url, "UPDATE tvx_meta SET value = '3' WHERE key = 'schema_version'", &status);
  ASSERT_EQ(status, 0);
  ASSERT_NE(Open(url), nullptr);

  // The database's own setting does not loosen the sessions' flush at
  // every commit: the store still opens, with its sessions flushing.
  const std::string name = url.substr(url.rfind('/') + 1);
  pg->Psql(url, "ALTER DATABASE " + name + " SET synchronous_commit = off", &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(pg->Psql(url, "SHOW synchronous_commit"), "off\n");
  std::unique_ptr<Storage> store = OpenPostgresStore(url, &error);
  EXPECT_NE(store, nullptr) << error;
  store.reset();

  // A server that acknowledges commits it has not put on disk.
  pg->Psql(url, "ALTER SYSTEM SET fsync = off", &status);
  ASSERT_EQ(status, 0);
  pg->Psql(url, "SELECT pg_reload_conf()", &status);
  ASSERT_EQ(status, 0);
  // The server takes the new setting in a moment; each new session sees it.
  std::string fsync;
  for (int tries = 0; tries < 500 && fsync != "off\n"; ++tries) {
    fsync = pg->Psql(url, "SHOW fsync");
  }
  ASSERT_EQ(fsync, "off\n");
  EXPECT_EQ(OpenPostgresStore(url, &error), nullptr);
  EXPECT_EQ(error, "cannot use database " + url +
                       ": the server runs with fsync off, so a crash would lose acknowledged"
                       " commits");
}

TEST(PostgresStoreTest, ADatabaseThatHangsFailsCallsInsteadOfHangingThem) {
  TVX_NEED_OWN_POSTGRES(pg);
  const std::string url = pg->NewDatabase();
  // Short limits, so that the test waits seconds, not the defaults.
  PostgresLimits limits;
  limits.connect_seconds = 2;
  limits.statement_millis = 500;
  limits.answer_millis = 1000;
  std::string error;
  std::unique_ptr<Storage> store = OpenPostgresStore(url, &error, limits);
  ASSERT_NE(store, nullptr) << error;
  UserRecord user;
  ASSERT_EQ(Commit(*store, {AddUser(0x1001)}), std::vector<ChangeOutcome>{ChangeOutcome::kApplied});
  ASSERT_EQ(store->FindUser(0x1001, &user), ReadOutcome::kFound);

  // Its connections stay open, and nothing answers on them or on new ones.
  ASSERT_TRUE(pg->Pause());
  EXPECT_EQ(store->FindUser(0x1001, &user), ReadOutcome::kFailed);
  EXPECT_EQ(Commit(*store, {AddUser(0x1002)}), std::vector<ChangeOutcome>{ChangeOutcome::kFailed});
  ASSERT_TRUE(pg->Resume());

  // Back: the connections given up are replaced.
  EXPECT_EQ(store->FindUser(0x1001, &user), ReadOutcome::kFound);
  EXPECT_EQ(Commit(*store, {AddUser(0x1003)}), std::vector<ChangeOutcome>{ChangeOutcome::kApplied});
  // The batch given up while the database hung did not land after all.
  EXPECT_EQ(store->FindUser(0x1002, &user), ReadOutcome::kMissing);
}

TEST(PostgresStoreTest, ADatabaseThatIsDownFailsEveryCallUntilItIsBack) {
  TVX_NEED_OWN_POSTGRES(pg);
  const std::string url = pg->NewDatabase();
  std::unique_ptr<Storage> store = Open(url);
  ASSERT_NE(store, nullptr);
  ASSERT_EQ(Commit(*store, {AddUser(0x1001), AddUnit(1)}),
            (std::vector<ChangeOutcome>{ChangeOutcome::kApplied, ChangeOutcome::kApplied}));
  ASSERT_TRUE(pg->Crash());

  UserRecord user;
  UnitRecord unit;
  uint64_t count = 0;
  std::string why;
  // Down is never "not there": a client told its ID is unknown throws it
  // away.
  EXPECT_EQ(store->FindUser(0x1001, &user), ReadOutcome::kFailed);
  EXPECT_EQ(store->FindUnit(1, &unit), ReadOutcome::kFailed);
  EXPECT_EQ(store->FindUnitByDigest("digest-1", &unit), ReadOutcome::kFailed);
  EXPECT_EQ(store->CountExpired(0, 10, &count), ReadOutcome::kFailed);
  EXPECT_EQ(store->Imported(), ReadOutcome::kFailed);
  EXPECT_FALSE(store->ListUnits([](const UnitRecord&) {}));
  EXPECT_EQ(store->ReserveUserId(), 0u);
  EXPECT_EQ(store->ReserveUnitId(), 0u);
  EXPECT_FALSE(store->Probe(&why));
  EXPECT_NE(why.find("does not answer"), std::string::npos) << why;
  EXPECT_EQ(Commit(*store, {Accept(1, 300), AddUser(0x1002)}),
            (std::vector<ChangeOutcome>{ChangeOutcome::kFailed, ChangeOutcome::kFailed}));

  ASSERT_TRUE(pg->Restart(&why)) << why;
  EXPECT_TRUE(store->Probe(&why)) << why;
  EXPECT_EQ(store->FindUser(0x1001, &user), ReadOutcome::kFound);
  EXPECT_EQ(store->FindUser(0x1002, &user), ReadOutcome::kMissing);
  EXPECT_EQ(Commit(*store, {Accept(1, 300), AddUser(0x1002)}),
            (std::vector<ChangeOutcome>{ChangeOutcome::kApplied, ChangeOutcome::kApplied}));
  ASSERT_EQ(store->FindUnit(1, &unit), ReadOutcome::kFound);
  EXPECT_EQ(unit.state, UnitState::kAccepted);
  EXPECT_GT(store->ReserveUserId(), 0u);
}

}  // namespace
}  // namespace tvxserver
