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
#include <random>
#include <thread>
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
// again, up to this many times in all. Run again at once it can meet the
// same batch of the other process at the same point and lose again, so it
// waits first, a random time that doubles with every try (in all at most
// about 30 ms).
constexpr int kCommitAttempts = 5;
constexpr int kFirstRetryMaxMillis = 2;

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

// Version 1 to 2, in the schema transaction: workunits and their
// instances, kept results and the aggregates. Every unit of version 1
// becomes a workunit of one instance whose science was never recorded
// (steps 0), so it is never issued again; its result, if any, is kept as
// a pending row without bytes. A new database gets version 1 and this.
constexpr const char* kUpgradeTo2[] = {
    "ALTER TABLE tvx_units ADD COLUMN workunit_id bigint",
    "UPDATE tvx_units SET workunit_id = id",
    "ALTER TABLE tvx_units ALTER COLUMN workunit_id SET NOT NULL",
    // What keeps one user from two instances of a workunit, across every
    // process at once.
    "ALTER TABLE tvx_units ADD CONSTRAINT tvx_units_per_workunit UNIQUE (workunit_id, user_id)",
    "CREATE TABLE tvx_workunits(id bigint PRIMARY KEY, steps bigint NOT NULL,"
    " particles bigint NOT NULL, seed bigint NOT NULL, state integer NOT NULL,"
    " canonical text NOT NULL, target bigint NOT NULL, instances bigint NOT NULL,"
    " created_at bigint NOT NULL, full_until bigint NOT NULL DEFAULT 0)",
    "CREATE INDEX tvx_workunits_by_state ON tvx_workunits(state, id)",
    "INSERT INTO tvx_workunits SELECT id, 0, 0, 0, 0, '', 1, 1, issued_at, 0 FROM tvx_units",
    "ALTER TABLE tvx_results ADD COLUMN workunit_id bigint NOT NULL DEFAULT 0,"
    " ADD COLUMN user_id bigint NOT NULL DEFAULT 0, ADD COLUMN user_name bytea NOT NULL"
    " DEFAULT ''::bytea, ADD COLUMN team bigint NOT NULL DEFAULT 0, ADD COLUMN machine_id bigint"
    " NOT NULL DEFAULT 0, ADD COLUMN digest text NOT NULL DEFAULT '', ADD COLUMN blob_hash text"
    " NOT NULL DEFAULT '', ADD COLUMN state integer NOT NULL DEFAULT 0, ADD COLUMN credit bigint"
    " NOT NULL DEFAULT 0",
    "UPDATE tvx_results r SET workunit_id = r.unit_id, user_id = u.user_id,"
    " machine_id = u.machine_id FROM tvx_units u WHERE u.id = r.unit_id",
    "CREATE INDEX tvx_results_by_workunit ON tvx_results(workunit_id)",
    "CREATE INDEX tvx_results_by_time ON tvx_results(accepted_at, unit_id)",
    "CREATE TABLE tvx_result_blobs(hash text PRIMARY KEY, bytes bytea NOT NULL)",
    "CREATE TABLE tvx_user_stats(name bytea PRIMARY KEY, team bigint NOT NULL,"
    " credit bigint NOT NULL, valid bigint NOT NULL, invalid bigint NOT NULL,"
    " pending bigint NOT NULL, last_valid_at bigint NOT NULL)",
    "CREATE INDEX tvx_user_rank ON tvx_user_stats(credit DESC, name)",
    "CREATE INDEX tvx_user_team_rank ON tvx_user_stats(team, credit DESC, name)",
    "CREATE TABLE tvx_team_stats(team bigint PRIMARY KEY, credit bigint NOT NULL,"
    " valid bigint NOT NULL, members bigint NOT NULL)",
    "CREATE INDEX tvx_team_rank ON tvx_team_stats(credit DESC, team)",
    "CREATE TABLE tvx_totals(id integer PRIMARY KEY CHECK (id = 1), users bigint NOT NULL,"
    " results_valid bigint NOT NULL, results_invalid bigint NOT NULL,"
    " results_pending bigint NOT NULL, workunits_open bigint NOT NULL,"
    " workunits_valid bigint NOT NULL, workunits_inconclusive bigint NOT NULL,"
    " credit bigint NOT NULL)",
    "INSERT INTO tvx_totals VALUES(1, 0, 0, 0, 0, 0, 0, 0, 0)",
};

// Version 2 to 3: a result's bytes are kept under its own row rather than
// under their hash. No two results share bytes (each carries its unit's
// digest and MAC), so the hash never saved a copy, and as a key it put
// every result's entry at a random leaf of the key's index. Keyed by the
// result's unit, the bytes of a batch land together at the end. The hash
// stays in the result's row, to be checked against the bytes.
constexpr const char* kUpgradeTo3[] = {
    "CREATE TABLE tvx_result_bytes(unit_id bigint PRIMARY KEY REFERENCES tvx_results(unit_id),"
    " bytes bytea NOT NULL)",
    "INSERT INTO tvx_result_bytes SELECT r.unit_id, b.bytes FROM tvx_results r"
    " JOIN tvx_result_blobs b ON b.hash = r.blob_hash ORDER BY r.unit_id",
    "DROP TABLE tvx_result_blobs",
    // Work requests look for workunits that want an instance by their hint
    // (full_until), no longer by walking the open ones in order.
    "DROP INDEX tvx_workunits_by_state",
    "CREATE INDEX tvx_workunits_wanting ON tvx_workunits(state, full_until, id)",
    // Until when a work request of some process holds the workunit (see
    // kFindWorkunitForSql).
    "ALTER TABLE tvx_workunits ADD COLUMN claimed_until bigint NOT NULL DEFAULT 0",
};

// The aggregates worked out afresh from the rows: after the upgrade and
// after an import, whose results are all pending and of team 0.
constexpr const char* kRecountAggregates[] = {
    "DELETE FROM tvx_user_stats",
    "DELETE FROM tvx_team_stats",
    "INSERT INTO tvx_user_stats SELECT user_name, 0, sum(credit), count(*) FILTER (WHERE"
    " state = 1), count(*) FILTER (WHERE state = 2), count(*) FILTER (WHERE state = 0), 0"
    " FROM tvx_results GROUP BY user_name",
    "INSERT INTO tvx_team_stats SELECT team, sum(credit), sum(valid), count(*)"
    " FROM tvx_user_stats GROUP BY team",
    "UPDATE tvx_totals SET users = (SELECT count(*) FROM tvx_user_stats),"
    " results_valid = (SELECT count(*) FROM tvx_results WHERE state = 1),"
    " results_invalid = (SELECT count(*) FROM tvx_results WHERE state = 2),"
    " results_pending = (SELECT count(*) FROM tvx_results WHERE state = 0),"
    " workunits_open = (SELECT count(*) FROM tvx_workunits WHERE state = 0),"
    " workunits_valid = (SELECT count(*) FROM tvx_workunits WHERE state = 1),"
    " workunits_inconclusive = (SELECT count(*) FROM tvx_workunits WHERE state = 2),"
    " credit = (SELECT coalesce(sum(credit), 0) FROM tvx_results)",
};

#define TVX_UNIT_COLUMNS                                                                  \
  "SELECT u.id, u.user_id, u.machine_id, u.core_number, u.issued_at, u.deadline_at,"    \
  " u.digest, u.result_size, r.unit_id IS NOT NULL, r.accepted_at, r.accepted_via,"     \
  " u.workunit_id FROM tvx_units u LEFT JOIN tvx_results r ON r.unit_id = u.id "
#define TVX_WORKUNIT_COLUMNS                                                              \
  "SELECT w.id, w.steps, w.particles, w.seed, w.state, w.canonical, w.target,"          \
  " w.instances, w.created_at FROM tvx_workunits w "
// Whether workunit w may take another instance for user $1 with at most
// $3 instances in all: it is open, its science is known, and the user has
// none of it. It needs one at time $2 when also fewer instances than it
// wants are live (a result not found invalid, or out and not past its
// deadline); its hint (full_until) says when that may be so.
#define TVX_MAY_WANT_INSTANCE                                                              \
  " w.state = 0 AND w.steps > 0 AND w.instances < $3::bigint"                             \
  " AND NOT EXISTS (SELECT 1 FROM tvx_units o WHERE o.workunit_id = w.id"                 \
  " AND o.user_id = $1::bigint) "
#define TVX_NEEDS_INSTANCE                                                                 \
  TVX_MAY_WANT_INSTANCE                                                                   \
  " AND (SELECT count(*) FROM tvx_units u LEFT JOIN"                                      \
  " tvx_results r ON r.unit_id = u.id WHERE u.workunit_id = w.id AND ((r.unit_id IS NOT"  \
  " NULL AND r.state <> 2) OR (r.unit_id IS NULL AND u.deadline_at >= $2::bigint)))"      \
  " < w.target "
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
  " (SELECT count(*) FROM tvx_user_stats b WHERE b.credit > s.credit) +"                \
  " (SELECT count(*) FROM tvx_user_stats b WHERE b.credit = s.credit"                   \
  " AND b.name < s.name) + 1 "
#define TVX_TEAM_COLUMNS                                                                \
  "SELECT t.team, t.credit, t.valid, t.members,"                                        \
  " (SELECT count(*) FROM tvx_team_stats b WHERE b.members > 0 AND b.credit > t.credit) +"\
  " (SELECT count(*) FROM tvx_team_stats b WHERE b.members > 0 AND b.credit = t.credit" \
  " AND b.team < t.team) + 1 "

constexpr char kFindUserSql[] = "SELECT id, issued_at FROM tvx_users WHERE id = $1";
constexpr char kFindUnitSql[] = TVX_UNIT_COLUMNS "WHERE u.id = $1";
constexpr char kFindDigestSql[] = TVX_UNIT_COLUMNS "WHERE u.digest = $1";
constexpr char kListUsersSql[] = "SELECT id, issued_at FROM tvx_users ORDER BY id";
constexpr char kListUnitsSql[] = TVX_UNIT_COLUMNS "ORDER BY u.id";
// The workunits that want an instance now are those whose hint is behind
// now, at the front of tvx_workunits_wanting in the order asked for: never
// a walk over every open workunit, most of which only wait for the results
// of their instances. The one found is claimed for a few seconds, and rows
// another request has locked (its claim, or a batch recording an instance)
// are passed over: work requests of several processes at once would
// otherwise all find the same workunit, and all but one of them would have
// to start a new workunit. Recording the instance ends the claim.
constexpr char kFindWorkunitForSql[] =
    "UPDATE tvx_workunits c SET claimed_until = $2::bigint + 10 FROM (SELECT w.id FROM"
    " tvx_workunits w WHERE w.state = 0 AND w.full_until < $2::bigint AND w.claimed_until <"
    " $2::bigint AND" TVX_MAY_WANT_INSTANCE "ORDER BY w.full_until, w.id LIMIT 1"
    " FOR UPDATE SKIP LOCKED) f WHERE c.id = f.id RETURNING c.id, c.steps, c.particles,"
    " c.seed, c.state, c.canonical, c.target, c.instances, c.created_at";
constexpr char kFindWorkunitSql[] = TVX_WORKUNIT_COLUMNS "WHERE w.id = $1";
constexpr char kLockWorkunitSql[] = TVX_WORKUNIT_COLUMNS "WHERE w.id = $1 FOR UPDATE";
constexpr char kNeedsInstanceSql[] =
    "SELECT 1 FROM tvx_workunits w WHERE w.id = $4::bigint AND" TVX_NEEDS_INSTANCE;
constexpr char kWorkunitResultsSql[] =
    TVX_KEPT_COLUMNS "FROM tvx_results r WHERE r.workunit_id = $1 ORDER BY r.unit_id";
constexpr char kListResultsSql[] =
    TVX_KEPT_COLUMNS ", b.bytes FROM tvx_results r LEFT JOIN tvx_result_bytes b"
    " ON b.unit_id = r.unit_id WHERE r.accepted_at >= $1"
    " ORDER BY r.accepted_at, r.unit_id";
constexpr char kUserStatsSql[] = TVX_USER_COLUMNS "FROM tvx_user_stats s WHERE s.name = $1";
constexpr char kTeamStatsSql[] = TVX_TEAM_COLUMNS "FROM tvx_team_stats t WHERE t.team = $1 AND t.members > 0";
constexpr char kTopUsersSql[] =
    "SELECT s.name, s.team, s.credit, s.valid, s.invalid, s.pending, s.last_valid_at,"
    " $1::bigint + row_number() OVER (ORDER BY s.credit DESC, s.name)"
    " FROM (SELECT * FROM tvx_user_stats ORDER BY credit DESC, name LIMIT $2 OFFSET $1) s"
    " ORDER BY s.credit DESC, s.name";
constexpr char kTopTeamsSql[] =
    "SELECT t.team, t.credit, t.valid, t.members,"
    " $1::bigint + row_number() OVER (ORDER BY t.credit DESC, t.team)"
    " FROM (SELECT * FROM tvx_team_stats WHERE members > 0 ORDER BY credit DESC, team"
    " LIMIT $2 OFFSET $1) t ORDER BY t.credit DESC, t.team";
constexpr char kTeamMembersSql[] =
    "SELECT s.name, s.team, s.credit, s.valid, s.invalid, s.pending, s.last_valid_at,"
    " $1::bigint + row_number() OVER (ORDER BY s.credit DESC, s.name)"
    " FROM (SELECT * FROM tvx_user_stats WHERE team = $3 ORDER BY credit DESC, name"
    " LIMIT $2 OFFSET $1) s ORDER BY s.credit DESC, s.name";
constexpr char kTotalsSql[] =
    "SELECT users, (SELECT count(*) FROM tvx_team_stats WHERE members > 0), results_valid,"
    " results_invalid, results_pending, workunits_open, workunits_valid,"
    " workunits_inconclusive, credit FROM tvx_totals WHERE id = 1";
#undef TVX_UNIT_COLUMNS
#undef TVX_WORKUNIT_COLUMNS
#undef TVX_MAY_WANT_INSTANCE
#undef TVX_NEEDS_INSTANCE
#undef TVX_KEPT_COLUMNS
#undef TVX_USER_COLUMNS
#undef TVX_TEAM_COLUMNS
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
    " result_size, workunit_id) VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9)"
    " ON CONFLICT DO NOTHING";
// Answers (units with this ID, results inserted): 0 units is a result for
// no unit; a unit and no insert, a unit that has its result already.
constexpr char kAcceptSql[] =
    "WITH unit AS (SELECT id FROM tvx_units WHERE id = $1::bigint),"
    " added AS (INSERT INTO tvx_results(unit_id, accepted_at, accepted_via, workunit_id,"
    " user_id, user_name, team, machine_id, digest, blob_hash, state, credit)"
    " SELECT id, $2::bigint, $3::bigint, $4::bigint, $5::bigint, $6::bytea, $7::bigint,"
    " $8::bigint, $9::text, $10::text, 0, 0 FROM unit ON CONFLICT DO NOTHING RETURNING unit_id),"
    " kept AS (INSERT INTO tvx_result_bytes(unit_id, bytes) SELECT unit_id, $11::bytea"
    " FROM added WHERE $10::text <> '')"
    " SELECT (SELECT count(*) FROM unit), (SELECT count(*) FROM added)";
constexpr char kInsertWorkunitSql[] =
    "INSERT INTO tvx_workunits(id, steps, particles, seed, state, canonical, target, instances,"
    " created_at) VALUES($1, $2, $3, $4, 0, '', $5, 1, $6)";
constexpr char kCountInstanceSql[] =
    "UPDATE tvx_workunits SET instances = instances + 1, claimed_until = 0 WHERE id = $1";
constexpr char kOutstandingSql[] =
    "SELECT count(*) FROM tvx_units u WHERE u.workunit_id = $1 AND u.deadline_at >= $2"
    " AND NOT EXISTS (SELECT 1 FROM tvx_results r WHERE r.unit_id = u.id)";
constexpr char kSetResultSql[] =
    "UPDATE tvx_results SET state = $2, credit = $3 WHERE unit_id = $1";
constexpr char kSetWorkunitSql[] =
    "UPDATE tvx_workunits SET state = $2, canonical = $3, target = $4 WHERE id = $1";
// A user's aggregate row is made first (an empty one, when new) and then
// locked, so that two processes moving one name's figures take turns.
constexpr char kEnsureAggregateSql[] =
    "INSERT INTO tvx_user_stats VALUES($1, 0, 0, 0, 0, 0, 0) ON CONFLICT DO NOTHING";
constexpr char kLockAggregateSql[] =
    "SELECT name, team, credit, valid, invalid, pending, last_valid_at FROM tvx_user_stats"
    " WHERE name = $1 FOR UPDATE";
constexpr char kPutAggregateSql[] =
    "UPDATE tvx_user_stats SET team = $2, credit = $3, valid = $4, invalid = $5, pending = $6,"
    " last_valid_at = $7 WHERE name = $1";
constexpr char kAddTeamSql[] =
    "INSERT INTO tvx_team_stats AS t VALUES($1, $2, $3, $4) ON CONFLICT (team) DO UPDATE"
    " SET credit = t.credit + EXCLUDED.credit, valid = t.valid + EXCLUDED.valid,"
    " members = t.members + EXCLUDED.members";
constexpr char kAddTotalsSql[] =
    "UPDATE tvx_totals SET users = users + $1, results_valid = results_valid + $2,"
    " results_invalid = results_invalid + $3, results_pending = results_pending + $4,"
    " workunits_open = workunits_open + $5, workunits_valid = workunits_valid + $6,"
    " workunits_inconclusive = workunits_inconclusive + $7, credit = credit + $8 WHERE id = 1";
// Every batch moves the project totals, so it holds their row until it
// commits in any case. Taken first, that row lines up the batches of every
// process before any of them holds another row; taken only when the
// batch's aggregates are written, at its end, two processes' batches could
// each lock workunits and users the other wanted, and wait a second each
// for the database to find the deadlock.
constexpr char kLockTotalsSql[] = "SELECT 1 FROM tvx_totals WHERE id = 1 FOR UPDATE";
// The import's plain inserts: any conflict fails the whole import. An old
// server's unit is a workunit of one instance, never issued again.
constexpr char kImportUserSql[] = "INSERT INTO tvx_users(id, issued_at) VALUES($1, $2)";
constexpr char kImportUnitSql[] =
    "INSERT INTO tvx_units(id, user_id, machine_id, core_number, issued_at, deadline_at, digest,"
    " result_size, workunit_id) VALUES($1, $2, $3, $4, $5, $6, $7, $8, $1)";
constexpr char kImportWorkunitSql[] =
    "INSERT INTO tvx_workunits VALUES($1, 0, 0, 0, 0, '', 1, 1, $2, 0)";
// Wanting no instance while the live ones are as many as it wants: until
// the first of those still out runs out of time.
constexpr char kRefreshWorkunitSql[] =
    "UPDATE tvx_workunits SET full_until = CASE WHEN (SELECT count(*) FROM tvx_units u LEFT JOIN"
    " tvx_results r ON r.unit_id = u.id WHERE u.workunit_id = $1::bigint AND ((r.unit_id IS NOT"
    " NULL AND r.state <> 2) OR (r.unit_id IS NULL AND u.deadline_at >= $2::bigint))) >= target"
    " THEN coalesce((SELECT min(u.deadline_at) FROM tvx_units u WHERE u.workunit_id = $1::bigint"
    " AND u.deadline_at >= $2::bigint AND NOT EXISTS (SELECT 1 FROM tvx_results r WHERE"
    " r.unit_id = u.id)), 9223372036854775807) ELSE 0 END WHERE id = $1::bigint";
constexpr char kImportResultSql[] =
    "INSERT INTO tvx_results(unit_id, accepted_at, accepted_via, workunit_id, user_id,"
    " machine_id) SELECT $1::bigint, $2::bigint, $3::bigint, u.workunit_id, u.user_id,"
    " u.machine_id FROM tvx_units u WHERE u.id = $1::bigint";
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
  kFindWorkunitFor, kFindWorkunit, kLockWorkunit, kNeedsInstance, kWorkunitResults,
  kListResults, kUserStats, kTeamStats, kTopUsers, kTopTeams, kTeamMembers, kTotals,
  kInsertWorkunit, kCountInstance, kOutstanding, kSetResult, kSetWorkunit,
  kEnsureAggregate, kLockAggregate, kPutAggregate, kAddTeam, kAddTotals, kImportWorkunit,
  kRefreshWorkunit, kLockTotals,
  kCount
};

// Indexed by Statement.
constexpr const char* kStatements[] = {
    kFindUserSql,   kFindUnitSql,   kFindDigestSql,   kListUsersSql, kListUnitsSql,
    kCountExpiredSql, kProbeSql,    kGetMetaSql,      kAddMetaSql,   kPutMetaSql,
    kNextUserSql,   kNextUnitSql,   kAddUserSql,      kAddUnitSql,   kAcceptSql,
    kImportUserSql, kImportUnitSql, kImportResultSql, kRaiseUserSql, kRaiseUnitSql,
    kFindWorkunitForSql, kFindWorkunitSql, kLockWorkunitSql, kNeedsInstanceSql,
    kWorkunitResultsSql, kListResultsSql, kUserStatsSql, kTeamStatsSql, kTopUsersSql,
    kTopTeamsSql, kTeamMembersSql, kTotalsSql, kInsertWorkunitSql,
    kCountInstanceSql, kOutstandingSql, kSetResultSql, kSetWorkunitSql, kEnsureAggregateSql,
    kLockAggregateSql, kPutAggregateSql, kAddTeamSql, kAddTotalsSql, kImportWorkunitSql,
    kRefreshWorkunitSql, kLockTotalsSql,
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
  if (PQnfields(r.get()) != 12) return false;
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
  unit->workunit_id = FromDb(IntAt(r, row, 11));
  return true;
}

std::string TextAt(const Result& r, int row, int col) {
  return std::string(PQgetvalue(r.get(), row, col),
                     static_cast<size_t>(PQgetlength(r.get(), row, col)));
}

bool ReadWorkunit(const Result& r, int row, WorkunitRecord* wu) {
  if (PQnfields(r.get()) != 9) return false;
  wu->id = FromDb(IntAt(r, row, 0));
  wu->steps = static_cast<uint32_t>(IntAt(r, row, 1));
  wu->particles = static_cast<uint32_t>(IntAt(r, row, 2));
  wu->seed = FromDb(IntAt(r, row, 3));
  wu->state = static_cast<WorkunitState>(IntAt(r, row, 4));
  wu->canonical = TextAt(r, row, 5);
  wu->target = static_cast<uint32_t>(IntAt(r, row, 6));
  wu->instances = static_cast<uint32_t>(IntAt(r, row, 7));
  wu->created_at = IntAt(r, row, 8);
  return true;
}

bool ReadKept(const Result& r, int row, KeptResult* k) {
  if (PQnfields(r.get()) < 12) return false;
  k->unit_id = FromDb(IntAt(r, row, 0));
  k->workunit_id = FromDb(IntAt(r, row, 1));
  k->user_id = FromDb(IntAt(r, row, 2));
  if (!BytesAt(r, row, 3, &k->user_name)) return false;
  k->team = static_cast<uint32_t>(IntAt(r, row, 4));
  k->machine_id = static_cast<uint32_t>(IntAt(r, row, 5));
  k->accepted_at = IntAt(r, row, 6);
  k->accepted_via = static_cast<uint32_t>(IntAt(r, row, 7));
  k->digest = TextAt(r, row, 8);
  k->blob_hash = TextAt(r, row, 9);
  k->state = static_cast<ResultState>(IntAt(r, row, 10));
  k->credit = FromDb(IntAt(r, row, 11));
  return true;
}

bool ReadUserStats(const Result& r, int row, UserStats* u) {
  if (PQnfields(r.get()) != 8 || !BytesAt(r, row, 0, &u->name)) return false;
  u->team = static_cast<uint32_t>(IntAt(r, row, 1));
  u->credit = FromDb(IntAt(r, row, 2));
  u->valid = FromDb(IntAt(r, row, 3));
  u->invalid = FromDb(IntAt(r, row, 4));
  u->pending = FromDb(IntAt(r, row, 5));
  u->last_valid_at = IntAt(r, row, 6);
  u->rank = FromDb(IntAt(r, row, 7));
  return true;
}

bool ReadTeamStats(const Result& r, int row, TeamStats* t) {
  if (PQnfields(r.get()) != 5) return false;
  t->team = static_cast<uint32_t>(IntAt(r, row, 0));
  t->credit = FromDb(IntAt(r, row, 1));
  t->valid = FromDb(IntAt(r, row, 2));
  t->members = FromDb(IntAt(r, row, 3));
  t->rank = FromDb(IntAt(r, row, 4));
  return true;
}

bool ReadTotals(const Result& r, int row, ProjectTotals* t) {
  if (PQnfields(r.get()) != 9) return false;
  uint64_t* const fields[] = {&t->users, &t->teams, &t->results_valid, &t->results_invalid,
                              &t->results_pending, &t->workunits_open, &t->workunits_valid,
                              &t->workunits_inconclusive, &t->credit};
  for (size_t i = 0; i < std::size(fields); ++i) {
    *fields[i] = FromDb(IntAt(r, row, static_cast<int>(i)));
  }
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

// An instance's parameters: the unit's, then its workunit.
Params InstanceParams(const UnitRecord& u) {
  Params p = UnitParams(u);
  p.Int(ToDb(u.workunit_id != 0 ? u.workunit_id : u.id));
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
  bool List(Statement statement, const std::function<bool(const Result&)>& each,
            const Params& params = Params());
  template <typename Record>
  ReadOutcome FindOne(Statement statement, const Params& params,
                      bool (*read)(const Result&, int, Record*), Record* out);
  template <typename Record>
  bool Page(Statement statement, const Params& params,
            bool (*read)(const Result&, int, Record*), std::vector<Record>* out);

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
  friend class PostgresSteps;
  std::optional<ChangeOutcome> Apply(StoreChange& change, BatchAggregates& aggregates,
                                     std::string* sqlstate);
  std::optional<ChangeOutcome> AddInstance(const UnitRecord& u, bool new_workunit,
                                           const WorkunitRecord& w, const ValidationRules& rules,
                                           BatchAggregates& aggregates, std::string* sqlstate);

  const PostgresLimits limits_;
  std::string url_;     // holds the password, if any: never put in a message
  std::string masked_;  // what messages name

  // Guards writer_: the group-commit writer, and at start the ticket key
  // and the import, which run before it.
  std::mutex writer_mutex_;
  Conn writer_;
  std::string writer_error_;  // why the writer's connection was let go
  std::minstd_rand retry_random_{std::random_device{}()};  // the pauses before a batch runs again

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
  auto run_all = [&](const auto& statements) {
    for (const char* sql : statements) {
      if (ok) ok = Succeeded(r = Run(w, wait, sql));
    }
  };
  run_all(kSchema);
  std::string why;
  // A new database gets the first version, and every database of an older
  // version is upgraded in place here, a version at a time, in the same
  // transaction.
  if (ok) {
    Params add;
    add.Text("schema_version").Bytes("1");
    ok = Succeeded(r = Run(w, wait, kAddMetaSql, add));
  }
  std::string version;
  if (ok) {
    Params get;
    get.Text("schema_version");
    ok = Succeeded(r = Run(w, wait, kGetMetaSql, get));
    if (ok && (PQntuples(r.get()) != 1 || !BytesAt(r, 0, 0, &version))) {
      ok = false;
      why = "it has no schema version";
    }
  }
  auto set_version = [&](const char* to) {
    Params put;
    put.Text("schema_version").Bytes(to);
    if (ok) ok = Succeeded(r = Run(w, wait, kPutMetaSql, put));
    version = to;
  };
  if (ok && version == "1") {
    run_all(kUpgradeTo2);
    run_all(kRecountAggregates);
    set_version("2");
  }
  if (ok && version == "2") {
    run_all(kUpgradeTo3);
    set_version("3");
  }
  if (ok && version != std::to_string(kPostgresSchemaVersion)) {
    ok = false;
    why = "its schema version is " + version + ", this server's " +
          std::to_string(kPostgresSchemaVersion);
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

bool PostgresStore::List(Statement sql, const std::function<bool(const Result&)>& each,
                         const Params& params) {
  std::optional<Lease> lease = Borrow();
  if (!lease || lease->get() == nullptr) return false;
  PGconn* c = lease->get();
  // Row by row: a listing of a large state is never held whole.
  if (!Send(c, sql, params) || !PQsetSingleRowMode(c)) {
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

// The validation's steps on the writer connection, inside its
// transaction. The workunit's row is locked (FOR UPDATE) before its
// results are read: an accept of another of its results in another
// process waits for this transaction, and then reads this one's result.
// Read-committed statements each see what committed before them, so the
// second accept counts both. A sqlstate that asks for the batch to be run
// again is kept in *sqlstate.
class PostgresSteps final : public ValidationSteps {
 public:
  PostgresSteps(PostgresStore* store, std::string* sqlstate)
      : store_(*store), sqlstate_(*sqlstate) {}

  bool LockWorkunit(uint64_t id, WorkunitRecord* wu, bool* found) override {
    Params p;
    p.Int(ToDb(id));
    Result r = Run(Statement::kLockWorkunit, p);
    if (!r) return false;
    *found = PQntuples(r.get()) == 1;
    return !*found || ReadWorkunit(r, 0, wu);
  }
  bool WorkunitResults(uint64_t id, std::vector<KeptResult>* results) override {
    Params p;
    p.Int(ToDb(id));
    Result r = Run(Statement::kWorkunitResults, p);
    if (!r) return false;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      results->emplace_back();
      if (!ReadKept(r, i, &results->back())) return false;
    }
    return true;
  }
  bool Outstanding(uint64_t id, int64_t now, uint64_t* count) override {
    Params p;
    p.Int(ToDb(id)).Int(now);
    Result r = Run(Statement::kOutstanding, p);
    if (!r || PQntuples(r.get()) != 1) return false;
    *count = FromDb(IntAt(r, 0, 0));
    return true;
  }
  bool SetResult(uint64_t unit_id, ResultState state, uint64_t credit) override {
    Params p;
    p.Int(ToDb(unit_id)).Int(static_cast<int>(state)).Int(ToDb(credit));
    return Run(Statement::kSetResult, p) != nullptr;
  }
  bool SetWorkunit(const WorkunitRecord& wu) override {
    Params p;
    p.Int(ToDb(wu.id)).Int(static_cast<int>(wu.state)).Text(wu.canonical).Int(wu.target);
    return Run(Statement::kSetWorkunit, p) != nullptr;
  }
  bool Refresh(uint64_t id, int64_t now) override {
    Params p;
    p.Int(ToDb(id)).Int(now);
    return Run(Statement::kRefreshWorkunit, p) != nullptr;
  }
  bool FindUser(const std::string& name, UserAggregate* user, bool* found) override {
    Params p;
    p.Bytes(name);
    Result made = Run(Statement::kEnsureAggregate, p);
    if (!made) return false;
    Result r = Run(Statement::kLockAggregate, p);
    if (!r || PQntuples(r.get()) != 1 || !BytesAt(r, 0, 0, &user->name)) return false;
    // The row made just now is empty: the caller fills it in as new.
    *found = std::strcmp(PQcmdTuples(made.get()), "1") != 0;
    user->team = static_cast<uint32_t>(IntAt(r, 0, 1));
    user->credit = FromDb(IntAt(r, 0, 2));
    user->valid = FromDb(IntAt(r, 0, 3));
    user->invalid = FromDb(IntAt(r, 0, 4));
    user->pending = FromDb(IntAt(r, 0, 5));
    user->last_valid_at = IntAt(r, 0, 6);
    return true;
  }
  bool PutUser(const UserAggregate& u) override {
    Params p;
    p.Bytes(u.name)
        .Int(u.team)
        .Int(ToDb(u.credit))
        .Int(ToDb(u.valid))
        .Int(ToDb(u.invalid))
        .Int(ToDb(u.pending))
        .Int(u.last_valid_at);
    return Run(Statement::kPutAggregate, p) != nullptr;
  }
  bool AddTeam(uint32_t team, int64_t credit, int64_t valid, int64_t members) override {
    Params p;
    p.Int(team).Int(credit).Int(valid).Int(members);
    return Run(Statement::kAddTeam, p) != nullptr;
  }
  bool AddTotals(const TotalsDelta& d) override {
    Params p;
    p.Int(d.users)
        .Int(d.results_valid)
        .Int(d.results_invalid)
        .Int(d.results_pending)
        .Int(d.workunits_open)
        .Int(d.workunits_valid)
        .Int(d.workunits_inconclusive)
        .Int(d.credit);
    return Run(Statement::kAddTotals, p) != nullptr;
  }

 private:
  Result Run(Statement s, const Params& p) {
    Result r = store_.Write(s, p);
    if (Succeeded(r)) return r;
    sqlstate_ = SqlState(r);
    return nullptr;
  }

  PostgresStore& store_;
  std::string& sqlstate_;
};

std::optional<ChangeOutcome> PostgresStore::AddInstance(const UnitRecord& u, bool new_workunit,
                                                        const WorkunitRecord& w,
                                                        const ValidationRules& rules,
                                                        BatchAggregates& aggregates,
                                                        std::string* sqlstate) {
  Result r;
  auto failed = [&](const Result& bad) -> std::optional<ChangeOutcome> {
    *sqlstate = SqlState(bad);
    return std::nullopt;
  };
  const uint64_t workunit = u.workunit_id != 0 ? u.workunit_id : u.id;
  // A unit of its own workunit makes that workunit.
  const bool fresh = new_workunit || workunit == u.id;
  if (!fresh) {
    // Locked first, then asked: another process issuing an instance
    // of it at the same moment waits, and is then told whether it is
    // still wanted.
    Params id;
    id.Int(ToDb(workunit));
    r = Write(Statement::kLockWorkunit, id);
    if (!Succeeded(r)) return failed(r);
    Params need;
    need.Int(ToDb(u.user_id)).Int(u.issued_at).Int(rules.max_instances).Int(ToDb(workunit));
    r = Write(Statement::kNeedsInstance, need);
    if (!Succeeded(r)) return failed(r);
    if (PQntuples(r.get()) == 0) return ChangeOutcome::kDuplicate;
  }
  r = Write(Statement::kAddUnit, InstanceParams(u));
  if (!Succeeded(r)) return failed(r);
  if (std::strcmp(PQcmdTuples(r.get()), "1") != 0) return ChangeOutcome::kDuplicate;
  if (fresh) {
      Params p;
    p.Int(ToDb(workunit)).Int(w.steps).Int(w.particles).Int(ToDb(w.seed))
        .Int(rules.quorum).Int(u.issued_at);
    r = Write(Statement::kInsertWorkunit, p);
    if (!Succeeded(r)) return failed(r);
    TotalsDelta opened;
    opened.workunits_open = 1;
    aggregates.AddTotals(opened);
  } else {
    Params p;
    p.Int(ToDb(workunit));
    r = Write(Statement::kCountInstance, p);
    if (!Succeeded(r)) return failed(r);
  }
  // A new workunit of a quorum above one wants more instances: its hint
  // is already "from the start".
  if ((!fresh || rules.quorum <= 1) &&
      !PostgresSteps(this, sqlstate).Refresh(workunit, u.issued_at)) {
    return std::nullopt;
  }
  return ChangeOutcome::kApplied;
}

std::optional<ChangeOutcome> PostgresStore::Apply(StoreChange& change,
                                                  BatchAggregates& aggregates,
                                                  std::string* sqlstate) {
  Result r;
  const UnitRecord& u = change.unit;
  auto failed = [&](const Result& bad) -> std::optional<ChangeOutcome> {
    *sqlstate = SqlState(bad);
    return std::nullopt;
  };
  switch (change.kind) {
    case StoreChange::Kind::kAddUser: {
      Params p;
      p.Int(ToDb(change.user.id)).Int(change.user.issued_at);
      r = Write(Statement::kAddUser, p);
      break;
    }
    case StoreChange::Kind::kAddUnit: {
      // An instance of a workunit that another request (in this process or
      // another) filled, or gave this user, meanwhile is not lost: its
      // fallback, an instance of a new workunit, goes in instead, in the
      // same transaction.
      std::optional<ChangeOutcome> added =
          AddInstance(change.unit, change.new_workunit, change.workunit, change.rules, aggregates,
                      sqlstate);
      if (added == ChangeOutcome::kDuplicate && change.has_fallback) {
        change.used_fallback = true;
        added = AddInstance(change.fallback_unit, true, change.fallback_workunit, change.rules,
                            aggregates, sqlstate);
      }
      return added;
    }
    case StoreChange::Kind::kAccept: {
      KeptResult& k = change.result;
      k.unit_id = u.id;
      k.accepted_at = u.accepted_at;
      k.accepted_via = u.accepted_via;
      if (k.workunit_id == 0) k.workunit_id = u.id;
      Params p;
      p.Int(ToDb(u.id))
          .Int(u.accepted_at)
          .Int(u.accepted_via)
          .Int(ToDb(k.workunit_id))
          .Int(ToDb(k.user_id))
          .Bytes(k.user_name)
          .Int(k.team)
          .Int(k.machine_id)
          .Text(k.digest)
          .Text(k.blob_hash)
          .Bytes(change.result_bytes);
      r = Write(Statement::kAccept, p);
      if (!Succeeded(r)) return failed(r);
      if (PQntuples(r.get()) != 1) return std::nullopt;
      if (IntAt(r, 0, 0) == 0) return ChangeOutcome::kUnknown;
      if (IntAt(r, 0, 1) != 1) return ChangeOutcome::kDuplicate;
      PostgresSteps steps(this, sqlstate);
      if (!ValidateAfterAccept(steps, aggregates, k, change.rules, u.accepted_at,
                               &change.made_valid, &change.made_invalid)) {
        return std::nullopt;
      }
      return ChangeOutcome::kApplied;
    }
  }
  if (!Succeeded(r)) return failed(r);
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
  std::string sqlstate;
  r = Write(Statement::kLockTotals);
  if (!Succeeded(r)) {
    sqlstate = SqlState(r);
    Rollback();
    return writer_ && Retryable(sqlstate) ? Attempt::kRetry : Attempt::kFailed;
  }
  // A batch tried again starts its aggregates afresh, as the database
  // undid them.
  PostgresSteps steps(this, &sqlstate);
  BatchAggregates aggregates(steps);
  for (StoreChange* c : batch) {
    sqlstate.clear();
    std::optional<ChangeOutcome> outcome = Apply(*c, aggregates, &sqlstate);
    if (!outcome) {
      // The transaction is spoilt (or the connection gone); the database
      // undoes all of it.
      Rollback();
      return writer_ && Retryable(sqlstate) ? Attempt::kRetry : Attempt::kFailed;
    }
    outcomes->push_back(*outcome);
  }
  if (!aggregates.Flush()) {
    Rollback();
    return writer_ && Retryable(sqlstate) ? Attempt::kRetry : Attempt::kFailed;
  }
  r = Write("COMMIT");
  // Only a COMMIT the database confirmed counts. A connection lost while
  // COMMIT was under way leaves us not knowing: the batch is reported
  // failed, and a client that tries again finds what did land.
  if (Succeeded(r) && std::strcmp(PQcmdStatus(r.get()), "COMMIT") == 0) return Attempt::kCommitted;
  sqlstate = SqlState(r);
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
      case Attempt::kRetry: {
        if (attempt + 1 == kCommitAttempts) return;
        std::uniform_int_distribution<int> pause(0, kFirstRetryMaxMillis << attempt);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(retry_random_)));
        continue;
      }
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
    Params wu;
    wu.Int(ToDb(unit.id)).Int(unit.issued_at);
    if (!Succeeded(r = Write(Statement::kImportWorkunit, wu))) {
      return fail("workunit " + std::to_string(unit.id));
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
  for (const char* sql : kRecountAggregates) {
    if (!Succeeded(r = Write(sql))) return fail("aggregates");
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

template <typename Record>
ReadOutcome PostgresStore::FindOne(Statement statement, const Params& params,
                                   bool (*read)(const Result&, int, Record*), Record* out) {
  Result r = Read(statement, params);
  if (!r) return ReadOutcome::kFailed;
  if (PQntuples(r.get()) == 0) return ReadOutcome::kMissing;
  return read(r, 0, out) ? ReadOutcome::kFound : ReadOutcome::kFailed;
}

template <typename Record>
bool PostgresStore::Page(Statement statement, const Params& params,
                         bool (*read)(const Result&, int, Record*), std::vector<Record>* out) {
  out->clear();
  Result r = Read(statement, params);
  if (!r) return false;
  out->resize(static_cast<size_t>(PQntuples(r.get())));
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    if (!read(r, i, &(*out)[static_cast<size_t>(i)])) return false;
  }
  return true;
}

bool PostgresStore::FindWorkunitsFor(uint64_t user_id, int64_t now, const ValidationRules& rules,
                                     uint32_t limit, std::vector<WorkunitRecord>* wus) {
  // One at most, claimed: the limit is for stores that cannot claim.
  (void)limit;
  Params p;
  p.Int(ToDb(user_id)).Int(now).Int(rules.max_instances);
  return Page(Statement::kFindWorkunitFor, p, ReadWorkunit, wus);
}

ReadOutcome PostgresStore::FindWorkunit(uint64_t id, WorkunitRecord* wu) {
  Params p;
  p.Int(ToDb(id));
  return FindOne(Statement::kFindWorkunit, p, ReadWorkunit, wu);
}

bool PostgresStore::ListResults(
    int64_t since, const std::function<void(const KeptResult&, const std::string&)>& each) {
  Params p;
  p.Int(since);
  return List(
      Statement::kListResults,
      [&each](const Result& r) {
        KeptResult k;
        std::string bytes;
        if (!ReadKept(r, 0, &k)) return false;
        if (!PQgetisnull(r.get(), 0, 12) && !BytesAt(r, 0, 12, &bytes)) return false;
        each(k, bytes);
        return true;
      },
      p);
}

ReadOutcome PostgresStore::FindUserStats(const std::string& name, UserStats* stats) {
  Params p;
  p.Bytes(name);
  return FindOne(Statement::kUserStats, p, ReadUserStats, stats);
}

ReadOutcome PostgresStore::FindTeamStats(uint32_t team, TeamStats* stats) {
  Params p;
  p.Int(team);
  return FindOne(Statement::kTeamStats, p, ReadTeamStats, stats);
}

bool PostgresStore::TopUsers(uint64_t offset, uint32_t limit, std::vector<UserStats>* users) {
  Params p;
  p.Int(ToDb(offset)).Int(limit);
  return Page(Statement::kTopUsers, p, ReadUserStats, users);
}

bool PostgresStore::TopTeams(uint64_t offset, uint32_t limit, std::vector<TeamStats>* teams) {
  Params p;
  p.Int(ToDb(offset)).Int(limit);
  return Page(Statement::kTopTeams, p, ReadTeamStats, teams);
}

bool PostgresStore::TeamMembers(uint32_t team, uint64_t offset, uint32_t limit,
                                std::vector<UserStats>* users) {
  Params p;
  p.Int(ToDb(offset)).Int(limit).Int(team);
  return Page(Statement::kTeamMembers, p, ReadUserStats, users);
}

ReadOutcome PostgresStore::Totals(ProjectTotals* totals) {
  return FindOne(Statement::kTotals, Params(), ReadTotals, totals);
}

}  // namespace tvxserver
