// The PostgreSQL backend (see postgres_store.h), over libpq's C interface.
// Statements go out with their parameters apart from their text (never
// spliced into it): integers as text, byte strings (digests, the ticket
// key) as binary. IDs, sizes and times are 64-bit unsigned or signed
// values; bigint is signed, so unsigned values are stored as their
// two's-complement bit pattern.
#include "server/postgres_store.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

#include "server/db_url.h"

namespace tvxserver {
namespace {

using Clock = std::chrono::steady_clock;

struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnCloser>;

struct ResultClearer {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultClearer>;

// How long each wait may last is in PostgresLimits (postgres_store.h): the
// server is told the statement limit too, so that it gives up a statement
// (a lock wait behind a stuck transaction) before we give up the
// connection; our own limit, a little longer, covers a server that does
// not answer at all.
// Every session, set once it is open (rather than as connection options,
// which would replace any the URL gives, a search_path say): commits wait
// for the log's flush, statements are bounded, a session of ours stuck
// inside a transaction (a process stopped in a debugger) does not hold its
// locks for ever, and the notices of a schema made already ("relation
// exists, skipping") are not sent at all. A SET outranks whatever the
// server's, the database's or the role's configuration says.
// (The statement limit is set beside these, from PostgresLimits.)
constexpr const char* kSessionSettings[] = {
    "SET synchronous_commit = on",
    "SET idle_in_transaction_session_timeout = 60000",
    "SET bytea_output = hex",
    "SET client_min_messages = warning",
};
// A dead peer is noticed by the kernel within about half a minute.
constexpr char kTcpUserTimeoutMillis[] = "20000";

// A batch that lost a race with another process's transaction (a deadlock
// between two batches accepting the same units in opposite orders) is run
// again, up to this many times in all.
constexpr int kCommitAttempts = 5;

// Reader connections open at once, at most; a reader waits for one to come
// free (within the answer limit) beyond that, so that many I/O threads
// and several processes stay within the database's connection limit.
constexpr size_t kMaxReaders = 16;

// The advisory lock that first opens hold while they create the schema, so
// that several processes starting together on an empty database do not
// trip over each other's CREATE.
constexpr char kSchemaLockSql[] = "SELECT pg_advisory_xact_lock(7652388240617263104)";

// The first user ID we issue (the user sequence's start).
constexpr uint64_t kFirstUserId = 0x1001;

// Created when absent, in one transaction under the schema lock.
constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS tvx_meta(key text PRIMARY KEY, value bytea NOT NULL)",
    "CREATE SEQUENCE IF NOT EXISTS tvx_user_ids START WITH 4097",
    "CREATE SEQUENCE IF NOT EXISTS tvx_unit_ids START WITH 1",
    "CREATE TABLE IF NOT EXISTS tvx_users(id bigint PRIMARY KEY, issued_at bigint NOT NULL)",
    "CREATE TABLE IF NOT EXISTS tvx_units(id bigint PRIMARY KEY, user_id bigint NOT NULL,"
    " machine_id bigint NOT NULL, core_number bigint NOT NULL, issued_at bigint NOT NULL,"
    " deadline_at bigint NOT NULL, digest bytea NOT NULL UNIQUE, result_size bigint NOT NULL)",
    // The primary key is what lets one result in, whichever process
    // commits it first; the others' inserts find the row and do nothing.
    "CREATE TABLE IF NOT EXISTS tvx_results(unit_id bigint PRIMARY KEY REFERENCES tvx_units(id),"
    " accepted_at bigint NOT NULL, accepted_via bigint NOT NULL)",
    "CREATE INDEX IF NOT EXISTS tvx_units_by_deadline ON tvx_units(deadline_at)",
};
static_assert(kFirstUserId == 4097, "the user sequence starts at the first user ID");

#define TVX_UNIT_COLUMNS                                                                  \
  "SELECT u.id, u.user_id, u.machine_id, u.core_number, u.issued_at, u.deadline_at,"    \
  " u.digest, u.result_size, r.unit_id IS NOT NULL, r.accepted_at, r.accepted_via"      \
  " FROM tvx_units u LEFT JOIN tvx_results r ON r.unit_id = u.id "

constexpr char kFindUserSql[] = "SELECT id, issued_at FROM tvx_users WHERE id = $1";
constexpr char kFindUnitSql[] = TVX_UNIT_COLUMNS "WHERE u.id = $1";
constexpr char kFindDigestSql[] = TVX_UNIT_COLUMNS "WHERE u.digest = $1";
constexpr char kListUsersSql[] = "SELECT id, issued_at FROM tvx_users ORDER BY id";
constexpr char kListUnitsSql[] = TVX_UNIT_COLUMNS "ORDER BY u.id";
#undef TVX_UNIT_COLUMNS
// A unit without a deadline has the largest one there is.
constexpr char kCountExpiredSql[] =
    "SELECT count(*) FROM tvx_units u WHERE u.deadline_at > $1 AND u.deadline_at <= $2"
    " AND u.deadline_at < 9223372036854775807"
    " AND NOT EXISTS (SELECT 1 FROM tvx_results r WHERE r.unit_id = u.id)";
constexpr char kGetMetaSql[] = "SELECT value FROM tvx_meta WHERE key = $1";
constexpr char kAddMetaSql[] =
    "INSERT INTO tvx_meta(key, value) VALUES($1, $2) ON CONFLICT (key) DO NOTHING";
constexpr char kPutMetaSql[] =
    "INSERT INTO tvx_meta(key, value) VALUES($1, $2)"
    " ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value";
// Whether the database answers and takes writes, and still holds our schema.
constexpr char kProbeSql[] =
    "SELECT pg_is_in_recovery(), current_setting('transaction_read_only'),"
    " (SELECT count(*) FROM tvx_meta WHERE key = 'schema_version')";
constexpr char kNextUserSql[] = "SELECT nextval('tvx_user_ids')";
constexpr char kNextUnitSql[] = "SELECT nextval('tvx_unit_ids')";

// The changes of a batch. A conflict must not end the transaction (in
// PostgreSQL a failed statement spoils the whole transaction), so each
// insert does nothing on a conflict and says by its row count whether it
// took: the other changes of the batch still apply.
constexpr char kAddUserSql[] =
    "INSERT INTO tvx_users(id, issued_at) VALUES($1, $2) ON CONFLICT DO NOTHING";
constexpr char kAddUnitSql[] =
    "INSERT INTO tvx_units(id, user_id, machine_id, core_number, issued_at, deadline_at, digest,"
    " result_size) VALUES($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT DO NOTHING";
// Answers (units with this ID, results inserted): 0 units is a result for
// no unit; a unit and no insert, a unit that has its result already.
constexpr char kAcceptSql[] =
    "WITH unit AS (SELECT id FROM tvx_units WHERE id = $1::bigint),"
    " added AS (INSERT INTO tvx_results(unit_id, accepted_at, accepted_via)"
    " SELECT id, $2::bigint, $3::bigint FROM unit ON CONFLICT DO NOTHING RETURNING unit_id)"
    " SELECT (SELECT count(*) FROM unit), (SELECT count(*) FROM added)";
// The import's plain inserts: any conflict fails the whole import.
constexpr char kImportUserSql[] = "INSERT INTO tvx_users(id, issued_at) VALUES($1, $2)";
constexpr char kImportUnitSql[] =
    "INSERT INTO tvx_units(id, user_id, machine_id, core_number, issued_at, deadline_at, digest,"
    " result_size) VALUES($1, $2, $3, $4, $5, $6, $7, $8)";
constexpr char kImportResultSql[] =
    "INSERT INTO tvx_results(unit_id, accepted_at, accepted_via) VALUES($1, $2, $3)";
// Moves a sequence forward so that its next number is at least $1, never
// back. (setval is outside transactions; the import, the one caller, runs
// before this store hands out numbers.)
constexpr char kRaiseUserSql[] =
    "SELECT setval('tvx_user_ids', $1::bigint, false) WHERE $1::bigint >"
    " (SELECT CASE WHEN is_called THEN last_value + 1 ELSE last_value END FROM tvx_user_ids)";
constexpr char kRaiseUnitSql[] =
    "SELECT setval('tvx_unit_ids', $1::bigint, false) WHERE $1::bigint >"
    " (SELECT CASE WHEN is_called THEN last_value + 1 ELSE last_value END FROM tvx_unit_ids)";

// The statements every connection prepares once, when it is opened: the
// database parses and plans each of them once per connection instead of
// once per request.
enum class Statement {
  kFindUser, kFindUnit, kFindDigest, kListUsers, kListUnits, kCountExpired, kProbe,
  kGetMeta, kAddMeta, kPutMeta, kNextUser, kNextUnit,
  kAddUser, kAddUnit, kAccept,
  kImportUser, kImportUnit, kImportResult, kRaiseUser, kRaiseUnit,
  kCount
};

// Indexed by Statement.
constexpr const char* kStatements[] = {
    kFindUserSql,   kFindUnitSql,   kFindDigestSql,   kListUsersSql, kListUnitsSql,
    kCountExpiredSql, kProbeSql,    kGetMetaSql,      kAddMetaSql,   kPutMetaSql,
    kNextUserSql,   kNextUnitSql,   kAddUserSql,      kAddUnitSql,   kAcceptSql,
    kImportUserSql, kImportUnitSql, kImportResultSql, kRaiseUserSql, kRaiseUnitSql,
};
static_assert(std::size(kStatements) == static_cast<size_t>(Statement::kCount));

// The name a connection knows a prepared statement by.
std::string NameOf(Statement s) { return "tvx_" + std::to_string(static_cast<int>(s)); }

int64_t ToDb(uint64_t v) { return static_cast<int64_t>(v); }
uint64_t FromDb(int64_t v) { return static_cast<uint64_t>(v); }

// One statement's parameters, kept alive until it is sent.
class Params {
 public:
  Params& Int(int64_t v) {
    values_.push_back(std::to_string(v));
    binary_.push_back(0);
    return *this;
  }
  Params& Text(const std::string& v) {
    values_.push_back(v);
    binary_.push_back(0);
    return *this;
  }
  Params& Bytes(const std::string& v) {
    values_.push_back(v);
    binary_.push_back(1);
    return *this;
  }
  int count() const { return static_cast<int>(values_.size()); }
  std::vector<const char*> Values() const {
    std::vector<const char*> out;
    for (const std::string& v : values_) out.push_back(v.data());
    return out;
  }
  std::vector<int> Lengths() const {
    std::vector<int> out;
    for (const std::string& v : values_) out.push_back(static_cast<int>(v.size()));
    return out;
  }
  const int* Formats() const { return binary_.data(); }

 private:
  std::vector<std::string> values_;
  std::vector<int> binary_;
};

// Waits until libpq can hand out the next result without blocking; false
// when the connection broke or the deadline passed first.
bool AwaitInput(PGconn* c, Clock::time_point deadline) {
  while (PQisBusy(c)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{PQsocket(c), POLLIN, 0};
    if (p.fd < 0) return false;
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0 && !PQconsumeInput(c)) return false;
  }
  return true;
}

bool Send(PGconn* c, const char* sql, const Params& params) {
  const std::vector<const char*> values = params.Values();
  const std::vector<int> lengths = params.Lengths();
  return PQsendQueryParams(c, sql, params.count(), nullptr, values.data(), lengths.data(),
                           params.Formats(), 0) == 1;
}

bool Send(PGconn* c, Statement s, const Params& params) {
  const std::vector<const char*> values = params.Values();
  const std::vector<int> lengths = params.Lengths();
  return PQsendQueryPrepared(c, NameOf(s).c_str(), params.count(), values.data(), lengths.data(),
                             params.Formats(), 0) == 1;
}

// The (last) result of what was sent; nullptr when no answer came: the
// connection broke or the time ran out, and it must not be used again (a
// statement of it may still be under way).
Result Collect(PGconn* c, int wait_ms) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  Result last;
  for (;;) {
    if (!AwaitInput(c, deadline)) return nullptr;
    PGresult* r = PQgetResult(c);
    if (r == nullptr) break;
    last.reset(r);
  }
  return last;
}

// Runs one statement, given as text or as one of the prepared ones.
template <typename Sql>
Result Run(PGconn* c, int wait_ms, Sql sql, const Params& params = Params()) {
  if (!Send(c, sql, params)) return nullptr;
  return Collect(c, wait_ms);
}

// Prepares every statement of kStatements on a new connection.
bool Prepare(PGconn* c, int wait_ms) {
  for (size_t i = 0; i < std::size(kStatements); ++i) {
    const std::string name = NameOf(static_cast<Statement>(i));
    if (PQsendPrepare(c, name.c_str(), kStatements[i], 0, nullptr) != 1) return false;
    Result r = Collect(c, wait_ms);
    if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) return false;
  }
  return true;
}

bool Succeeded(const Result& r) {
  if (!r) return false;
  const ExecStatusType s = PQresultStatus(r.get());
  return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}

std::string SqlState(const Result& r) {
  const char* s = r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
  return s != nullptr ? s : "";
}

// The server's message for a failed statement, or the connection's.
std::string ErrorOf(PGconn* c, const Result& r) {
  std::string text = r ? PQresultErrorMessage(r.get()) : "";
  if (text.empty() && c != nullptr) text = PQerrorMessage(c);
  if (text.empty()) text = "no answer in time";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

bool ParseInt(const char* text, int64_t* v) {
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, *v);
  return ec == std::errc() && ptr == end;
}

int64_t IntAt(const Result& r, int row, int col) {
  int64_t v = 0;
  return ParseInt(PQgetvalue(r.get(), row, col), &v) ? v : 0;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A bytea value in the hex output form ("\x" and two digits a byte).
bool BytesAt(const Result& r, int row, int col, std::string* out) {
  const char* text = PQgetvalue(r.get(), row, col);
  const size_t n = static_cast<size_t>(PQgetlength(r.get(), row, col));
  if (n < 2 || text[0] != '\\' || text[1] != 'x' || n % 2 != 0) return false;
  out->clear();
  out->reserve((n - 2) / 2);
  for (size_t i = 2; i < n; i += 2) {
    const int hi = HexDigit(text[i]);
    const int lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

bool ReadUser(const Result& r, int row, UserRecord* user) {
  if (PQnfields(r.get()) != 2) return false;
  user->id = FromDb(IntAt(r, row, 0));
  user->issued_at = IntAt(r, row, 1);
  return true;
}

bool ReadUnit(const Result& r, int row, UnitRecord* unit) {
  if (PQnfields(r.get()) != 11) return false;
  unit->id = FromDb(IntAt(r, row, 0));
  unit->user_id = FromDb(IntAt(r, row, 1));
  unit->machine_id = static_cast<uint32_t>(IntAt(r, row, 2));
  unit->core_number = static_cast<uint32_t>(IntAt(r, row, 3));
  unit->issued_at = IntAt(r, row, 4);
  unit->deadline_at = IntAt(r, row, 5);
  if (!BytesAt(r, row, 6, &unit->digest)) return false;
  unit->result_size = FromDb(IntAt(r, row, 7));
  const bool accepted = std::strcmp(PQgetvalue(r.get(), row, 8), "t") == 0;
  unit->state = accepted ? UnitState::kAccepted : UnitState::kIssued;
  unit->accepted_at = accepted ? IntAt(r, row, 9) : 0;
  unit->accepted_via = accepted ? static_cast<uint32_t>(IntAt(r, row, 10)) : 0;
  return true;
}

Params UnitParams(const UnitRecord& u) {
  Params p;
  p.Int(ToDb(u.id))
      .Int(ToDb(u.user_id))
      .Int(u.machine_id)
      .Int(u.core_number)
      .Int(u.issued_at)
      .Int(u.deadline_at)
      .Bytes(u.digest)
      .Int(ToDb(u.result_size));
  return p;
}

// How one try at committing a batch ended.
enum class Attempt { kCommitted, kRetry, kFailed };

// Another transaction got in the way (serialization failure, deadlock):
// the database rolled ours back, and running it again may well succeed.
bool Retryable(const std::string& sqlstate) {
  return sqlstate == "40001" || sqlstate == "40P01";
}

class PostgresStore final : public Storage {
 public:
  explicit PostgresStore(const PostgresLimits& limits) : limits_(limits) {}
  bool Open(const std::string& url, std::string* error);

  uint64_t ReserveUserId() override { return Next(Statement::kNextUser); }
  uint64_t ReserveUnitId() override { return Next(Statement::kNextUnit); }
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
  // A reader connection borrowed for one read; given back when the read
  // leaves it usable, closed otherwise.
  class Lease {
   public:
    Lease(PostgresStore* store, Conn c, bool reused)
        : store_(store), c_(std::move(c)), reused_(reused) {}
    ~Lease() { store_->GiveBack(std::move(c_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    PGconn* get() const { return c_.get(); }
    // It was open already: the database may have dropped it meanwhile.
    bool reused() const { return reused_; }
    void Discard() { c_.reset(); }

   private:
    PostgresStore* store_;
    Conn c_;
    bool reused_;
  };

  // A new connection, its statements prepared unless told otherwise (the
  // first, which may have to make the tables they name).
  Conn Connect(std::string* error, bool prepare = true) const;
  std::optional<Lease> Borrow();
  void GiveBack(Conn c);
  // Runs a read on a reader connection; the result when it succeeded.
  Result Read(Statement statement, const Params& params);
  // Streams a listing row by row into each; false when it broke off.
  bool List(Statement statement, const std::function<bool(const Result&)>& each);
  uint64_t Next(Statement statement);
  ReadOutcome FindOneUnit(Statement statement, const Params& params, UnitRecord* unit);
  // The writer connection, opened again when it was lost; nullptr when the
  // database cannot be reached. Call with writer_mutex_ held.
  PGconn* Writer(std::string* error);
  // Runs a statement on the writer; a lost connection is let go, so that
  // the next call reconnects. Call with writer_mutex_ held.
  template <typename Sql>
  Result Write(Sql sql, const Params& params = Params());
  // Why the writer's last statement failed, also when it lost its
  // connection. Call with writer_mutex_ held.
  std::string WriterError(const Result& r) const;
  void Rollback();
  Attempt TryCommit(const std::vector<StoreChange*>& batch, std::vector<ChangeOutcome>* outcomes);
  std::optional<ChangeOutcome> Apply(const StoreChange& change, std::string* sqlstate);

  const PostgresLimits limits_;
  std::string url_;     // holds the password, if any: never put in a message
  std::string masked_;  // what messages name

  // Guards writer_: the group-commit writer, and at start the ticket key
  // and the import, which run before it.
  std::mutex writer_mutex_;
  Conn writer_;
  std::string writer_error_;  // why the writer's connection was let go

  // Guards idle_ and readers_out_; any request thread borrows a reader.
  std::mutex readers_mutex_;
  std::condition_variable reader_free_;
  std::vector<Conn> idle_;
  size_t readers_out_ = 0;  // connections borrowed or being opened
};

Conn PostgresStore::Connect(std::string* error, bool prepare) const {
  const int wait = limits_.answer_millis;
  // Keywords after the URL override what it says: these bounds are not
  // the operator's to loosen.
  const char* const keys[] = {"dbname",          "connect_timeout",  "application_name",
                              "keepalives",      "keepalives_idle",  "keepalives_interval",
                              "keepalives_count", "tcp_user_timeout", nullptr};
  const std::string connect_seconds = std::to_string(limits_.connect_seconds);
  const char* const values[] = {url_.c_str(), connect_seconds.c_str(), "tvx-server", "1", "10",
                                "5",          "3", kTcpUserTimeoutMillis, nullptr};
  Conn c(PQconnectdbParams(keys, values, 1));
  if (!c) {
    *error = "cannot connect to " + masked_ + ": out of memory";
    return nullptr;
  }
  if (PQstatus(c.get()) != CONNECTION_OK) {
    *error = "cannot connect to " + masked_ + ": " + ErrorOf(c.get(), nullptr);
    return nullptr;
  }
  // The library would print the server's warnings on our standard error,
  // in the middle of whatever the server writes there.
  PQsetNoticeProcessor(c.get(), [](void*, const char*) {}, nullptr);
  const std::string statement_limit =
      "SET statement_timeout = " + std::to_string(limits_.statement_millis);
  std::vector<const char*> settings(std::begin(kSessionSettings), std::end(kSessionSettings));
  settings.push_back(statement_limit.c_str());
  for (const char* set : settings) {
    Result r = Run(c.get(), wait, set);
    if (!Succeeded(r)) {
      *error = "cannot set up a session on " + masked_ + ": " + ErrorOf(c.get(), r);
      return nullptr;
    }
  }
  if (prepare && !Prepare(c.get(), wait)) {
    *error = "cannot prepare the statements on " + masked_ + ": " + ErrorOf(c.get(), nullptr);
    return nullptr;
  }
  return c;
}

bool PostgresStore::Open(const std::string& url, std::string* error) {
  url_ = url;
  masked_ = MaskedDbUrl(url);
  std::lock_guard<std::mutex> lock(writer_mutex_);
  auto fail = [&](const std::string& what) {
    *error = "cannot use database " + masked_ + ": " + what;
    return false;
  };
  writer_ = Connect(error, false);
  if (!writer_) return false;
  PGconn* w = writer_.get();
  const int wait = limits_.answer_millis;

  // Durability is the database's: a commit must be on disk before it
  // returns. Read back rather than trusted, because a server set up with
  // fsync off acknowledges commits that a crash then loses.
  Result settings =
      Run(w, wait, "SELECT current_setting('synchronous_commit'), current_setting('fsync')");
  if (!Succeeded(settings) || PQntuples(settings.get()) != 1) return fail(ErrorOf(w, settings));
  if (std::strcmp(PQgetvalue(settings.get(), 0, 0), "on") != 0) {
    return fail("it does not keep synchronous_commit on");
  }
  if (std::strcmp(PQgetvalue(settings.get(), 0, 1), "on") != 0) {
    return fail("the server runs with fsync off, so a crash would lose acknowledged commits");
  }

  // The schema: made by the first open, checked by every one. Concurrent
  // first opens queue on the advisory lock; the later ones find it made.
  Result r = Run(w, wait, "BEGIN");
  if (!Succeeded(r)) return fail(ErrorOf(w, r));
  bool ok = Succeeded(r = Run(w, wait, kSchemaLockSql));
  for (const char* sql : kSchema) {
    if (ok) ok = Succeeded(r = Run(w, wait, sql));
  }
  std::string why;
  if (ok) {
    Params add;
    add.Text("schema_version").Bytes(std::to_string(kPostgresSchemaVersion));
    ok = Succeeded(r = Run(w, wait, kAddMetaSql, add));
  }
  if (ok) {
    Params get;
    get.Text("schema_version");
    ok = Succeeded(r = Run(w, wait, kGetMetaSql, get));
    std::string version;
    if (ok && (PQntuples(r.get()) != 1 || !BytesAt(r, 0, 0, &version))) {
      ok = false;
      why = "it has no schema version";
    } else if (ok && version != std::to_string(kPostgresSchemaVersion)) {
      ok = false;
      why = "its schema version is " + version + ", this server's " +
            std::to_string(kPostgresSchemaVersion);
    }
  }
  if (ok) {
    r = Run(w, wait, "COMMIT");
    ok = Succeeded(r) && std::strcmp(PQcmdStatus(r.get()), "COMMIT") == 0;
  }
  if (!ok) {
    if (why.empty()) why = ErrorOf(w, r);
    Run(w, wait, "ROLLBACK");
    return fail(why);
  }
  if (!Prepare(w, wait)) return fail("cannot prepare the statements: " + ErrorOf(w, nullptr));
  return true;
}

std::optional<PostgresStore::Lease> PostgresStore::Borrow() {
  {
    std::unique_lock<std::mutex> lock(readers_mutex_);
    const bool free = reader_free_.wait_for(
        lock, std::chrono::milliseconds(limits_.answer_millis),
        [this] { return !idle_.empty() || readers_out_ < kMaxReaders; });
    if (!free) return std::nullopt;
    ++readers_out_;
    if (!idle_.empty()) {
      Conn c = std::move(idle_.back());
      idle_.pop_back();
      return std::optional<Lease>(std::in_place, this, std::move(c), true);
    }
  }
  // Opened outside the lock: other readers need not wait for it. A failed
  // open still gives its place back through the lease.
  std::string ignored;
  return std::optional<Lease>(std::in_place, this, Connect(&ignored), false);
}

void PostgresStore::GiveBack(Conn c) {
  {
    std::lock_guard<std::mutex> lock(readers_mutex_);
    --readers_out_;
    // Only a connection that is idle and sound goes back; one whose last
    // statement got no answer may still be running it.
    if (c && PQstatus(c.get()) == CONNECTION_OK &&
        PQtransactionStatus(c.get()) == PQTRANS_IDLE) {
      idle_.push_back(std::move(c));
    }
  }
  reader_free_.notify_one();
}

Result PostgresStore::Read(Statement sql, const Params& params) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::optional<Lease> lease = Borrow();
    if (!lease || lease->get() == nullptr) return nullptr;
    Result r = Run(lease->get(), limits_.answer_millis, sql, params);
    if (Succeeded(r)) return r;
    const bool lost = !r || PQstatus(lease->get()) != CONNECTION_OK;
    if (!lost) return nullptr;
    lease->Discard();
    // A pooled connection may have been cut while it sat idle (the
    // database restarted): that read gets one more try on a fresh one.
    if (!lease->reused()) return nullptr;
  }
  return nullptr;
}

uint64_t PostgresStore::Next(Statement sql) {
  Result r = Read(sql, Params());
  if (!r || PQntuples(r.get()) != 1) return 0;
  int64_t v = 0;
  return ParseInt(PQgetvalue(r.get(), 0, 0), &v) && v > 0 ? FromDb(v) : 0;
}

ReadOutcome PostgresStore::FindUser(uint64_t id, UserRecord* user) {
  Params p;
  p.Int(ToDb(id));
  Result r = Read(Statement::kFindUser, p);
  if (!r) return ReadOutcome::kFailed;
  if (PQntuples(r.get()) == 0) return ReadOutcome::kMissing;
  return ReadUser(r, 0, user) ? ReadOutcome::kFound : ReadOutcome::kFailed;
}

ReadOutcome PostgresStore::FindOneUnit(Statement sql, const Params& params, UnitRecord* unit) {
  Result r = Read(sql, params);
  if (!r) return ReadOutcome::kFailed;
  if (PQntuples(r.get()) == 0) return ReadOutcome::kMissing;
  return ReadUnit(r, 0, unit) ? ReadOutcome::kFound : ReadOutcome::kFailed;
}

ReadOutcome PostgresStore::FindUnit(uint64_t id, UnitRecord* unit) {
  Params p;
  p.Int(ToDb(id));
  return FindOneUnit(Statement::kFindUnit, p, unit);
}

ReadOutcome PostgresStore::FindUnitByDigest(const std::string& digest, UnitRecord* unit) {
  Params p;
  p.Bytes(digest);
  return FindOneUnit(Statement::kFindDigest, p, unit);
}

ReadOutcome PostgresStore::CountExpired(int64_t after, int64_t upto, uint64_t* count) {
  Params p;
  p.Int(after).Int(upto);
  Result r = Read(Statement::kCountExpired, p);
  if (!r || PQntuples(r.get()) != 1) return ReadOutcome::kFailed;
  *count = FromDb(IntAt(r, 0, 0));
  return ReadOutcome::kFound;
}

bool PostgresStore::Probe(std::string* why) {
  // A database that answers reads but takes no writes (a standby, or one
  // put read-only) would fail every upload: that is not healthy either.
  Result r = Read(Statement::kProbe, Params());
  if (!r || PQntuples(r.get()) != 1) {
    *why = "the database " + masked_ + " does not answer";
    return false;
  }
  if (std::strcmp(PQgetvalue(r.get(), 0, 0), "f") != 0 ||
      std::strcmp(PQgetvalue(r.get(), 0, 1), "off") != 0) {
    *why = "the database " + masked_ + " takes no writes";
    return false;
  }
  if (std::strcmp(PQgetvalue(r.get(), 0, 2), "1") != 0) {
    *why = "the database " + masked_ + " has lost its schema";
    return false;
  }
  return true;
}

bool PostgresStore::List(Statement sql, const std::function<bool(const Result&)>& each) {
  std::optional<Lease> lease = Borrow();
  if (!lease || lease->get() == nullptr) return false;
  PGconn* c = lease->get();
  // Row by row: a listing of a large state is never held whole.
  if (!Send(c, sql, Params()) || !PQsetSingleRowMode(c)) {
    lease->Discard();
    return false;
  }
  bool complete = false;
  bool broke = false;
  for (;;) {
    // The limit is for each row's wait, not the whole listing.
    if (!AwaitInput(c, Clock::now() + std::chrono::milliseconds(limits_.answer_millis))) {
      lease->Discard();
      return false;
    }
    Result r(PQgetResult(c));
    if (!r) break;
    const ExecStatusType s = PQresultStatus(r.get());
    if (s == PGRES_SINGLE_TUPLE && !broke) {
      broke = !each(r);
    } else if (s == PGRES_TUPLES_OK) {
      complete = !broke;
    } else if (s != PGRES_SINGLE_TUPLE) {
      broke = true;
    }
  }
  return complete;
}

bool PostgresStore::ListUsers(const std::function<void(const UserRecord&)>& each) {
  return List(Statement::kListUsers, [&each](const Result& r) {
    UserRecord user;
    if (!ReadUser(r, 0, &user)) return false;
    each(user);
    return true;
  });
}

bool PostgresStore::ListUnits(const std::function<void(const UnitRecord&)>& each) {
  return List(Statement::kListUnits, [&each](const Result& r) {
    UnitRecord unit;
    if (!ReadUnit(r, 0, &unit)) return false;
    each(unit);
    return true;
  });
}

PGconn* PostgresStore::Writer(std::string* error) {
  if (writer_ && PQstatus(writer_.get()) != CONNECTION_OK) writer_.reset();
  if (!writer_) writer_ = Connect(error);
  return writer_.get();
}

template <typename Sql>
Result PostgresStore::Write(Sql sql, const Params& params) {
  PGconn* w = Writer(&writer_error_);
  if (w == nullptr) return nullptr;
  Result r = Run(w, limits_.answer_millis, sql, params);
  // No answer: the connection cannot be trusted with another statement.
  if (!r || PQstatus(w) != CONNECTION_OK) {
    writer_error_ = ErrorOf(w, r);
    writer_.reset();
  }
  return r;
}

std::string PostgresStore::WriterError(const Result& r) const {
  return writer_ ? ErrorOf(writer_.get(), r) : writer_error_;
}

void PostgresStore::Rollback() {
  if (writer_ && PQtransactionStatus(writer_.get()) != PQTRANS_IDLE) Write("ROLLBACK");
}

bool PostgresStore::EnsureTicketKey(const std::string& fresh, std::string* key,
                                    std::string* error) {
  std::lock_guard<std::mutex> lock(writer_mutex_);
  // Whichever process stores its key first, every one reads that one.
  Params add;
  add.Text("ticket_key").Bytes(fresh);
  Result r = Write(Statement::kAddMeta, add);
  if (!Succeeded(r)) {
    *error = "cannot store the ticket key in " + masked_ + ": " + WriterError(r);
    return false;
  }
  Params get;
  get.Text("ticket_key");
  r = Write(Statement::kGetMeta, get);
  if (!Succeeded(r) || PQntuples(r.get()) != 1 || !BytesAt(r, 0, 0, key)) {
    *error = "cannot read the ticket key from " + masked_ + ": " + WriterError(r);
    return false;
  }
  return true;
}

std::optional<ChangeOutcome> PostgresStore::Apply(const StoreChange& change,
                                                  std::string* sqlstate) {
  Result r;
  const UnitRecord& u = change.unit;
  switch (change.kind) {
    case StoreChange::Kind::kAddUser: {
      Params p;
      p.Int(ToDb(change.user.id)).Int(change.user.issued_at);
      r = Write(Statement::kAddUser, p);
      break;
    }
    case StoreChange::Kind::kAddUnit:
      r = Write(Statement::kAddUnit, UnitParams(u));
      break;
    case StoreChange::Kind::kAccept: {
      Params p;
      p.Int(ToDb(u.id)).Int(u.accepted_at).Int(u.accepted_via);
      r = Write(Statement::kAccept, p);
      if (!Succeeded(r) || PQntuples(r.get()) != 1) break;
      if (IntAt(r, 0, 0) == 0) return ChangeOutcome::kUnknown;
      return IntAt(r, 0, 1) == 1 ? ChangeOutcome::kApplied : ChangeOutcome::kDuplicate;
    }
  }
  if (!Succeeded(r)) {
    *sqlstate = SqlState(r);
    return std::nullopt;
  }
  if (change.kind == StoreChange::Kind::kAccept) return std::nullopt;
  return std::strcmp(PQcmdTuples(r.get()), "1") == 0 ? ChangeOutcome::kApplied
                                                       : ChangeOutcome::kDuplicate;
}

Attempt PostgresStore::TryCommit(const std::vector<StoreChange*>& batch,
                                 std::vector<ChangeOutcome>* outcomes) {
  outcomes->clear();
  if (Writer(&writer_error_) == nullptr) return Attempt::kFailed;
  Result r = Write("BEGIN");
  if (!Succeeded(r)) {
    // Nothing of the batch has gone out yet: a connection found cut (the
    // database restarted since the last batch) is opened again and the
    // batch tried on it.
    return writer_ ? Attempt::kFailed : Attempt::kRetry;
  }
  for (const StoreChange* c : batch) {
    std::string sqlstate;
    std::optional<ChangeOutcome> outcome = Apply(*c, &sqlstate);
    if (!outcome) {
      // The transaction is spoilt (or the connection gone); the database
      // undoes all of it.
      Rollback();
      return writer_ && Retryable(sqlstate) ? Attempt::kRetry : Attempt::kFailed;
    }
    outcomes->push_back(*outcome);
  }
  r = Write("COMMIT");
  // Only a COMMIT the database confirmed counts. A connection lost while
  // COMMIT was under way leaves us not knowing: the batch is reported
  // failed, and a client that tries again finds what did land.
  if (Succeeded(r) && std::strcmp(PQcmdStatus(r.get()), "COMMIT") == 0) return Attempt::kCommitted;
  const std::string sqlstate = SqlState(r);
  Rollback();
  return writer_ && Retryable(sqlstate) ? Attempt::kRetry : Attempt::kFailed;
}

void PostgresStore::Commit(const std::vector<StoreChange*>& batch) {
  std::lock_guard<std::mutex> lock(writer_mutex_);
  for (StoreChange* c : batch) c->outcome = ChangeOutcome::kFailed;
  std::vector<ChangeOutcome> outcomes;
  outcomes.reserve(batch.size());
  for (int attempt = 0; attempt < kCommitAttempts; ++attempt) {
    switch (TryCommit(batch, &outcomes)) {
      case Attempt::kCommitted:
        for (size_t i = 0; i < batch.size(); ++i) batch[i]->outcome = outcomes[i];
        return;
      case Attempt::kRetry:
        continue;
      case Attempt::kFailed:
        return;
    }
  }
}

ReadOutcome PostgresStore::Imported() {
  Params get;
  get.Text("imported_files");
  Result r = Read(Statement::kGetMeta, get);
  if (!r) return ReadOutcome::kFailed;
  return PQntuples(r.get()) > 0 ? ReadOutcome::kFound : ReadOutcome::kMissing;
}

bool PostgresStore::Import(const ImportedState& state, std::string* error) {
  std::lock_guard<std::mutex> lock(writer_mutex_);
  Result r;
  auto fail = [&](const std::string& what) {
    *error = "cannot import the state files into " + masked_ + ": " + what + ": " +
             WriterError(r);
    Rollback();
    return false;
  };
  if (!Succeeded(r = Write("BEGIN"))) return fail("begin");
  for (const UserRecord& user : state.users) {
    Params p;
    p.Int(ToDb(user.id)).Int(user.issued_at);
    if (!Succeeded(r = Write(Statement::kImportUser, p))) {
      return fail("user " + std::to_string(user.id));
    }
  }
  for (const UnitRecord& unit : state.units) {
    if (!Succeeded(r = Write(Statement::kImportUnit, UnitParams(unit)))) {
      return fail("unit " + std::to_string(unit.id));
    }
    if (unit.state != UnitState::kAccepted) continue;
    Params p;
    p.Int(ToDb(unit.id)).Int(unit.accepted_at).Int(unit.accepted_via);
    if (!Succeeded(r = Write(Statement::kImportResult, p))) {
      return fail("result of unit " + std::to_string(unit.id));
    }
  }
  if (!state.ticket_key.empty()) {
    Params p;
    p.Text("ticket_key").Bytes(state.ticket_key);
    if (!Succeeded(r = Write(Statement::kPutMeta, p))) return fail("ticket key");
  }
  Params mark;
  mark.Text("imported_files").Bytes("1");
  if (!Succeeded(r = Write(Statement::kPutMeta, mark))) return fail("mark");
  // A sequence counts in bigint: numbers beyond it cannot be handed out.
  constexpr uint64_t kLargest = static_cast<uint64_t>(INT64_MAX);
  if (state.next_user > kLargest || state.next_unit > kLargest) return fail("counters too large");
  Params next_user;
  next_user.Int(ToDb(state.next_user));
  Params next_unit;
  next_unit.Int(ToDb(state.next_unit));
  if (!Succeeded(r = Write(Statement::kRaiseUser, next_user)) ||
      !Succeeded(r = Write(Statement::kRaiseUnit, next_unit))) {
    return fail("counters");
  }
  r = Write("COMMIT");
  if (!Succeeded(r) || std::strcmp(PQcmdStatus(r.get()), "COMMIT") != 0) return fail("commit");
  return true;
}

}  // namespace

std::unique_ptr<Storage> OpenPostgresStore(const std::string& url, std::string* error,
                                           const PostgresLimits& limits) {
  auto store = std::make_unique<PostgresStore>(limits);
  if (!store->Open(url, error)) return nullptr;
  return store;
}

// The aggregates are not kept yet: every read says the store cannot answer.
ReadOutcome PostgresStore::FindUserStats(const std::string&, UserStats*) { return ReadOutcome::kFailed; }
ReadOutcome PostgresStore::FindTeamStats(uint32_t, TeamStats*) { return ReadOutcome::kFailed; }
bool PostgresStore::TopUsers(uint64_t, uint32_t, std::vector<UserStats>*) { return false; }
bool PostgresStore::TopTeams(uint64_t, uint32_t, std::vector<TeamStats>*) { return false; }
bool PostgresStore::TeamMembers(uint32_t, uint64_t, uint32_t, std::vector<UserStats>*) { return false; }
ReadOutcome PostgresStore::Totals(ProjectTotals*) { return ReadOutcome::kFailed; }

}  // namespace tvxserver
