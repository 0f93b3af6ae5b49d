// The SQLite backend (see sqlite_store.h). IDs, sizes and times are 64-bit
// unsigned or signed values; SQLite's integers are signed 64-bit, so
// unsigned values are stored as their two's-complement bit pattern.
#include "server/sqlite_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

namespace tvxserver {
namespace {

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// How long a connection waits for a lock another one holds (a checkpoint,
// a second process opening the same directory) before giving up.
constexpr int kBusyMillis = 10000;

// How many pages the write-ahead log gathers before the writer copies them
// into the database (see Open).
constexpr int kCheckpointPages = 8000;

// The first schema. A new database gets it and is then upgraded like an
// old one, so that the upgrade runs at every first start.
const char kSchema[] =
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value NOT NULL);"
    "CREATE TABLE counters(name TEXT PRIMARY KEY, next INTEGER NOT NULL);"
    "CREATE TABLE users(id INTEGER PRIMARY KEY, issued_at INTEGER NOT NULL);"
    "CREATE TABLE units(id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL,"
    " machine_id INTEGER NOT NULL, core_number INTEGER NOT NULL, issued_at INTEGER NOT NULL,"
    " deadline_at INTEGER NOT NULL, digest TEXT NOT NULL UNIQUE, result_size INTEGER NOT NULL);"
    "CREATE TABLE results(unit_id INTEGER PRIMARY KEY REFERENCES units(id),"
    " accepted_at INTEGER NOT NULL, accepted_via INTEGER NOT NULL);"
    "CREATE INDEX units_by_deadline ON units(deadline_at);"
    "INSERT INTO counters VALUES('user', 4097), ('unit', 1);";

// Version 1 to 2: workunits and their instances, kept results and the
// aggregates. Every unit of version 1 becomes a workunit of one instance
// whose science was never recorded (steps 0), so it is never issued
// again; its result, if any, is kept as a pending row without bytes.
const char kUpgradeTo2[] =
    "ALTER TABLE units ADD COLUMN workunit_id INTEGER NOT NULL DEFAULT 0;"
    "UPDATE units SET workunit_id = id;"
    "CREATE UNIQUE INDEX units_per_workunit ON units(workunit_id, user_id);"
    "CREATE TABLE workunits(id INTEGER PRIMARY KEY, steps INTEGER NOT NULL,"
    " particles INTEGER NOT NULL, seed INTEGER NOT NULL, state INTEGER NOT NULL,"
    " canonical TEXT NOT NULL, target INTEGER NOT NULL, instances INTEGER NOT NULL,"
    " created_at INTEGER NOT NULL, full_until INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX workunits_by_state ON workunits(state, id);"
    "INSERT INTO workunits SELECT id, 0, 0, 0, 0, '', 1, 1, issued_at, 0 FROM units;"
    "ALTER TABLE results ADD COLUMN workunit_id INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE results ADD COLUMN user_id INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE results ADD COLUMN user_name BLOB NOT NULL DEFAULT x'';"
    "ALTER TABLE results ADD COLUMN team INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE results ADD COLUMN machine_id INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE results ADD COLUMN digest TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE results ADD COLUMN blob_hash TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE results ADD COLUMN state INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE results ADD COLUMN credit INTEGER NOT NULL DEFAULT 0;"
    "UPDATE results SET workunit_id = unit_id,"
    " user_id = (SELECT user_id FROM units WHERE units.id = unit_id),"
    " machine_id = (SELECT machine_id FROM units WHERE units.id = unit_id);"
    "CREATE INDEX results_by_workunit ON results(workunit_id);"
    "CREATE INDEX results_by_time ON results(accepted_at, unit_id);"
    "CREATE TABLE result_blobs(hash TEXT PRIMARY KEY, bytes BLOB NOT NULL);"
    "CREATE TABLE user_stats(name BLOB PRIMARY KEY, team INTEGER NOT NULL,"
    " credit INTEGER NOT NULL, valid INTEGER NOT NULL, invalid INTEGER NOT NULL,"
    " pending INTEGER NOT NULL, last_valid_at INTEGER NOT NULL);"
    "CREATE INDEX user_rank ON user_stats(credit DESC, name);"
    "CREATE INDEX user_team_rank ON user_stats(team, credit DESC, name);"
    "CREATE TABLE team_stats(team INTEGER PRIMARY KEY, credit INTEGER NOT NULL,"
    " valid INTEGER NOT NULL, members INTEGER NOT NULL);"
    "CREATE INDEX team_rank ON team_stats(credit DESC, team);"
    "CREATE TABLE totals(id INTEGER PRIMARY KEY CHECK (id = 1), users INTEGER NOT NULL,"
    " results_valid INTEGER NOT NULL, results_invalid INTEGER NOT NULL,"
    " results_pending INTEGER NOT NULL, workunits_open INTEGER NOT NULL,"
    " workunits_valid INTEGER NOT NULL, workunits_inconclusive INTEGER NOT NULL,"
    " credit INTEGER NOT NULL);"
    "INSERT INTO totals VALUES(1, 0, 0, 0, 0, 0, 0, 0, 0);";

// Version 2 to 3: a result's bytes are kept under its own row rather than
// under their hash. No two results share bytes (each carries its unit's
// digest and MAC), so the hash never saved a copy, and as a key it put
// every result's bytes on a page of its own at random: a commit wrote a
// page of the log for almost every result it kept. Keyed by the result's
// unit, the bytes of a batch land together at the end of the table. The
// hash stays in the result's row, to be checked against the bytes.
const char kUpgradeTo3[] =
    "CREATE TABLE result_bytes(unit_id INTEGER PRIMARY KEY REFERENCES results(unit_id),"
    " bytes BLOB NOT NULL);"
    "INSERT INTO result_bytes SELECT r.unit_id, b.bytes FROM results r"
    " JOIN result_blobs b ON b.hash = r.blob_hash ORDER BY r.unit_id;"
    "DROP TABLE result_blobs;"
    // Work requests look for workunits that want an instance by their hint
    // (full_until), no longer by walking the open ones in order.
    "DROP INDEX workunits_by_state;"
    "CREATE INDEX workunits_wanting ON workunits(state, full_until, id);";

// The aggregates worked out afresh from the rows: after the upgrade and
// after an import, whose results are all pending and of team 0.
const char kRecountAggregates[] =
    "DELETE FROM user_stats; DELETE FROM team_stats;"
    "INSERT INTO user_stats SELECT user_name, 0, sum(credit), sum(state = 1), sum(state = 2),"
    " sum(state = 0), 0 FROM results GROUP BY user_name;"
    "INSERT INTO team_stats SELECT team, sum(credit), sum(valid), count(*) FROM user_stats"
    " GROUP BY team;"
    "UPDATE totals SET users = (SELECT count(*) FROM user_stats),"
    " results_valid = (SELECT count(*) FROM results WHERE state = 1),"
    " results_invalid = (SELECT count(*) FROM results WHERE state = 2),"
    " results_pending = (SELECT count(*) FROM results WHERE state = 0),"
    " workunits_open = (SELECT count(*) FROM workunits WHERE state = 0),"
    " workunits_valid = (SELECT count(*) FROM workunits WHERE state = 1),"
    " workunits_inconclusive = (SELECT count(*) FROM workunits WHERE state = 2),"
    " credit = (SELECT coalesce(sum(credit), 0) FROM results);";

// The first user ID we issue (also the counter's start in kSchema).
constexpr uint64_t kFirstUserId = 0x1001;

enum Statement {
  kFindUser,
  kFindUnit,
  kFindDigest,
  kListUsers,
  kListUnits,
  kCountExpired,
  kInsertUser,
  kInsertUnit,
  kInsertResult,
  kRaiseCounter,
  kGetCounter,
  kGetMeta,
  kPutMeta,
  kBegin,
  kCommit,
  kRollback,
  kFindWorkunitFor,
  kFindWorkunit,
  kNeedsInstance,
  kInsertWorkunit,
  kCountInstance,
  kWorkunitResults,
  kOutstanding,
  kSetResult,
  kSetWorkunit,
  kFindAggregate,
  kPutAggregate,
  kAddTeam,
  kAddTotals,
  kInsertBlob,
  kListResults,
  kUserStats,
  kTeamStats,
  kTopUsers,
  kTopTeams,
  kTeamMembers,
  kTotals,
  kRefreshWorkunit,
  kStatementCount
};

#define TVX_UNIT_COLUMNS                                                                  \
  "SELECT u.id, u.user_id, u.machine_id, u.core_number, u.issued_at, u.deadline_at,"    \
  " u.digest, u.result_size, r.unit_id IS NOT NULL, r.accepted_at, r.accepted_via,"     \
  " u.workunit_id FROM units u LEFT JOIN results r ON r.unit_id = u.id "
#define TVX_WORKUNIT_COLUMNS                                                              \
  "SELECT w.id, w.steps, w.particles, w.seed, w.state, w.canonical, w.target,"          \
  " w.instances, w.created_at FROM workunits w "
// Whether workunit w may take another instance for user ?1 with at most ?3
// instances in all: it is open, its science is known, and the user has
// none of it. It needs one at time ?2 when also fewer instances than it
// wants are live (a result not found invalid, or out and not past its
// deadline); its hint (full_until) says when that may be so.
#define TVX_MAY_WANT_INSTANCE                                                              \
  " w.state = 0 AND w.steps > 0 AND w.instances < ?3"                                     \
  " AND NOT EXISTS (SELECT 1 FROM units o WHERE o.workunit_id = w.id AND o.user_id = ?1) "
#define TVX_NEEDS_INSTANCE                                                                 \
  TVX_MAY_WANT_INSTANCE                                                                   \
  " AND (SELECT count(*) FROM units u LEFT JOIN results r ON r.unit_id = u.id"            \
  " WHERE u.workunit_id = w.id AND ((r.unit_id IS NOT NULL AND r.state <> 2)"             \
  " OR (r.unit_id IS NULL AND u.deadline_at >= ?2))) < w.target "
#define TVX_KEPT_COLUMNS                                                                  \
  "SELECT r.unit_id, r.workunit_id, r.user_id, r.user_name, r.team, r.machine_id,"      \
  " r.accepted_at, r.accepted_via, r.digest, r.blob_hash, r.state, r.credit "
// A user's place: 1 + the names ahead of it by credit, then name. Each
// count is one range of the ranking index (credit, then name): an OR of
// the two would read every row for every row a page shows. A page is
// cut from the ranking first and ranked after, so that the rows an
// offset skips are never ranked; a page of a ranking is ranked by its
// place (the order is total: ties go by name or number).
#define TVX_USER_COLUMNS                                                                \
  "SELECT s.name, s.team, s.credit, s.valid, s.invalid, s.pending, s.last_valid_at,"    \
  " (SELECT count(*) FROM user_stats b WHERE b.credit > s.credit) +"                    \
  " (SELECT count(*) FROM user_stats b WHERE b.credit = s.credit"                       \
  " AND b.name < s.name) + 1 "
#define TVX_TEAM_COLUMNS                                                                \
  "SELECT t.team, t.credit, t.valid, t.members,"                                        \
  " (SELECT count(*) FROM team_stats b WHERE b.members > 0 AND b.credit > t.credit) +"  \
  " (SELECT count(*) FROM team_stats b WHERE b.members > 0 AND b.credit = t.credit"     \
  " AND b.team < t.team) + 1 "

// Indexed by Statement.
constexpr const char* kSql[kStatementCount] = {
    "SELECT id, issued_at FROM users WHERE id = ?1",
    TVX_UNIT_COLUMNS "WHERE u.id = ?1",
    TVX_UNIT_COLUMNS "WHERE u.digest = ?1",
    "SELECT id, issued_at FROM users ORDER BY id",
    TVX_UNIT_COLUMNS "ORDER BY u.id",
    // A unit without a deadline has the largest one there is.
    "SELECT COUNT(*) FROM units u WHERE u.deadline_at > ?1 AND u.deadline_at <= ?2"
    " AND u.deadline_at < 9223372036854775807 AND NOT EXISTS (SELECT 1 FROM results r WHERE r.unit_id = u.id)",
    "INSERT INTO users(id, issued_at) VALUES(?1, ?2)",
    "INSERT INTO units(id, user_id, machine_id, core_number, issued_at, deadline_at, digest,"
    " result_size, workunit_id) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
    "INSERT INTO results(unit_id, accepted_at, accepted_via, workunit_id, user_id, user_name,"
    " team, machine_id, digest, blob_hash, state, credit)"
    " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 0, 0)",
    "UPDATE counters SET next = max(next, ?2) WHERE name = ?1",
    "SELECT next FROM counters WHERE name = ?1",
    "SELECT value FROM meta WHERE key = ?1",
    "INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    // The workunits that want an instance now are those whose hint is
    // behind now, at the front of the index in the order asked for: never
    // a walk over every open workunit, most of which only wait for the
    // results of their instances.
    TVX_WORKUNIT_COLUMNS "INDEXED BY workunits_wanting WHERE w.state = 0 AND w.full_until < ?2"
    " AND" TVX_MAY_WANT_INSTANCE "ORDER BY w.full_until, w.id LIMIT ?4",
    TVX_WORKUNIT_COLUMNS "WHERE w.id = ?1",
    "SELECT 1 FROM workunits w WHERE w.id = ?4 AND" TVX_NEEDS_INSTANCE,
    "INSERT INTO workunits(id, steps, particles, seed, state, canonical, target, instances,"
    " created_at) VALUES(?1, ?2, ?3, ?4, 0, '', ?5, 1, ?6)",
    "UPDATE workunits SET instances = instances + 1 WHERE id = ?1",
    TVX_KEPT_COLUMNS "FROM results r WHERE r.workunit_id = ?1 ORDER BY r.unit_id",
    "SELECT count(*) FROM units u WHERE u.workunit_id = ?1 AND u.deadline_at >= ?2"
    " AND NOT EXISTS (SELECT 1 FROM results r WHERE r.unit_id = u.id)",
    "UPDATE results SET state = ?2, credit = ?3 WHERE unit_id = ?1",
    "UPDATE workunits SET state = ?2, canonical = ?3, target = ?4 WHERE id = ?1",
    "SELECT name, team, credit, valid, invalid, pending, last_valid_at FROM user_stats"
    " WHERE name = ?1",
    "INSERT INTO user_stats(name, team, credit, valid, invalid, pending, last_valid_at)"
    " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(name) DO UPDATE SET team = ?2,"
    " credit = ?3, valid = ?4, invalid = ?5, pending = ?6, last_valid_at = ?7",
    "INSERT INTO team_stats(team, credit, valid, members) VALUES(?1, ?2, ?3, ?4)"
    " ON CONFLICT(team) DO UPDATE SET credit = credit + ?2, valid = valid + ?3,"
    " members = members + ?4",
    "UPDATE totals SET users = users + ?1, results_valid = results_valid + ?2,"
    " results_invalid = results_invalid + ?3, results_pending = results_pending + ?4,"
    " workunits_open = workunits_open + ?5, workunits_valid = workunits_valid + ?6,"
    " workunits_inconclusive = workunits_inconclusive + ?7, credit = credit + ?8 WHERE id = 1",
    "INSERT INTO result_bytes(unit_id, bytes) VALUES(?1, ?2)",
    TVX_KEPT_COLUMNS ", (SELECT b.bytes FROM result_bytes b WHERE b.unit_id = r.unit_id)"
    " FROM results r WHERE r.accepted_at >= ?1 ORDER BY r.accepted_at, r.unit_id",
    TVX_USER_COLUMNS "FROM user_stats s WHERE s.name = ?1",
    TVX_TEAM_COLUMNS "FROM team_stats t WHERE t.team = ?1 AND t.members > 0",
    "SELECT s.name, s.team, s.credit, s.valid, s.invalid, s.pending, s.last_valid_at,"
    " ?1 + row_number() OVER (ORDER BY s.credit DESC, s.name)"
    " FROM (SELECT * FROM user_stats ORDER BY credit DESC, name LIMIT ?2 OFFSET ?1) s"
    " ORDER BY s.credit DESC, s.name",
    "SELECT t.team, t.credit, t.valid, t.members,"
    " ?1 + row_number() OVER (ORDER BY t.credit DESC, t.team)"
    " FROM (SELECT * FROM team_stats WHERE members > 0 ORDER BY credit DESC, team"
    " LIMIT ?2 OFFSET ?1) t ORDER BY t.credit DESC, t.team",
    "SELECT s.name, s.team, s.credit, s.valid, s.invalid, s.pending, s.last_valid_at,"
    " ?1 + row_number() OVER (ORDER BY s.credit DESC, s.name)"
    " FROM (SELECT * FROM user_stats WHERE team = ?3 ORDER BY credit DESC, name"
    " LIMIT ?2 OFFSET ?1) s ORDER BY s.credit DESC, s.name",
    "SELECT users, (SELECT count(*) FROM team_stats WHERE members > 0), results_valid,"
    " results_invalid, results_pending, workunits_open, workunits_valid,"
    " workunits_inconclusive, credit FROM totals WHERE id = 1",
    // Wanting no instance while the live ones are as many as it wants:
    // until the first of those still out runs out of time.
    "UPDATE workunits SET full_until = CASE WHEN (SELECT count(*) FROM units u LEFT JOIN results r"
    " ON r.unit_id = u.id WHERE u.workunit_id = ?1 AND ((r.unit_id IS NOT NULL AND r.state <> 2)"
    " OR (r.unit_id IS NULL AND u.deadline_at >= ?2))) >= target THEN coalesce((SELECT"
    " min(u.deadline_at) FROM units u WHERE u.workunit_id = ?1 AND u.deadline_at >= ?2 AND NOT"
    " EXISTS (SELECT 1 FROM results r WHERE r.unit_id = u.id)), 9223372036854775807) ELSE 0 END"
    " WHERE id = ?1",
};
#undef TVX_UNIT_COLUMNS
#undef TVX_WORKUNIT_COLUMNS
#undef TVX_MAY_WANT_INSTANCE
#undef TVX_NEEDS_INSTANCE
#undef TVX_KEPT_COLUMNS
#undef TVX_USER_COLUMNS
#undef TVX_TEAM_COLUMNS

int64_t ToDb(uint64_t v) { return static_cast<int64_t>(v); }
uint64_t FromDb(int64_t v) { return static_cast<uint64_t>(v); }

// One use of a prepared statement: reset (and unbound) when it ends, so the
// next use starts clean and a reader's snapshot is not held longer.
class Use {
 public:
  explicit Use(sqlite3_stmt* s) : s_(s) {}
  ~Use() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  Use& Int(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Use& Text(int i, const std::string& v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Use& Blob(int i, const std::string& v) {
    sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  int Step() { return sqlite3_step(s_); }
  int64_t ColumnInt(int i) const { return sqlite3_column_int64(s_, i); }
  std::string ColumnBytes(int i) const {
    const void* p = sqlite3_column_blob(s_, i);
    int n = sqlite3_column_bytes(s_, i);
    return p == nullptr ? std::string() : std::string(static_cast<const char*>(p), static_cast<size_t>(n));
  }

 private:
  sqlite3_stmt* s_;
};

void ReadUser(const Use& row, UserRecord* user) {
  user->id = FromDb(row.ColumnInt(0));
  user->issued_at = row.ColumnInt(1);
}

void ReadUnit(const Use& row, UnitRecord* unit) {
  unit->id = FromDb(row.ColumnInt(0));
  unit->user_id = FromDb(row.ColumnInt(1));
  unit->machine_id = static_cast<uint32_t>(row.ColumnInt(2));
  unit->core_number = static_cast<uint32_t>(row.ColumnInt(3));
  unit->issued_at = row.ColumnInt(4);
  unit->deadline_at = row.ColumnInt(5);
  unit->digest = row.ColumnBytes(6);
  unit->result_size = FromDb(row.ColumnInt(7));
  const bool accepted = row.ColumnInt(8) != 0;
  unit->state = accepted ? UnitState::kAccepted : UnitState::kIssued;
  unit->accepted_at = accepted ? row.ColumnInt(9) : 0;
  unit->accepted_via = accepted ? static_cast<uint32_t>(row.ColumnInt(10)) : 0;
  unit->workunit_id = FromDb(row.ColumnInt(11));
}

void ReadWorkunit(const Use& row, WorkunitRecord* wu) {
  wu->id = FromDb(row.ColumnInt(0));
  wu->steps = static_cast<uint32_t>(row.ColumnInt(1));
  wu->particles = static_cast<uint32_t>(row.ColumnInt(2));
  wu->seed = FromDb(row.ColumnInt(3));
  wu->state = static_cast<WorkunitState>(row.ColumnInt(4));
  wu->canonical = row.ColumnBytes(5);
  wu->target = static_cast<uint32_t>(row.ColumnInt(6));
  wu->instances = static_cast<uint32_t>(row.ColumnInt(7));
  wu->created_at = row.ColumnInt(8);
}

void ReadKept(const Use& row, KeptResult* r) {
  r->unit_id = FromDb(row.ColumnInt(0));
  r->workunit_id = FromDb(row.ColumnInt(1));
  r->user_id = FromDb(row.ColumnInt(2));
  r->user_name = row.ColumnBytes(3);
  r->team = static_cast<uint32_t>(row.ColumnInt(4));
  r->machine_id = static_cast<uint32_t>(row.ColumnInt(5));
  r->accepted_at = row.ColumnInt(6);
  r->accepted_via = static_cast<uint32_t>(row.ColumnInt(7));
  r->digest = row.ColumnBytes(8);
  r->blob_hash = row.ColumnBytes(9);
  r->state = static_cast<ResultState>(row.ColumnInt(10));
  r->credit = FromDb(row.ColumnInt(11));
}

void ReadUserStats(const Use& row, UserStats* u) {
  u->name = row.ColumnBytes(0);
  u->team = static_cast<uint32_t>(row.ColumnInt(1));
  u->credit = FromDb(row.ColumnInt(2));
  u->valid = FromDb(row.ColumnInt(3));
  u->invalid = FromDb(row.ColumnInt(4));
  u->pending = FromDb(row.ColumnInt(5));
  u->last_valid_at = row.ColumnInt(6);
  u->rank = FromDb(row.ColumnInt(7));
}

void ReadTeamStats(const Use& row, TeamStats* t) {
  t->team = static_cast<uint32_t>(row.ColumnInt(0));
  t->credit = FromDb(row.ColumnInt(1));
  t->valid = FromDb(row.ColumnInt(2));
  t->members = FromDb(row.ColumnInt(3));
  t->rank = FromDb(row.ColumnInt(4));
}

// A database connection with every statement prepared once.
struct Connection {
  Db db;
  Stmt statements[kStatementCount];

  sqlite3_stmt* operator[](Statement s) const { return statements[s].get(); }
  std::string Error() const { return sqlite3_errmsg(db.get()); }

  bool Exec(const char* sql, std::string* error) const {
    char* message = nullptr;
    if (sqlite3_exec(db.get(), sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    if (error) *error = message != nullptr ? message : Error();
    sqlite3_free(message);
    return false;
  }
};

// Opens a connection to an existing or new database. The pragmas every
// connection needs are set here; the writer adds its own.
std::unique_ptr<Connection> Connect(const std::string& path, bool create, std::string* error) {
  auto c = std::make_unique<Connection>();
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  c->db.reset(raw);
  if (rc != SQLITE_OK) {
    *error = "cannot open database " + path + ": " +
             (raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    return nullptr;
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyMillis);
  return c;
}

bool Prepare(Connection* c, std::string* error) {
  for (int i = 0; i < kStatementCount; ++i) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(c->db.get(), kSql[i], -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) !=
        SQLITE_OK) {
      *error = "cannot prepare statement: " + c->Error();
      return false;
    }
    c->statements[i].reset(s);
  }
  return true;
}

bool IsConstraint(int rc) { return (rc & 0xFF) == SQLITE_CONSTRAINT; }

class SqliteStore final : public Storage {
 public:
  bool Open(const std::string& path, std::string* error);

  uint64_t ReserveUserId() override { return next_user_.fetch_add(1); }
  uint64_t ReserveUnitId() override { return next_unit_.fetch_add(1); }
  bool EnsureTicketKey(const std::string& fresh, std::string* key, std::string* error) override;

  ReadOutcome FindUser(uint64_t id, UserRecord* user) override;
  ReadOutcome FindUnit(uint64_t id, UnitRecord* unit) override;
  ReadOutcome FindUnitByDigest(const std::string& digest, UnitRecord* unit) override;
  bool ListUsers(const std::function<void(const UserRecord&)>& each) override;
  bool ListUnits(const std::function<void(const UnitRecord&)>& each) override;
  ReadOutcome CountExpired(int64_t after, int64_t upto, uint64_t* count) override;
  bool Probe(std::string* why) override;

  void Commit(const std::vector<StoreChange*>& batch) override;

  ReadOutcome Imported() override;
  bool Import(const ImportedState& state, std::string* error) override;

  bool FindWorkunitsFor(uint64_t user_id, int64_t now, const ValidationRules& rules,
                        uint32_t limit, std::vector<WorkunitRecord>* wus) override;
  ReadOutcome FindWorkunit(uint64_t id, WorkunitRecord* wu) override;
  bool ListResults(int64_t since,
                   const std::function<void(const KeptResult&, const std::string&)>& each) override;

  ReadOutcome FindUserStats(const std::string& name, UserStats* stats) override;
  ReadOutcome FindTeamStats(uint32_t team, TeamStats* stats) override;
  bool TopUsers(uint64_t offset, uint32_t limit, std::vector<UserStats>* users) override;
  bool TopTeams(uint64_t offset, uint32_t limit, std::vector<TeamStats>* teams) override;
  bool TeamMembers(uint32_t team, uint64_t offset, uint32_t limit,
                   std::vector<UserStats>* users) override;
  ReadOutcome Totals(ProjectTotals* totals) override;

 private:
  // A reader connection borrowed from the pool for one read.
  class Lease {
   public:
    Lease(SqliteStore* store, std::unique_ptr<Connection> c) : store_(store), c_(std::move(c)) {}
    ~Lease() {
      if (c_) store_->GiveBack(std::move(c_));
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Connection* get() const { return c_.get(); }

   private:
    SqliteStore* store_;
    std::unique_ptr<Connection> c_;
  };

  Lease Borrow();
  void GiveBack(std::unique_ptr<Connection> c);
  template <typename Record>
  bool List(Statement which, void (*read)(const Use&, Record*),
            const std::function<void(const Record&)>& each);
  template <typename Record>
  ReadOutcome FindOne(Statement which, const std::function<void(Use&)>& bind,
                      void (*read)(const Use&, Record*), Record* out);
  template <typename Record>
  bool Page(Statement which, const std::function<void(Use&)>& bind,
            void (*read)(const Use&, Record*), std::vector<Record>* out);
  bool Counter(const char* name, uint64_t* next, std::string* error);
  bool RaiseCounter(const char* name, uint64_t next);
  // One change of a batch, inside the open transaction: its outcome, or
  // nullopt when the transaction itself broke.
  std::optional<ChangeOutcome> Apply(StoreChange& change, BatchAggregates& aggregates);
  std::optional<ChangeOutcome> AddInstance(const UnitRecord& u, bool new_workunit,
                                           const WorkunitRecord& w, const ValidationRules& rules,
                                           BatchAggregates& aggregates);

  std::string path_;
  std::atomic<uint64_t> next_user_{kFirstUserId};
  std::atomic<uint64_t> next_unit_{1};

  // Guards the writer connection: the group-commit writer, and at start
  // the ticket key and the import, which run before it.
  std::mutex writer_mutex_;
  std::unique_ptr<Connection> writer_;

  // Guards the idle reader connections; any request thread takes one.
  std::mutex readers_mutex_;
  std::vector<std::unique_ptr<Connection>> readers_;
};

// What a database file holds, as far as opening it is concerned.
enum class Contents { kNothing, kOurs, kForeign };

// Reads the file's list of tables: no table at all is a database nobody
// wrote to (a first start cut short before its schema was committed).
bool Inspect(const Connection& c, Contents* contents, std::string* why) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(c.db.get(),
                         "SELECT count(*), count(*) FILTER (WHERE name = 'meta')"
                         " FROM sqlite_master WHERE type = 'table'",
                         -1, &s, nullptr) != SQLITE_OK) {
    *why = c.Error();
    return false;
  }
  Stmt owned(s);
  if (sqlite3_step(s) != SQLITE_ROW) {
    *why = c.Error();
    return false;
  }
  const int64_t tables = sqlite3_column_int64(s, 0);
  const int64_t meta = sqlite3_column_int64(s, 1);
  *contents = meta == 1 ? Contents::kOurs : tables == 0 ? Contents::kNothing : Contents::kForeign;
  return true;
}

// One value a pragma reports back, as text.
bool PragmaValue(const Connection& c, const char* sql, std::string* value, std::string* why) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(c.db.get(), sql, -1, &s, nullptr) != SQLITE_OK) {
    *why = c.Error();
    return false;
  }
  Stmt owned(s);
  if (sqlite3_step(s) != SQLITE_ROW) {
    *why = c.Error();
    return false;
  }
  const unsigned char* text = sqlite3_column_text(s, 0);
  *value = text != nullptr ? reinterpret_cast<const char*>(text) : "";
  return true;
}

// The schema version the meta table names.
bool SchemaVersion(const Connection& c, int64_t* version, std::string* why) {
  std::string text;
  if (!PragmaValue(c, "SELECT value FROM meta WHERE key = 'schema_version'", &text, why)) {
    if (why->empty() || *why == "not an error" || *why == "no more rows available") {
      *why = "it has no schema version";
    }
    return false;
  }
  *version = std::atoll(text.c_str());
  return true;
}

bool SqliteStore::Open(const std::string& path, std::string* error) {
  path_ = path;
  std::string why;
  auto fail = [&](const std::string& what) {
    *error = "cannot use database " + path + ": " + what;
    return false;
  };
  // A file that is there must be a database with our state in it. An
  // empty one is what a copy cut short or a disk that filled up during a
  // restore leaves; taken for a new database it would hand out every user
  // ID and unit number again and forget every accepted result. (A new
  // file gets its header when the write-ahead log is turned on below, a
  // few milliseconds into the first start, so a first start of ours leaves
  // an empty file only when it is killed within those: the operator, who
  // knows that nothing ever ran, removes it then.)
  std::error_code ec;
  const bool fresh =
      std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found;
  if (!fresh && std::filesystem::is_regular_file(path, ec) &&
      std::filesystem::file_size(path, ec) == 0 && !ec) {
    return fail("the file is empty");
  }
  writer_ = Connect(path, fresh, error);
  if (!writer_) return false;
  // The database holds the ticket key: like the key file it replaces, it is
  // for the server's account alone. Set before the log files exist, which
  // take the database's permissions.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_write, ec);
  if (ec) {
    *error = "cannot restrict database " + path + ": " + ec.message();
    return false;
  }
  // Looked at before anything is written: a file that is no database, or
  // another program's, is left exactly as it was.
  Contents contents = Contents::kNothing;
  if (!Inspect(*writer_, &contents, &why)) return fail(why);
  if (contents == Contents::kForeign) return fail("its tables are not a tvx-server state");

  // Durability. In write-ahead-log mode a commit appends to the log, and
  // synchronous=FULL syncs the log at every commit, before the commit
  // returns and so before any request of its batch is answered. NORMAL
  // would be enough against a killed process (the appended log is in the
  // kernel's cache then, and the kernel writes it out), but not against a
  // power cut or a kernel crash, which would lose the last commits whose
  // answers clients have seen already; with commits in groups FULL costs
  // one sync per batch. Checkpoints may run at any time: a checkpoint
  // copies committed pages from the log into the database, syncs the
  // database and only then lets the log be reused, so a kill or a power
  // cut during one leaves every commit in the log or in the database.
  // The writer runs one once the log holds kCheckpointPages pages, not at
  // the library's 1,000: a checkpoint writes every page the log changed
  // since the last one at its own place in the database and syncs it
  // there, a few milliseconds that every request of the batch waits for,
  // and the pages that most commits change (the aggregates, the newest
  // rows, the indexes' busiest leaves) are each copied once however often
  // the log holds them. The log file then stays at about 32 MiB.
  std::string mode;
  if (!PragmaValue(*writer_, "PRAGMA journal_mode=WAL", &mode, &why)) return fail(why);
  if (sqlite3_stricmp(mode.c_str(), "wal") != 0) {
    *error = "cannot put database " + path + " in write-ahead-log mode: it stays in mode " + mode;
    return false;
  }
  if (!writer_->Exec("PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON", &why) ||
      sqlite3_wal_autocheckpoint(writer_->db.get(), kCheckpointPages) != SQLITE_OK) {
    return fail(why.empty() ? sqlite3_errmsg(writer_->db.get()) : why);
  }
  // Read back: a pragma the library does not take is silently ignored.
  std::string sync;
  if (!PragmaValue(*writer_, "PRAGMA synchronous", &sync, &why)) return fail(why);
  if (sync != "2") return fail("it does not take a full sync at every commit");

  // The schema: made in the first start, checked in every later one (also
  // inside the transaction, in case another process made it meanwhile).
  if (!writer_->Exec("BEGIN IMMEDIATE", &why)) return fail(why);
  bool ok = Inspect(*writer_, &contents, &why);
  if (ok && contents == Contents::kForeign) {
    ok = false;
    why = "its tables are not a tvx-server state";
  }
  if (ok && contents == Contents::kNothing) {
    ok = writer_->Exec(kSchema, &why) &&
         writer_->Exec("INSERT INTO meta VALUES('schema_version', 1)", &why);
  }
  int64_t version = 0;
  if (ok) ok = SchemaVersion(*writer_, &version, &why);
  // An older database is upgraded in place, a version at a time, in this
  // same transaction: a start that fails half-way leaves it as it was.
  if (ok && version == 1) {
    ok = writer_->Exec(kUpgradeTo2, &why) && writer_->Exec(kRecountAggregates, &why) &&
         writer_->Exec("UPDATE meta SET value = 2 WHERE key = 'schema_version'", &why);
    version = 2;
  }
  if (ok && version == 2) {
    ok = writer_->Exec(kUpgradeTo3, &why) &&
         writer_->Exec("UPDATE meta SET value = 3 WHERE key = 'schema_version'", &why);
    version = 3;
  }
  if (ok && version != kSqliteSchemaVersion) {
    ok = false;
    why = "its schema version is " + std::to_string(version) + ", this server's " +
          std::to_string(kSqliteSchemaVersion);
  }
  if (ok) ok = Prepare(writer_.get(), &why);
  if (!ok || !writer_->Exec("COMMIT", &why)) {
    writer_->Exec("ROLLBACK", nullptr);
    return fail(why);
  }

  uint64_t next_user = 0;
  uint64_t next_unit = 0;
  if (!Counter("user", &next_user, error) || !Counter("unit", &next_unit, error)) return false;
  next_user_ = std::max(next_user, kFirstUserId);
  next_unit_ = std::max<uint64_t>(next_unit, 1);
  return true;
}

bool SqliteStore::Counter(const char* name, uint64_t* next, std::string* error) {
  std::lock_guard<std::mutex> lock(writer_mutex_);
  Use q((*writer_)[kGetCounter]);
  q.Text(1, name);
  if (q.Step() != SQLITE_ROW) {
    *error = "cannot read the " + std::string(name) + " counter of " + path_ + ": " +
             writer_->Error();
    return false;
  }
  *next = FromDb(q.ColumnInt(0));
  return true;
}

bool SqliteStore::RaiseCounter(const char* name, uint64_t next) {
  Use q((*writer_)[kRaiseCounter]);
  return q.Text(1, name).Int(2, ToDb(next)).Step() == SQLITE_DONE;
}

bool SqliteStore::EnsureTicketKey(const std::string& fresh, std::string* key, std::string* error) {
  std::lock_guard<std::mutex> lock(writer_mutex_);
  {
    Use get((*writer_)[kGetMeta]);
    get.Text(1, "ticket_key");
    const int rc = get.Step();
    if (rc == SQLITE_ROW) {
      *key = get.ColumnBytes(0);
      return true;
    }
    if (rc != SQLITE_DONE) {
      *error = "cannot read the ticket key from " + path_ + ": " + writer_->Error();
      return false;
    }
  }
  Use put((*writer_)[kPutMeta]);
  if (put.Text(1, "ticket_key").Blob(2, fresh).Step() != SQLITE_DONE) {
    *error = "cannot store the ticket key in " + path_ + ": " + writer_->Error();
    return false;
  }
  *key = fresh;
  return true;
}

SqliteStore::Lease SqliteStore::Borrow() {
  {
    std::lock_guard<std::mutex> lock(readers_mutex_);
    if (!readers_.empty()) {
      std::unique_ptr<Connection> c = std::move(readers_.back());
      readers_.pop_back();
      return Lease(this, std::move(c));
    }
  }
  // Opened outside the lock: other readers need not wait for it.
  std::string ignored;
  std::unique_ptr<Connection> c = Connect(path_, false, &ignored);
  if (c && (!c->Exec("PRAGMA query_only=ON", &ignored) || !Prepare(c.get(), &ignored))) c.reset();
  return Lease(this, std::move(c));
}

void SqliteStore::GiveBack(std::unique_ptr<Connection> c) {
  std::lock_guard<std::mutex> lock(readers_mutex_);
  readers_.push_back(std::move(c));
}

ReadOutcome SqliteStore::FindUser(uint64_t id, UserRecord* user) {
  Lease lease = Borrow();
  if (lease.get() == nullptr) return ReadOutcome::kFailed;
  Use q((*lease.get())[kFindUser]);
  q.Int(1, ToDb(id));
  switch (q.Step()) {
    case SQLITE_ROW:
      ReadUser(q, user);
      return ReadOutcome::kFound;
    case SQLITE_DONE:
      return ReadOutcome::kMissing;
    default:
      return ReadOutcome::kFailed;
  }
}

ReadOutcome SqliteStore::CountExpired(int64_t after, int64_t upto, uint64_t* count) {
  Lease lease = Borrow();
  if (lease.get() == nullptr) return ReadOutcome::kFailed;
  Use q((*lease.get())[kCountExpired]);
  q.Int(1, after).Int(2, upto);
  if (q.Step() != SQLITE_ROW) return ReadOutcome::kFailed;
  *count = FromDb(q.ColumnInt(0));
  return ReadOutcome::kFound;
}

bool SqliteStore::Probe(std::string* why) {
  // A database whose lock is held for ever would hang here, and the
  // prober's own time limit turns that into a failed check.
  UserRecord user;
  if (FindUser(0, &user) == ReadOutcome::kFailed) {
    *why = "the state store does not answer";
    return false;
  }
  return true;
}

ReadOutcome SqliteStore::FindUnit(uint64_t id, UnitRecord* unit) {
  return FindOne(kFindUnit, [id](Use& q) { q.Int(1, ToDb(id)); }, ReadUnit, unit);
}

ReadOutcome SqliteStore::FindUnitByDigest(const std::string& digest, UnitRecord* unit) {
  return FindOne(kFindDigest, [&digest](Use& q) { q.Text(1, digest); }, ReadUnit, unit);
}

template <typename Record>
bool SqliteStore::List(Statement which, void (*read)(const Use&, Record*),
                       const std::function<void(const Record&)>& each) {
  Lease lease = Borrow();
  if (lease.get() == nullptr) return false;
  Use q((*lease.get())[which]);
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) {
    Record r;
    read(q, &r);
    each(r);
  }
  return rc == SQLITE_DONE;
}

bool SqliteStore::ListUsers(const std::function<void(const UserRecord&)>& each) {
  return List<UserRecord>(kListUsers, ReadUser, each);
}

bool SqliteStore::ListUnits(const std::function<void(const UnitRecord&)>& each) {
  return List<UnitRecord>(kListUnits, ReadUnit, each);
}

// The validation's steps on the writer connection, inside its
// transaction. SQLite has one writer, so the workunit's row needs no lock
// of its own: the transaction holds the whole database.
class SqliteSteps final : public ValidationSteps {
 public:
  explicit SqliteSteps(Connection* w) : w_(*w) {}

  bool LockWorkunit(uint64_t id, WorkunitRecord* wu, bool* found) override {
    Use q(w_[kFindWorkunit]);
    const int rc = q.Int(1, ToDb(id)).Step();
    *found = rc == SQLITE_ROW;
    if (*found) ReadWorkunit(q, wu);
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
  }
  bool WorkunitResults(uint64_t id, std::vector<KeptResult>* results) override {
    Use q(w_[kWorkunitResults]);
    q.Int(1, ToDb(id));
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) {
      results->emplace_back();
      ReadKept(q, &results->back());
    }
    return rc == SQLITE_DONE;
  }
  bool Outstanding(uint64_t id, int64_t now, uint64_t* count) override {
    Use q(w_[kOutstanding]);
    if (q.Int(1, ToDb(id)).Int(2, now).Step() != SQLITE_ROW) return false;
    *count = FromDb(q.ColumnInt(0));
    return true;
  }
  bool SetResult(uint64_t unit_id, ResultState state, uint64_t credit) override {
    Use q(w_[kSetResult]);
    return q.Int(1, ToDb(unit_id)).Int(2, static_cast<int>(state)).Int(3, ToDb(credit)).Step() ==
           SQLITE_DONE;
  }
  bool SetWorkunit(const WorkunitRecord& wu) override {
    Use q(w_[kSetWorkunit]);
    return q.Int(1, ToDb(wu.id))
               .Int(2, static_cast<int>(wu.state))
               .Text(3, wu.canonical)
               .Int(4, wu.target)
               .Step() == SQLITE_DONE;
  }
  bool Refresh(uint64_t id, int64_t now) override {
    Use q(w_[kRefreshWorkunit]);
    return q.Int(1, ToDb(id)).Int(2, now).Step() == SQLITE_DONE;
  }
  bool FindUser(const std::string& name, UserAggregate* user, bool* found) override {
    Use q(w_[kFindAggregate]);
    const int rc = q.Blob(1, name).Step();
    *found = rc == SQLITE_ROW;
    if (*found) {
      user->name = q.ColumnBytes(0);
      user->team = static_cast<uint32_t>(q.ColumnInt(1));
      user->credit = FromDb(q.ColumnInt(2));
      user->valid = FromDb(q.ColumnInt(3));
      user->invalid = FromDb(q.ColumnInt(4));
      user->pending = FromDb(q.ColumnInt(5));
      user->last_valid_at = q.ColumnInt(6);
    }
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
  }
  bool PutUser(const UserAggregate& u) override {
    Use q(w_[kPutAggregate]);
    return q.Blob(1, u.name)
               .Int(2, u.team)
               .Int(3, ToDb(u.credit))
               .Int(4, ToDb(u.valid))
               .Int(5, ToDb(u.invalid))
               .Int(6, ToDb(u.pending))
               .Int(7, u.last_valid_at)
               .Step() == SQLITE_DONE;
  }
  bool AddTeam(uint32_t team, int64_t credit, int64_t valid, int64_t members) override {
    Use q(w_[kAddTeam]);
    return q.Int(1, team).Int(2, credit).Int(3, valid).Int(4, members).Step() == SQLITE_DONE;
  }
  bool AddTotals(const TotalsDelta& d) override {
    Use q(w_[kAddTotals]);
    return q.Int(1, d.users)
               .Int(2, d.results_valid)
               .Int(3, d.results_invalid)
               .Int(4, d.results_pending)
               .Int(5, d.workunits_open)
               .Int(6, d.workunits_valid)
               .Int(7, d.workunits_inconclusive)
               .Int(8, d.credit)
               .Step() == SQLITE_DONE;
  }

 private:
  Connection& w_;
};

// Inserts the unit as an instance of `workunit`; the statement's result code.
int InsertUnit(Connection& w, const UnitRecord& u, uint64_t workunit) {
  Use q(w[kInsertUnit]);
  return q.Int(1, ToDb(u.id))
      .Int(2, ToDb(u.user_id))
      .Int(3, u.machine_id)
      .Int(4, u.core_number)
      .Int(5, u.issued_at)
      .Int(6, u.deadline_at)
      .Text(7, u.digest)
      .Int(8, ToDb(u.result_size))
      .Int(9, ToDb(workunit))
      .Step();
}

// Whether workunit `id` still wants an instance for `user_id` at `now`.
std::optional<bool> NeedsInstance(Connection& w, uint64_t id, uint64_t user_id, int64_t now,
                                  const ValidationRules& rules) {
  Use q(w[kNeedsInstance]);
  const int rc =
      q.Int(1, ToDb(user_id)).Int(2, now).Int(3, rules.max_instances).Int(4, ToDb(id)).Step();
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::nullopt;
}

std::optional<ChangeOutcome> SqliteStore::AddInstance(const UnitRecord& u, bool new_workunit,
                                                      const WorkunitRecord& w,
                                                      const ValidationRules& rules,
                                                      BatchAggregates& aggregates) {
  int rc = SQLITE_ERROR;
  const uint64_t workunit = u.workunit_id != 0 ? u.workunit_id : u.id;
  // A unit of its own workunit makes that workunit.
  const bool fresh = new_workunit || workunit == u.id;
  if (!fresh) {
    std::optional<bool> needed =
        NeedsInstance(*writer_, workunit, u.user_id, u.issued_at, rules);
    if (!needed) return std::nullopt;
    if (!*needed) return ChangeOutcome::kDuplicate;
  }
  rc = InsertUnit(*writer_, u, workunit);
  if (rc != SQLITE_DONE) {
    if (IsConstraint(rc)) return ChangeOutcome::kDuplicate;  // the user's, or the digest taken
    return std::nullopt;
  }
  if (fresh) {
    Use q((*writer_)[kInsertWorkunit]);
    rc = q.Int(1, ToDb(workunit))
             .Int(2, w.steps)
             .Int(3, w.particles)
             .Int(4, ToDb(w.seed))
             .Int(5, rules.quorum)
             .Int(6, u.issued_at)
             .Step();
    if (rc != SQLITE_DONE) return std::nullopt;
    TotalsDelta opened;
    opened.workunits_open = 1;
    aggregates.AddTotals(opened);
  } else {
    Use q((*writer_)[kCountInstance]);
    if (q.Int(1, ToDb(workunit)).Step() != SQLITE_DONE) return std::nullopt;
  }
  // A new workunit of a quorum above one wants more instances: its hint
  // is already "from the start".
  if ((!fresh || rules.quorum <= 1) &&
      !SqliteSteps(writer_.get()).Refresh(workunit, u.issued_at)) {
    return std::nullopt;
  }
  return ChangeOutcome::kApplied;
}

std::optional<ChangeOutcome> SqliteStore::Apply(StoreChange& change,
                                                BatchAggregates& aggregates) {
  int rc = SQLITE_ERROR;
  const UnitRecord& u = change.unit;
  switch (change.kind) {
    case StoreChange::Kind::kAddUser: {
      Use q((*writer_)[kInsertUser]);
      rc = q.Int(1, ToDb(change.user.id)).Int(2, change.user.issued_at).Step();
      break;
    }
    case StoreChange::Kind::kAddUnit: {
      // An instance of a workunit that another request filled, or gave
      // this user, meanwhile is not lost: its fallback, an instance of a
      // new workunit, goes in instead, in the same transaction.
      std::optional<ChangeOutcome> added =
          AddInstance(change.unit, change.new_workunit, change.workunit, change.rules, aggregates);
      if (added == ChangeOutcome::kDuplicate && change.has_fallback) {
        change.used_fallback = true;
        added = AddInstance(change.fallback_unit, true, change.fallback_workunit, change.rules,
                            aggregates);
      }
      return added;
    }
    case StoreChange::Kind::kAccept: {
      KeptResult& r = change.result;
      r.unit_id = u.id;
      r.accepted_at = u.accepted_at;
      r.accepted_via = u.accepted_via;
      {
        Use q((*writer_)[kInsertResult]);
        rc = q.Int(1, ToDb(u.id))
                 .Int(2, u.accepted_at)
                 .Int(3, u.accepted_via)
                 .Int(4, ToDb(r.workunit_id != 0 ? r.workunit_id : u.id))
                 .Int(5, ToDb(r.user_id))
                 .Blob(6, r.user_name)
                 .Int(7, r.team)
                 .Int(8, r.machine_id)
                 .Text(9, r.digest)
                 .Text(10, r.blob_hash)
                 .Step();
      }
      if (rc != SQLITE_DONE) break;
      if (!r.blob_hash.empty()) {
        Use q((*writer_)[kInsertBlob]);
        if (q.Int(1, ToDb(u.id)).Blob(2, change.result_bytes).Step() != SQLITE_DONE) {
          return std::nullopt;
        }
      }
      if (r.workunit_id == 0) r.workunit_id = u.id;
      SqliteSteps steps(writer_.get());
      if (!ValidateAfterAccept(steps, aggregates, r, change.rules, u.accepted_at,
                               &change.made_valid, &change.made_invalid)) {
        return std::nullopt;
      }
      return ChangeOutcome::kApplied;
    }
  }
  if (rc == SQLITE_DONE) return ChangeOutcome::kApplied;
  // A failed statement undoes only itself; the transaction goes on.
  if (rc == SQLITE_CONSTRAINT_FOREIGNKEY) return ChangeOutcome::kUnknown;
  if (IsConstraint(rc)) return ChangeOutcome::kDuplicate;
  return std::nullopt;
}

void SqliteStore::Commit(const std::vector<StoreChange*>& batch) {
  std::lock_guard<std::mutex> lock(writer_mutex_);
  for (StoreChange* c : batch) c->outcome = ChangeOutcome::kFailed;
  if (Use(((*writer_)[kBegin])).Step() != SQLITE_DONE) return;
  std::vector<ChangeOutcome> outcomes;
  outcomes.reserve(batch.size());
  uint64_t next_user = 0;
  uint64_t next_unit = 0;
  bool broken = false;
  SqliteSteps steps(writer_.get());
  BatchAggregates aggregates(steps);
  for (StoreChange* c : batch) {
    std::optional<ChangeOutcome> outcome = Apply(*c, aggregates);
    if (!outcome) {
      broken = true;
      break;
    }
    outcomes.push_back(*outcome);
    if (*outcome != ChangeOutcome::kApplied) continue;
    if (c->kind == StoreChange::Kind::kAddUser) next_user = std::max(next_user, c->user.id + 1);
    if (c->kind == StoreChange::Kind::kAddUnit) next_unit = std::max(next_unit, c->unit.id + 1);
  }
  if (!broken) broken = !aggregates.Flush();
  if (!broken && next_user != 0) broken = !RaiseCounter("user", next_user);
  if (!broken && next_unit != 0) broken = !RaiseCounter("unit", next_unit);
  if (broken || Use((*writer_)[kCommit]).Step() != SQLITE_DONE) {
    // Nothing of the batch may stay half done: the requests are told it
    // failed, so the store must not hold any of it.
    if (!sqlite3_get_autocommit(writer_->db.get())) Use((*writer_)[kRollback]).Step();
    return;
  }
  for (size_t i = 0; i < batch.size(); ++i) batch[i]->outcome = outcomes[i];
}

ReadOutcome SqliteStore::Imported() {
  std::lock_guard<std::mutex> lock(writer_mutex_);
  Use q((*writer_)[kGetMeta]);
  q.Text(1, "imported_files");
  switch (q.Step()) {
    case SQLITE_ROW:
      return ReadOutcome::kFound;
    case SQLITE_DONE:
      return ReadOutcome::kMissing;
    default:
      return ReadOutcome::kFailed;
  }
}

bool SqliteStore::Import(const ImportedState& state, std::string* error) {
  std::lock_guard<std::mutex> lock(writer_mutex_);
  auto fail = [&](const std::string& what) {
    *error = "cannot import the state files into " + path_ + ": " + what + ": " + writer_->Error();
    if (!sqlite3_get_autocommit(writer_->db.get())) Use((*writer_)[kRollback]).Step();
    return false;
  };
  if (Use((*writer_)[kBegin]).Step() != SQLITE_DONE) return fail("begin");
  for (const UserRecord& user : state.users) {
    Use q((*writer_)[kInsertUser]);
    if (q.Int(1, ToDb(user.id)).Int(2, user.issued_at).Step() != SQLITE_DONE) {
      return fail("user " + std::to_string(user.id));
    }
  }
  // An old server's units are workunits of one instance whose science was
  // never recorded: kept, never issued again; their results are pending.
  for (const UnitRecord& unit : state.units) {
    if (InsertUnit(*writer_, unit, unit.id) != SQLITE_DONE) {
      return fail("unit " + std::to_string(unit.id));
    }
    {
      Use q((*writer_)[kInsertWorkunit]);
      if (q.Int(1, ToDb(unit.id)).Int(2, 0).Int(3, 0).Int(4, 0).Int(5, 1).Int(6, unit.issued_at)
              .Step() != SQLITE_DONE) {
        return fail("workunit " + std::to_string(unit.id));
      }
    }
    if (unit.state != UnitState::kAccepted) continue;
    Use q((*writer_)[kInsertResult]);
    if (q.Int(1, ToDb(unit.id))
            .Int(2, unit.accepted_at)
            .Int(3, unit.accepted_via)
            .Int(4, ToDb(unit.id))
            .Int(5, ToDb(unit.user_id))
            .Blob(6, std::string())
            .Int(7, 0)
            .Int(8, unit.machine_id)
            .Text(9, std::string())
            .Text(10, std::string())
            .Step() != SQLITE_DONE) {
      return fail("result of unit " + std::to_string(unit.id));
    }
  }
  {
    std::string why;
    if (!writer_->Exec(kRecountAggregates, &why)) return fail("aggregates: " + why);
  }
  if (!state.ticket_key.empty()) {
    Use key((*writer_)[kPutMeta]);
    if (key.Text(1, "ticket_key").Blob(2, state.ticket_key).Step() != SQLITE_DONE) {
      return fail("ticket key");
    }
  }
  {
    Use mark((*writer_)[kPutMeta]);
    if (mark.Text(1, "imported_files").Int(2, 1).Step() != SQLITE_DONE) return fail("mark");
  }
  if (!RaiseCounter("user", state.next_user) || !RaiseCounter("unit", state.next_unit)) {
    return fail("counters");
  }
  if (Use((*writer_)[kCommit]).Step() != SQLITE_DONE) return fail("commit");
  uint64_t expected = next_user_.load();
  while (expected < state.next_user && !next_user_.compare_exchange_weak(expected, state.next_user)) {
  }
  expected = next_unit_.load();
  while (expected < state.next_unit && !next_unit_.compare_exchange_weak(expected, state.next_unit)) {
  }
  return true;
}

template <typename Record>
ReadOutcome SqliteStore::FindOne(Statement which, const std::function<void(Use&)>& bind,
                                 void (*read)(const Use&, Record*), Record* out) {
  Lease lease = Borrow();
  if (lease.get() == nullptr) return ReadOutcome::kFailed;
  Use q((*lease.get())[which]);
  bind(q);
  switch (q.Step()) {
    case SQLITE_ROW:
      read(q, out);
      return ReadOutcome::kFound;
    case SQLITE_DONE:
      return ReadOutcome::kMissing;
    default:
      return ReadOutcome::kFailed;
  }
}

template <typename Record>
bool SqliteStore::Page(Statement which, const std::function<void(Use&)>& bind,
                       void (*read)(const Use&, Record*), std::vector<Record>* out) {
  out->clear();
  Lease lease = Borrow();
  if (lease.get() == nullptr) return false;
  Use q((*lease.get())[which]);
  bind(q);
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) {
    out->emplace_back();
    read(q, &out->back());
  }
  return rc == SQLITE_DONE;
}

bool SqliteStore::FindWorkunitsFor(uint64_t user_id, int64_t now, const ValidationRules& rules,
                                   uint32_t limit, std::vector<WorkunitRecord>* wus) {
  return Page<WorkunitRecord>(
      kFindWorkunitFor,
      [&](Use& q) {
        q.Int(1, ToDb(user_id)).Int(2, now).Int(3, rules.max_instances).Int(4, limit);
      },
      ReadWorkunit, wus);
}

ReadOutcome SqliteStore::FindWorkunit(uint64_t id, WorkunitRecord* wu) {
  return FindOne<WorkunitRecord>(kFindWorkunit, [&](Use& q) { q.Int(1, ToDb(id)); }, ReadWorkunit,
                                 wu);
}

bool SqliteStore::ListResults(
    int64_t since, const std::function<void(const KeptResult&, const std::string&)>& each) {
  Lease lease = Borrow();
  if (lease.get() == nullptr) return false;
  Use q((*lease.get())[kListResults]);
  q.Int(1, since);
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) {
    KeptResult r;
    ReadKept(q, &r);
    each(r, q.ColumnBytes(12));
  }
  return rc == SQLITE_DONE;
}

ReadOutcome SqliteStore::FindUserStats(const std::string& name, UserStats* stats) {
  return FindOne<UserStats>(kUserStats, [&](Use& q) { q.Blob(1, name); }, ReadUserStats, stats);
}

ReadOutcome SqliteStore::FindTeamStats(uint32_t team, TeamStats* stats) {
  return FindOne<TeamStats>(kTeamStats, [&](Use& q) { q.Int(1, team); }, ReadTeamStats, stats);
}

bool SqliteStore::TopUsers(uint64_t offset, uint32_t limit, std::vector<UserStats>* users) {
  return Page<UserStats>(kTopUsers, [&](Use& q) { q.Int(1, ToDb(offset)).Int(2, limit); },
                         ReadUserStats, users);
}

bool SqliteStore::TopTeams(uint64_t offset, uint32_t limit, std::vector<TeamStats>* teams) {
  return Page<TeamStats>(kTopTeams, [&](Use& q) { q.Int(1, ToDb(offset)).Int(2, limit); },
                         ReadTeamStats, teams);
}

bool SqliteStore::TeamMembers(uint32_t team, uint64_t offset, uint32_t limit,
                              std::vector<UserStats>* users) {
  return Page<UserStats>(kTeamMembers,
                         [&](Use& q) { q.Int(1, ToDb(offset)).Int(2, limit).Int(3, team); },
                         ReadUserStats, users);
}

ReadOutcome SqliteStore::Totals(ProjectTotals* totals) {
  return FindOne<ProjectTotals>(
      kTotals, [](Use&) {},
      [](const Use& q, ProjectTotals* t) {
        t->users = FromDb(q.ColumnInt(0));
        t->teams = FromDb(q.ColumnInt(1));
        t->results_valid = FromDb(q.ColumnInt(2));
        t->results_invalid = FromDb(q.ColumnInt(3));
        t->results_pending = FromDb(q.ColumnInt(4));
        t->workunits_open = FromDb(q.ColumnInt(5));
        t->workunits_valid = FromDb(q.ColumnInt(6));
        t->workunits_inconclusive = FromDb(q.ColumnInt(7));
        t->credit = FromDb(q.ColumnInt(8));
      },
      totals);
}

}  // namespace

std::unique_ptr<Storage> OpenSqliteStore(const std::string& path, std::string* error) {
  // SQLite counts every allocation under one process-wide mutex unless
  // told not to; readers on many threads listing rows (a page of a
  // ranking) then spend their time waiting for each other on it. Set
  // before the library is first used; later it cannot change, and the
  // counts stay on (slower, not wrong).
  static std::once_flag no_memory_status;
  std::call_once(no_memory_status, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  auto store = std::make_unique<SqliteStore>();
  if (!store->Open(path, error)) return nullptr;
  return store;
}

}  // namespace tvxserver
