// The SQLite backend (see sqlite_store.h). IDs, sizes and times are 64-bit
// unsigned or signed values; SQLite's integers are signed 64-bit, so
// unsigned values are stored as their two's-complement bit pattern.
#include "server/sqlite_store.h"

#include <sqlite3.h>

#include <algorithm>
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
  kStatementCount
};

#define TVX_UNIT_COLUMNS                                                                  \
  "SELECT u.id, u.user_id, u.machine_id, u.core_number, u.issued_at, u.deadline_at,"    \
  " u.digest, u.result_size, r.unit_id IS NOT NULL, r.accepted_at, r.accepted_via"      \
  " FROM units u LEFT JOIN results r ON r.unit_id = u.id "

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
    " result_size) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
    "INSERT INTO results(unit_id, accepted_at, accepted_via) VALUES(?1, ?2, ?3)",
    "UPDATE counters SET next = max(next, ?2) WHERE name = ?1",
    "SELECT next FROM counters WHERE name = ?1",
    "SELECT value FROM meta WHERE key = ?1",
    "INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
};
#undef TVX_UNIT_COLUMNS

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
  ReadOutcome FindOneUnit(Statement which, const std::function<void(Use&)>& bind, UnitRecord* unit);
  template <typename Record>
  bool List(Statement which, void (*read)(const Use&, Record*),
            const std::function<void(const Record&)>& each);
  bool Counter(const char* name, uint64_t* next, std::string* error);
  bool RaiseCounter(const char* name, uint64_t next);
  // One change of a batch, inside the open transaction: its outcome, or
  // nullopt when the transaction itself broke.
  std::optional<ChangeOutcome> Apply(const StoreChange& change);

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
  // one sync per batch. Checkpoints may run at any time at the default
  // interval: a checkpoint copies committed pages from the log into the
  // database, syncs the database and only then lets the log be reused, so
  // a kill or a power cut during one leaves every commit in the log or in
  // the database.
  std::string mode;
  if (!PragmaValue(*writer_, "PRAGMA journal_mode=WAL", &mode, &why)) return fail(why);
  if (sqlite3_stricmp(mode.c_str(), "wal") != 0) {
    *error = "cannot put database " + path + " in write-ahead-log mode: it stays in mode " + mode;
    return false;
  }
  if (!writer_->Exec("PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON", &why)) return fail(why);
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
         writer_->Exec(("INSERT INTO meta VALUES('schema_version', " +
                        std::to_string(kSqliteSchemaVersion) + ")").c_str(),
                       &why);
  }
  if (ok && (ok = Prepare(writer_.get(), &why))) {
    Use version((*writer_)[kGetMeta]);
    version.Text(1, "schema_version");
    if (version.Step() != SQLITE_ROW) {
      ok = false;
      why = "it has no schema version";
    } else if (version.ColumnInt(0) != kSqliteSchemaVersion) {
      ok = false;
      why = "its schema version is " + std::to_string(version.ColumnInt(0)) + ", this server's " +
            std::to_string(kSqliteSchemaVersion);
    }
  }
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

ReadOutcome SqliteStore::FindOneUnit(Statement which, const std::function<void(Use&)>& bind,
                                     UnitRecord* unit) {
  Lease lease = Borrow();
  if (lease.get() == nullptr) return ReadOutcome::kFailed;
  Use q((*lease.get())[which]);
  bind(q);
  switch (q.Step()) {
    case SQLITE_ROW:
      ReadUnit(q, unit);
      return ReadOutcome::kFound;
    case SQLITE_DONE:
      return ReadOutcome::kMissing;
    default:
      return ReadOutcome::kFailed;
  }
}

ReadOutcome SqliteStore::FindUnit(uint64_t id, UnitRecord* unit) {
  return FindOneUnit(kFindUnit, [id](Use& q) { q.Int(1, ToDb(id)); }, unit);
}

ReadOutcome SqliteStore::FindUnitByDigest(const std::string& digest, UnitRecord* unit) {
  return FindOneUnit(kFindDigest, [&digest](Use& q) { q.Text(1, digest); }, unit);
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

std::optional<ChangeOutcome> SqliteStore::Apply(const StoreChange& change) {
  int rc = SQLITE_ERROR;
  const UnitRecord& u = change.unit;
  switch (change.kind) {
    case StoreChange::Kind::kAddUser: {
      Use q((*writer_)[kInsertUser]);
      rc = q.Int(1, ToDb(change.user.id)).Int(2, change.user.issued_at).Step();
      break;
    }
    case StoreChange::Kind::kAddUnit: {
      Use q((*writer_)[kInsertUnit]);
      rc = q.Int(1, ToDb(u.id))
               .Int(2, ToDb(u.user_id))
               .Int(3, u.machine_id)
               .Int(4, u.core_number)
               .Int(5, u.issued_at)
               .Int(6, u.deadline_at)
               .Text(7, u.digest)
               .Int(8, ToDb(u.result_size))
               .Step();
      break;
    }
    case StoreChange::Kind::kAccept: {
      Use q((*writer_)[kInsertResult]);
      rc = q.Int(1, ToDb(u.id)).Int(2, u.accepted_at).Int(3, u.accepted_via).Step();
      break;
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
  for (const StoreChange* c : batch) {
    std::optional<ChangeOutcome> outcome = Apply(*c);
    if (!outcome) {
      broken = true;
      break;
    }
    outcomes.push_back(*outcome);
    if (*outcome != ChangeOutcome::kApplied) continue;
    if (c->kind == StoreChange::Kind::kAddUser) next_user = std::max(next_user, c->user.id + 1);
    if (c->kind == StoreChange::Kind::kAddUnit) next_unit = std::max(next_unit, c->unit.id + 1);
  }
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
  for (const UnitRecord& unit : state.units) {
    StoreChange add;
    add.kind = StoreChange::Kind::kAddUnit;
    add.unit = unit;
    if (Apply(add) != ChangeOutcome::kApplied) return fail("unit " + std::to_string(unit.id));
    if (unit.state != UnitState::kAccepted) continue;
    add.kind = StoreChange::Kind::kAccept;
    if (Apply(add) != ChangeOutcome::kApplied) {
      return fail("result of unit " + std::to_string(unit.id));
    }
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

}  // namespace

std::unique_ptr<Storage> OpenSqliteStore(const std::string& path, std::string* error) {
  auto store = std::make_unique<SqliteStore>();
  if (!store->Open(path, error)) return nullptr;
  return store;
}

// The aggregates are not kept yet: every read says the store cannot answer.
ReadOutcome SqliteStore::FindUserStats(const std::string&, UserStats*) { return ReadOutcome::kFailed; }
ReadOutcome SqliteStore::FindTeamStats(uint32_t, TeamStats*) { return ReadOutcome::kFailed; }
bool SqliteStore::TopUsers(uint64_t, uint32_t, std::vector<UserStats>*) { return false; }
bool SqliteStore::TopTeams(uint64_t, uint32_t, std::vector<TeamStats>*) { return false; }
bool SqliteStore::TeamMembers(uint32_t, uint64_t, uint32_t, std::vector<UserStats>*) { return false; }
ReadOutcome SqliteStore::Totals(ProjectTotals*) { return ReadOutcome::kFailed; }

}  // namespace tvxserver
