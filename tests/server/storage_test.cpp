// The storage interface, the same suite for every backend: records read
// back whole, each change of a batch gets its own outcome from the
// store's constraints, state and numbering survive a reopen, and an import
// is all or nothing. A backend joins by adding a row to kBackends; the
// PostgreSQL row runs on the tests' own throwaway server, each test in a
// fresh database.
#include "server/storage.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <ostream>
#include <string>
#include <vector>

#include "server/postgres_store.h"
#include "server/sqlite_store.h"
#include "support/pg_cluster.h"
#include "support/temp_dir.h"

namespace tvxserver {
namespace {

// One row of the suite's parameter table. `shared` decides which kind of location SetUp prepares,
// and that location is what `open` receives.
struct Backend {
  const char* name;
  bool shared;  // on the tests' PostgreSQL; else in the test's directory
  // Opens the store at `where`: the database file, or the database's URL.
  std::function<std::unique_ptr<Storage>(const std::string& where, std::string* error)> open;
};

const Backend kBackends[] = {
    {"Sqlite", false, OpenSqliteStore},
    {"Postgres", true,
     [](const std::string& url, std::string* error) { return OpenPostgresStore(url, error); }},
};

// Test names and failures show the backend by its name.
void PrintTo(const Backend& backend, std::ostream* os) { *os << backend.name; }

// A freshly issued unit with recognisable values. The state and the acceptance fields keep their
// defaults, so a test that needs an accepted unit sets them itself or commits an Accept.
UnitRecord Unit(uint64_t id, const std::string& digest) {
  UnitRecord u;
  u.id = id;
  // Above 2^63: a backend with signed integers must keep the bit pattern.
  u.user_id = 0xFEDCBA9876543210ull;
  u.machine_id = 7;
  u.core_number = 0x78;
  // The time varies with the ID, so that rows mixed up by a backend show: unit 5 is issued at
  // 1700000005.
  u.issued_at = 1700000000 + static_cast<int64_t>(id);
  // The largest value stands for no deadline, and it has to come back from the store unchanged.
  u.deadline_at = INT64_MAX;
  u.digest = digest;
  u.result_size = 0x1234;
  return u;
}

StoreChange AddUser(uint64_t id, int64_t at) {
  StoreChange c;
  c.kind = StoreChange::Kind::kAddUser;
  c.user.id = id;
  c.user.issued_at = at;
  return c;
}

StoreChange AddUnit(const UnitRecord& u) {
  StoreChange c;
  c.kind = StoreChange::Kind::kAddUnit;
  c.unit = u;
  return c;
}

// Only the ID, the time and the upload type are filled in. The store has to find the unit by its
// ID, and the rest of c.unit is not a description of it.
StoreChange Accept(uint64_t id, int64_t at, uint32_t via) {
  StoreChange c;
  c.kind = StoreChange::Kind::kAccept;
  c.unit.id = id;
  c.unit.accepted_at = at;
  c.unit.accepted_via = via;
  return c;
}

// Compares field by field with EXPECT, so one run reports all the fields that differ. workunit_id
// is not among them; the upgrade test checks that one itself.
void ExpectSameUnit(const UnitRecord& a, const UnitRecord& b) {
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.user_id, b.user_id);
  EXPECT_EQ(a.machine_id, b.machine_id);
  EXPECT_EQ(a.core_number, b.core_number);
  EXPECT_EQ(a.issued_at, b.issued_at);
  EXPECT_EQ(a.deadline_at, b.deadline_at);
  EXPECT_EQ(a.digest, b.digest);
  EXPECT_EQ(a.result_size, b.result_size);
  EXPECT_EQ(a.state, b.state);
  EXPECT_EQ(a.accepted_at, b.accepted_at);
  EXPECT_EQ(a.accepted_via, b.accepted_via);
}

// Gives each test a store of its own, opened at where_. Reopen can replace store_ in the middle of
// a test, so a test should go through store_ and not keep a pointer to the old object.
class StorageTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam().shared) {
      TVX_NEED_POSTGRES(pg);
      where_ = pg->NewDatabase();
      ASSERT_FALSE(where_.empty());
    } else {
      where_ = dir_ / kSqliteFileName;
    }
    // A fatal failure during SetUp makes GoogleTest skip the test body, so the tests can use
    // store_ without checking it for null.
    Reopen();
  }

  void Reopen() {
    // The old store is destroyed before the new one opens. Assigning directly would open the
    // second while the first still lived, and a test could then not tell stored state from state
    // held by the running object.
    store_.reset();
    std::string error;
    store_ = GetParam().open(where_, &error);
    ASSERT_NE(store_, nullptr) << error;
  }

  // Commits the changes as one batch and returns their outcomes.
  std::vector<ChangeOutcome> Commit(std::vector<StoreChange> changes) {
    // The pointers lead into `changes`, the function's own copy, which must not grow after this
    // loop. The store writes the outcomes there, and they are returned in the order of the
    // changes.
    std::vector<StoreChange*> batch;
    for (StoreChange& c : changes) batch.push_back(&c);
    store_->Commit(batch);
    std::vector<ChangeOutcome> outcomes;
    for (const StoreChange& c : changes) outcomes.push_back(c.outcome);
    return outcomes;
  }

  std::vector<uint64_t> UnitIds() {
    std::vector<uint64_t> ids;
    // The IDs stay in the order the store lists them, which the ordering test relies on. EXPECT is
    // used because the ASSERT macros need a function that returns void.
    EXPECT_TRUE(store_->ListUnits([&](const UnitRecord& u) { ids.push_back(u.id); }));
    return ids;
  }

  // Declared before store_ and so destroyed after it: the store is closed while the directory of
  // its file still exists.
  tvxtest::TempDir dir_;
  std::string where_;
  std::unique_ptr<Storage> store_;
};

TEST_P(StorageTest, RecordsReadBackWholeByIdAndByDigest) {
  const UnitRecord unit = Unit(5, "00ff00ff00ff00ff");
  ASSERT_EQ(Commit({AddUser(0x1001, 1700000000), AddUnit(unit)}),
            (std::vector<ChangeOutcome>{ChangeOutcome::kApplied, ChangeOutcome::kApplied}));

  UserRecord user;
  ASSERT_EQ(store_->FindUser(0x1001, &user), ReadOutcome::kFound);
  EXPECT_EQ(user.id, 0x1001u);
  EXPECT_EQ(user.issued_at, 1700000000);
  EXPECT_EQ(store_->FindUser(0x1002, &user), ReadOutcome::kMissing);

  UnitRecord found;
  ASSERT_EQ(store_->FindUnit(5, &found), ReadOutcome::kFound);
  ExpectSameUnit(found, unit);
  UnitRecord by_digest;
  ASSERT_EQ(store_->FindUnitByDigest("00ff00ff00ff00ff", &by_digest), ReadOutcome::kFound);
  ExpectSameUnit(by_digest, unit);
  EXPECT_EQ(store_->FindUnit(6, &found), ReadOutcome::kMissing);
  // The same digest in upper case must not match, so the lookup has to compare exact text,
  // whatever collation a backend uses.
  EXPECT_EQ(store_->FindUnitByDigest("00FF00FF00FF00FF", &found), ReadOutcome::kMissing);
}

TEST_P(StorageTest, ExpiredUnitsAreThoseWhoseDeadlineFallsInTheWindowWithoutAResult) {
  // Deadlines 100, 200, 300 and none; the unit due at 200 was returned.
  std::vector<StoreChange> changes;
  for (uint64_t id = 1; id <= 4; ++id) {
    UnitRecord u = Unit(id, "digest-" + std::to_string(id));
    u.deadline_at = id <= 3 ? static_cast<int64_t>(id) * 100 : INT64_MAX;
    changes.push_back(AddUnit(u));
  }
  // The result arrives at 150, ahead of the deadline of 200, which takes unit 2 out of all the
  // counts below.
  changes.push_back(Accept(2, 150, 300));
  Commit(std::move(changes));

  // A window leaves out `after` and includes `upto`. So (100, 299] finds nothing, since the unit
  // due at 100 lies outside and the one due at 200 was returned, while (100, 300] finds the unit
  // due at 300.
  struct Window {
    int64_t after, upto;
    uint64_t expired;
  };
  // The windows up to INT64_MAX also show that a unit without a deadline is not counted, although
  // its stored value equals the upper end: (300, INT64_MAX] holds 0 units, not 1.
  const Window windows[] = {
      {INT64_MIN, 99, 0},   {INT64_MIN, 100, 1}, {100, 299, 0}, {100, 300, 1},
      {INT64_MIN, 1000, 2}, {300, INT64_MAX, 0},  {0, INT64_MAX, 2},
  };
  for (const Window& w : windows) {
    // No row expects 99, so a store that reports success without setting the count fails the test.
    uint64_t count = 99;
    ASSERT_EQ(store_->CountExpired(w.after, w.upto, &count), ReadOutcome::kFound);
    EXPECT_EQ(count, w.expired) << "(" << w.after << ", " << w.upto << "]";
  }
}

TEST_P(StorageTest, EachChangeOfABatchGetsItsOwnOutcome) {
  ASSERT_EQ(Commit({AddUser(0x1001, 1), AddUnit(Unit(1, "d1"))}),
            (std::vector<ChangeOutcome>{ChangeOutcome::kApplied, ChangeOutcome::kApplied}));
  struct Row {
    const char* what;
    StoreChange change;
    ChangeOutcome outcome;
  };
  // The order of the rows matters, because a change sees the ones before it. Unit 2 from the first
  // row makes the later "d4" row a duplicate and lets the result for unit 2 apply. A refused row
  // must not undo or block its neighbours.
  const std::vector<Row> rows = {
      {"a new unit", AddUnit(Unit(2, "d2")), ChangeOutcome::kApplied},
      {"another unit's digest", AddUnit(Unit(3, "d1")), ChangeOutcome::kDuplicate},
      {"a unit ID taken in the same batch", AddUnit(Unit(2, "d4")), ChangeOutcome::kDuplicate},
      {"an earlier batch's unit ID", AddUnit(Unit(1, "d5")), ChangeOutcome::kDuplicate},
      {"a first result", Accept(1, 100, 300), ChangeOutcome::kApplied},
      {"a second result", Accept(1, 101, 600), ChangeOutcome::kDuplicate},
      {"a result for this batch's unit", Accept(2, 102, 600), ChangeOutcome::kApplied},
      {"a result for no unit", Accept(99, 103, 300), ChangeOutcome::kUnknown},
      {"a taken user ID", AddUser(0x1001, 2), ChangeOutcome::kDuplicate},
      {"a new user ID", AddUser(0x1002, 3), ChangeOutcome::kApplied},
  };
  std::vector<StoreChange> batch;
  for (const Row& row : rows) batch.push_back(row.change);
  std::vector<ChangeOutcome> outcomes = Commit(batch);
  // Fatal, because the loop below indexes both vectors with the same i.
  ASSERT_EQ(outcomes.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(outcomes[i], rows[i].outcome) << rows[i].what;
  }

  // What the store holds is exactly what was applied.
  EXPECT_EQ(UnitIds(), (std::vector<uint64_t>{1, 2}));
  UnitRecord one;
  ASSERT_EQ(store_->FindUnit(1, &one), ReadOutcome::kFound);
  EXPECT_EQ(one.state, UnitState::kAccepted);
  // The time 100 and type 300 are those of the first result; 101 or 600 here would mean that the
  // refused second one had overwritten it.
  EXPECT_EQ(one.accepted_at, 100);
  EXPECT_EQ(one.accepted_via, 300u);
  EXPECT_EQ(one.digest, "d1");
  UnitRecord two;
  ASSERT_EQ(store_->FindUnitByDigest("d2", &two), ReadOutcome::kFound);
  EXPECT_EQ(two.state, UnitState::kAccepted);
  EXPECT_EQ(two.accepted_via, 600u);
  UserRecord user;
  ASSERT_EQ(store_->FindUser(0x1001, &user), ReadOutcome::kFound);
  // Still the time from the earlier batch: the refused change for the same user ID carried 2.
  EXPECT_EQ(user.issued_at, 1);
  EXPECT_EQ(store_->FindUser(0x1002, &user), ReadOutcome::kFound);
  // The digest of a refused unit must not be findable either, so the refusal leaves no trace of
  // its row.
  EXPECT_EQ(store_->FindUnitByDigest("d4", &two), ReadOutcome::kMissing);
}

TEST_P(StorageTest, StateNumbersAndTicketKeySurviveAReopen) {
  std::string key;
  std::string error;
  // The caller offers a key and gets back the one in force. A fresh store adopts the offer; after
  // the reopen below, the offer of 'x' is ignored and 'k' comes back.
  ASSERT_TRUE(store_->EnsureTicketKey(std::string(32, 'k'), &key, &error)) << error;
  EXPECT_EQ(key, std::string(32, 'k'));
  const uint64_t user = store_->ReserveUserId();
  EXPECT_EQ(user, 0x1001u);  // the first ID a fresh store hands out
  const uint64_t first_unit = store_->ReserveUnitId();
  const uint64_t second_unit = store_->ReserveUnitId();
  EXPECT_LT(first_unit, second_unit);
  // Only the second unit is committed; the first number was skipped.
  Commit({AddUser(user, 9), AddUnit(Unit(second_unit, "dd")), Accept(second_unit, 10, 300)});

  Reopen();
  ASSERT_TRUE(store_->EnsureTicketKey(std::string(32, 'x'), &key, &error)) << error;
  EXPECT_EQ(key, std::string(32, 'k'));
  // Checked only as greater, not as the next number, because a store may skip numbers across a
  // reopen. What must not happen is that a used ID is handed out again.
  EXPECT_GT(store_->ReserveUserId(), user);
  EXPECT_GT(store_->ReserveUnitId(), second_unit);
  UnitRecord unit;
  ASSERT_EQ(store_->FindUnitByDigest("dd", &unit), ReadOutcome::kFound);
  EXPECT_EQ(unit.state, UnitState::kAccepted);
  UserRecord found;
  EXPECT_EQ(store_->FindUser(user, &found), ReadOutcome::kFound);
}

TEST_P(StorageTest, ListingsAreInAscendingIdOrder) {
  // Committed as 30, 4, 12, so a listing in order of insertion would fail. The users are out of
  // order as well.
  Commit({AddUnit(Unit(30, "c")), AddUnit(Unit(4, "a")), AddUnit(Unit(12, "b")),
          AddUser(0x2000, 1), AddUser(0x1001, 2)});
  EXPECT_EQ(UnitIds(), (std::vector<uint64_t>{4, 12, 30}));
  std::vector<uint64_t> users;
  ASSERT_TRUE(store_->ListUsers([&](const UserRecord& u) { users.push_back(u.id); }));
  EXPECT_EQ(users, (std::vector<uint64_t>{0x1001, 0x2000}));
}

TEST_P(StorageTest, ImportIsAllOrNothingAndHappensOnce) {
  ImportedState state;
  state.users = {{0x1001, 5}, {0x1005, 6}};
  UnitRecord accepted = Unit(3, "aa");
  accepted.state = UnitState::kAccepted;
  accepted.accepted_at = 77;
  accepted.accepted_via = 600;
  state.units = {Unit(1, "bb"), accepted};
  state.ticket_key = std::string(32, 't');
  // The next numbers lie just above the highest imported IDs, 0x1005 and 3, so the reservations
  // after the import cannot collide with imported records.
  state.next_user = 0x1006;
  state.next_unit = 4;

  // Two units with one digest: nothing of it may land.
  ImportedState broken = state;
  // Unit 9 repeats the digest of unit 1 and comes last, so a store that writes as it goes must
  // take back the users and units already written.
  broken.units.push_back(Unit(9, "bb"));
  std::string error;
  EXPECT_FALSE(store_->Import(broken, &error));
  EXPECT_FALSE(error.empty());
  // The failed attempt must not be recorded as an import, or the good one that follows could be
  // turned away.
  EXPECT_EQ(store_->Imported(), ReadOutcome::kMissing);
  EXPECT_EQ(UnitIds(), std::vector<uint64_t>{});
  UserRecord user;
  EXPECT_EQ(store_->FindUser(0x1001, &user), ReadOutcome::kMissing);

  ASSERT_TRUE(store_->Import(state, &error)) << error;
  EXPECT_EQ(store_->Imported(), ReadOutcome::kFound);
  // On a store that has handed out nothing yet, the first reservations return exactly the imported
  // next numbers.
  EXPECT_EQ(store_->ReserveUserId(), 0x1006u);
  EXPECT_EQ(store_->ReserveUnitId(), 4u);
  Reopen();
  EXPECT_EQ(store_->Imported(), ReadOutcome::kFound);
  EXPECT_EQ(UnitIds(), (std::vector<uint64_t>{1, 3}));
  UnitRecord unit;
  ASSERT_EQ(store_->FindUnit(3, &unit), ReadOutcome::kFound);
  ExpectSameUnit(unit, accepted);
  ASSERT_EQ(store_->FindUnit(1, &unit), ReadOutcome::kFound);
  EXPECT_EQ(unit.state, UnitState::kIssued);
  std::string key;
  ASSERT_TRUE(store_->EnsureTicketKey(std::string(32, 'n'), &key, &error));
  EXPECT_EQ(key, state.ticket_key);
  // After the reopen a lower bound is enough: 0x1006 was reserved above but never committed, so a
  // store may give it again or go on past it.
  EXPECT_GE(store_->ReserveUserId(), 0x1006u);
  EXPECT_GE(store_->ReserveUnitId(), 4u);
  // The same records again conflict with themselves.
  EXPECT_FALSE(store_->Import(state, &error));
}

// The changes of a run of workunits of two instances each: the instances
// (users 0x2000 and 0x2001 of each workunit), then their results in a
// shuffled order under names and teams that repeat, so that one batch
// moves a user, a team and the totals many times. One workunit in three
// gets results that disagree.
struct ValidationRun {
  // The two lists are kept apart because all units have to be committed before the shuffled
  // results, which may name a unit from anywhere in the run.
  std::vector<StoreChange> units, accepts;
};

ValidationRun MakeValidationRun(uint64_t workunits) {
  const ValidationRules rules{2, 4};
  const char* const names[] = {"ann", "bob", "c<y>", "dee"};
  ValidationRun run;
  for (uint64_t w = 0; w < workunits; ++w) {
    for (uint64_t i = 0; i < 2; ++i) {
      // IDs run without gaps, two to a workunit, and the first one also names the workunit: w = 1
      // gives units 3 and 4 in workunit 3.
      const uint64_t id = 1 + 2 * w + i;
      UnitRecord u = Unit(id, "digest-" + std::to_string(id));
      // The two instances go to different user IDs, as the results of one workunit come from
      // different users.
      u.user_id = 0x2000 + i;
      u.workunit_id = 1 + 2 * w;
      StoreChange c = AddUnit(u);
      // Only the first instance creates the workunit, so the units have to be committed in the
      // order they are built here.
      c.new_workunit = i == 0;
      c.workunit.steps = 1000;
      c.workunit.particles = static_cast<uint32_t>(10 + w);
      c.rules = rules;
      run.units.push_back(c);

      StoreChange a = Accept(id, 1700000100 + static_cast<int64_t>(id), 300);
      a.rules = rules;
      KeptResult& r = a.result;
      r.workunit_id = u.workunit_id;
      r.user_id = u.user_id;
      // The second instance's name is three places further round the list: w = 0 gives "ann" and
      // "dee", w = 1 gives "bob" and "ann". The names repeat independently of the user IDs.
      r.user_name = names[(w + 3 * i) % 4];
      // A name turns up under both teams: "ann" has team 7 at w = 0 and team 9 at w = 4. A batch
      // can therefore also contain a user's change of team.
      r.team = (w + i) % 3 == 0 ? 7 : 9;
      r.machine_id = 2;
      // For w = 0, 3, 6 and so on the second result differs from the first, so the quorum of two
      // is not reached. With 30 workunits that makes 10 that disagree and 20 that agree.
      r.digest = w % 3 == 0 && i == 1 ? "other" : "science-" + std::to_string(w);
      a.result_bytes = "bytes of " + std::to_string(id);
      r.blob_hash = "hash of " + std::to_string(id);
      run.accepts.push_back(a);
    }
  }
  // The fixed seed gives the same order on each run of the same build, so a failure can be
  // repeated.
  std::mt19937 random(77);
  std::shuffle(run.accepts.begin(), run.accepts.end(), random);
  return run;
}

// Many changes of one batch move one user, one team and the totals
// several times. What batches of 16 leave is what one change at a time
// leaves, and both equal a recount of the result rows.
TEST_P(StorageTest, AggregatesAfterBatchesOfManyChangesAreThoseOfOneChangeAtATime) {
  std::string second;
  if (GetParam().shared) {
    TVX_NEED_POSTGRES(pg);
    second = pg->NewDatabase();
  } else {
    second = dir_ / "second.db";
  }
  std::string error;
  // The second store has a database of its own, so the two sets of aggregates cannot mix.
  std::unique_ptr<Storage> single = GetParam().open(second, &error);
  ASSERT_NE(single, nullptr) << error;
  const ValidationRun run = MakeValidationRun(30);
  std::vector<StoreChange> units = run.units;
  EXPECT_EQ(Commit(units), std::vector<ChangeOutcome>(units.size(), ChangeOutcome::kApplied));
  // The loop variable is a copy: Commit writes the outcome into it and leaves `run` as it was.
  for (StoreChange c : run.units) {
    StoreChange* one = &c;
    single->Commit({one});
    EXPECT_EQ(c.outcome, ChangeOutcome::kApplied);
  }
  // The 60 results go in as batches of 16, 16, 16 and 12; std::min keeps the last one from running
  // past the end.
  for (size_t at = 0; at < run.accepts.size(); at += 16) {
    std::vector<StoreChange> batch(
        run.accepts.begin() + static_cast<std::ptrdiff_t>(at),
        run.accepts.begin() + static_cast<std::ptrdiff_t>(std::min(at + 16, run.accepts.size())));
    // Taken before the move, because `batch` can no longer be asked for its size afterwards.
    const size_t size = batch.size();
    EXPECT_EQ(Commit(std::move(batch)),
              std::vector<ChangeOutcome>(size, ChangeOutcome::kApplied));
  }
  // The same order as in the batches, so that anything that depends on which result came last ends
  // alike in both stores.
  for (StoreChange c : run.accepts) {
    StoreChange* one = &c;
    single->Commit({one});
    EXPECT_EQ(c.outcome, ChangeOutcome::kApplied);
  }

  struct Count {
    uint64_t credit = 0, valid = 0, invalid = 0, pending = 0;
  };
  std::map<std::string, Count> users;
  std::map<uint32_t, Count> teams;
  Count all;
  // The recount uses the result rows of the batched store only, and both stores are then held to
  // it, so the single store is checked against the other's rows as well.
  ASSERT_TRUE(store_->ListResults(0, [&](const KeptResult& r, const std::string&) {
    // Each result is added to three counts: its user's, its team's and the overall one. The maps
    // create a zeroed count when a name or team first appears.
    for (Count* c : {&users[r.user_name], &teams[r.team], &all}) {
      c->credit += r.credit;
      (r.state == ResultState::kValid ? c->valid
       : r.state == ResultState::kInvalid ? c->invalid : c->pending) += 1;
    }
  }));
  // Without valid and pending results the comparisons below could pass on zeros alone.
  ASSERT_GT(all.valid, 0u);
  ASSERT_GT(all.pending, 0u);
  for (Storage* store : {store_.get(), single.get()}) {
    SCOPED_TRACE(store == single.get() ? "one change at a time" : "batches of 16");
    std::vector<UserStats> ranked;
    // The limit of 100 is far above the four names in the run, so this is the whole ranking.
    ASSERT_TRUE(store->TopUsers(0, 100, &ranked));
    ASSERT_EQ(ranked.size(), users.size());
    std::map<uint32_t, uint64_t> members;
    for (const UserStats& u : ranked) {
      const Count& c = users[u.name];
      EXPECT_EQ(u.credit, c.credit) << u.name;
      EXPECT_EQ(u.valid, c.valid) << u.name;
      EXPECT_EQ(u.invalid, c.invalid) << u.name;
      EXPECT_EQ(u.pending, c.pending) << u.name;
      // Members are counted by the team the store currently gives a user. The result rows alone do
      // not settle this, as one name appears in them under both teams.
      ++members[u.team];
    }
    for (const auto& [team, c] : teams) {
      TeamStats t;
      ASSERT_EQ(store->FindTeamStats(team, &t), ReadOutcome::kFound) << team;
      EXPECT_EQ(t.credit, c.credit) << team;
      EXPECT_EQ(t.valid, c.valid) << team;
      EXPECT_EQ(t.members, members[team]) << team;
    }
    ProjectTotals totals;
    ASSERT_EQ(store->Totals(&totals), ReadOutcome::kFound);
    EXPECT_EQ(totals.users, users.size());
    EXPECT_EQ(totals.results_valid, all.valid);
    EXPECT_EQ(totals.results_invalid, all.invalid);
    EXPECT_EQ(totals.results_pending, all.pending);
    EXPECT_EQ(totals.credit, all.credit);
    // The 30 workunits must be shared out between these two counters: a workunit counted twice, or
    // left out when it moves from open to valid, changes the sum.
    EXPECT_EQ(totals.workunits_open + totals.workunits_valid, 30u);
  }
  // The two stores agree on the ranking, the teams' places and the totals.
  std::vector<UserStats> batched, one_by_one;
  ASSERT_TRUE(store_->TopUsers(0, 100, &batched));
  ASSERT_TRUE(single->TopUsers(0, 100, &one_by_one));
  ASSERT_EQ(batched.size(), one_by_one.size());
  for (size_t i = 0; i < batched.size(); ++i) {
    // Compared place by place, so equal figures in a different order fail too. Credit and counts
    // are left out here because both stores have already been matched with the recount.
    EXPECT_EQ(batched[i].name, one_by_one[i].name);
    EXPECT_EQ(batched[i].team, one_by_one[i].team);
    EXPECT_EQ(batched[i].rank, one_by_one[i].rank);
  }
  ProjectTotals a, b;
  ASSERT_EQ(store_->Totals(&a), ReadOutcome::kFound);
  ASSERT_EQ(single->Totals(&b), ReadOutcome::kFound);
  EXPECT_EQ(a.teams, b.teams);
  EXPECT_EQ(a.workunits_open, b.workunits_open);
  EXPECT_EQ(a.workunits_valid, b.workunits_valid);
}

// A database as the first version of the schema left it: two users, two
// units, the first with its result, and a ticket key.
constexpr char kFirstVersionSqlite[] =
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value NOT NULL);"
    "CREATE TABLE counters(name TEXT PRIMARY KEY, next INTEGER NOT NULL);"
    "CREATE TABLE users(id INTEGER PRIMARY KEY, issued_at INTEGER NOT NULL);"
    "CREATE TABLE units(id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL,"
    " machine_id INTEGER NOT NULL, core_number INTEGER NOT NULL, issued_at INTEGER NOT NULL,"
    " deadline_at INTEGER NOT NULL, digest TEXT NOT NULL UNIQUE, result_size INTEGER NOT NULL);"
    "CREATE TABLE results(unit_id INTEGER PRIMARY KEY REFERENCES units(id),"
    " accepted_at INTEGER NOT NULL, accepted_via INTEGER NOT NULL);"
    "CREATE INDEX units_by_deadline ON units(deadline_at);"
    "INSERT INTO counters VALUES('user', 4099), ('unit', 3);"
    "INSERT INTO meta VALUES('schema_version', 1), ('ticket_key', x'6b6579');"
    "INSERT INTO users VALUES(4097, 100), (4098, 101);"
    "INSERT INTO units VALUES(1, 4097, 3, 120, 200, 9000, 'aa11', 216),"
    " (2, 4098, 4, 120, 201, 9000, 'bb22', 216);"
    "INSERT INTO results VALUES(1, 300, 600);";
// The same records for PostgreSQL, so that one set of checks serves both backends. The `false`
// given to setval makes the next nextval return 4099 itself, which matches the `next` column of
// the SQLite counters.
constexpr char kFirstVersionPostgres[] =
    "CREATE TABLE tvx_meta(key text PRIMARY KEY, value bytea NOT NULL);"
    "CREATE SEQUENCE tvx_user_ids START WITH 4097;"
    "CREATE SEQUENCE tvx_unit_ids START WITH 1;"
    "CREATE TABLE tvx_users(id bigint PRIMARY KEY, issued_at bigint NOT NULL);"
    "CREATE TABLE tvx_units(id bigint PRIMARY KEY, user_id bigint NOT NULL,"
    " machine_id bigint NOT NULL, core_number bigint NOT NULL, issued_at bigint NOT NULL,"
    " deadline_at bigint NOT NULL, digest bytea NOT NULL UNIQUE, result_size bigint NOT NULL);"
    "CREATE TABLE tvx_results(unit_id bigint PRIMARY KEY REFERENCES tvx_units(id),"
    " accepted_at bigint NOT NULL, accepted_via bigint NOT NULL);"
    "CREATE INDEX tvx_units_by_deadline ON tvx_units(deadline_at);"
    "SELECT setval('tvx_user_ids', 4099, false); SELECT setval('tvx_unit_ids', 3, false);"
    "INSERT INTO tvx_meta VALUES('schema_version', '1'::bytea), ('ticket_key', 'key'::bytea);"
    "INSERT INTO tvx_users VALUES(4097, 100), (4098, 101);"
    "INSERT INTO tvx_units VALUES(1, 4097, 3, 120, 200, 9000, 'aa11'::bytea, 216),"
    " (2, 4098, 4, 120, 201, 9000, 'bb22'::bytea, 216);"
    "INSERT INTO tvx_results VALUES(1, 300, 600);";

TEST_P(StorageTest, AFirstVersionDatabaseIsUpgradedInPlaceKeepingEverything) {
  // SetUp has already opened a store with the current schema, so it is dropped and where_ is
  // pointed at another, empty database for the old schema.
  store_.reset();
  if (GetParam().shared) {
    TVX_NEED_POSTGRES(pg);
    where_ = pg->NewDatabase();
    // Starts as a failure, so the check below passes only if Psql reports success.
    int status = -1;
    pg->Psql(where_, kFirstVersionPostgres, &status);
    ASSERT_EQ(status, 0);
  } else {
    where_ = dir_ / "first.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(where_.c_str(), &db), SQLITE_OK);
    // The result is kept and checked after the close, because a failing ASSERT returns at once and
    // would leave the connection open.
    const int rc = sqlite3_exec(db, kFirstVersionSqlite, nullptr, nullptr, nullptr);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK);
  }
  // Twice: the second open finds the new version and changes nothing.
  for (int open = 0; open < 2; ++open) {
    SCOPED_TRACE(open);
    Reopen();
    UserRecord user;
    EXPECT_EQ(store_->FindUser(4097, &user), ReadOutcome::kFound);
    EXPECT_EQ(store_->FindUser(4098, &user), ReadOutcome::kFound);
    UnitRecord unit;
    ASSERT_EQ(store_->FindUnit(1, &unit), ReadOutcome::kFound);
    EXPECT_EQ(unit.state, UnitState::kAccepted);
    EXPECT_EQ(unit.accepted_at, 300);
    EXPECT_EQ(unit.accepted_via, 600u);
    // The old schema had no workunits: the upgrade gives a unit a workunit with the unit's own
    // number.
    EXPECT_EQ(unit.workunit_id, 1u);
    EXPECT_EQ(unit.digest, "aa11");
    ASSERT_EQ(store_->FindUnitByDigest("bb22", &unit), ReadOutcome::kFound);
    EXPECT_EQ(unit.id, 2u);
    EXPECT_EQ(unit.state, UnitState::kIssued);
    EXPECT_EQ(unit.machine_id, 4u);
    // Each old unit is a workunit of its own whose science was never
    // kept: it is never issued to anyone else.
    WorkunitRecord wu;
    ASSERT_EQ(store_->FindWorkunit(2, &wu), ReadOutcome::kFound);
    EXPECT_EQ(wu.state, WorkunitState::kOpen);
    EXPECT_EQ(wu.instances, 1u);
    std::vector<WorkunitRecord> wanting;
    // User 4099 holds neither old unit, and 250 lies before their deadline of 9000, so neither of
    // these accounts for the empty list.
    ASSERT_TRUE(store_->FindWorkunitsFor(4099, 250, ValidationRules{2, 5}, 10, &wanting));
    EXPECT_TRUE(wanting.empty());
    std::vector<KeptResult> kept;
    ASSERT_TRUE(store_->ListResults(0, [&](const KeptResult& r, const std::string& bytes) {
      kept.push_back(r);
      EXPECT_EQ(bytes, "");
    }));
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].unit_id, 1u);
    EXPECT_EQ(kept[0].user_id, 4097u);
    EXPECT_EQ(kept[0].machine_id, 3u);
    // The unit counts as accepted, yet its result is pending: acceptance and validation are
    // separate states, and the old schema recorded only the first.
    EXPECT_EQ(kept[0].state, ResultState::kPending);
    EXPECT_EQ(kept[0].blob_hash, "");
    ProjectTotals totals;
    ASSERT_EQ(store_->Totals(&totals), ReadOutcome::kFound);
    // One, although the users table holds two: only the user with a result is counted, as in the
    // aggregates test, where this total equals the number of names among the results.
    EXPECT_EQ(totals.users, 1u);
    EXPECT_EQ(totals.results_pending, 1u);
    EXPECT_EQ(totals.results_valid, 0u);
    // Both workunits are open, including the first, because its only result is still pending.
    EXPECT_EQ(totals.workunits_open, 2u);
    std::string key;
    std::string error;
    ASSERT_TRUE(store_->EnsureTicketKey(std::string(32, 'n'), &key, &error)) << error;
    EXPECT_EQ(key, "key");
    // A lower bound, because the loop itself uses up numbers: the first pass reserves one, and the
    // second must then not fall below the old counter.
    EXPECT_GE(store_->ReserveUserId(), 4099u);
    EXPECT_GE(store_->ReserveUnitId(), 3u);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, StorageTest, ::testing::ValuesIn(kBackends),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                           // The backend's name becomes the suffix of the test name, as in
                           // Backends/StorageTest.ListingsAreInAscendingIdOrder/Sqlite. GoogleTest
                           // needs these names to be unique and made of letters, digits and
                           // underscores, which limits what a new row may be called.
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tvxserver
