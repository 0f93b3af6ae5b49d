// Validation by replication through the real server, on both stores: the
// instances a work request gets, the states and credit a sequence of
// uploads leaves, the aggregates against a recount of the kept rows, the
// kept bytes, and the export read back by independent parsers. On
// PostgreSQL also two server processes at once: replicas issued without
// over-issuing, and two results of one workunit accepted at the same
// moment in two processes still make it valid.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "cores/md/unit_format.h"
#include "server/postgres_store.h"
#include "server/sqlite_store.h"
#include "server/storage.h"
#include "server_harness.h"
#include "support/pg_cluster.h"
#include "support/released_together.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace tvxtest {
namespace {

using tvxserver::KeptResult;
using tvxserver::ReadOutcome;
using tvxserver::ResultState;
using tvxserver::Storage;
using tvxserver::WorkunitRecord;
using tvxserver::WorkunitState;

// Where a test keeps its state. The fixture turns it into the server's command-line options and
// into the matching call to open the store.
struct Place {
  const char* name;
  bool shared;  // PostgreSQL; else a state directory
};
// The order matters: the tests with two processes pick the PostgreSQL entry by its index, 1.
const Place kPlaces[] = {{"Sqlite", false}, {"Postgres", true}};
// GoogleTest finds this by its argument type and prints the backend's name instead of the raw
// bytes of the struct.
void PrintTo(const Place& p, std::ostream* os) { *os << p.name; }

// The ID comes from the server, while the name and team are kept here and travel only in the
// header of each upload. Changing the team between two uploads is therefore all it takes to change
// teams.
struct Volunteer {
  uint64_t id = 0;
  std::string name;
  uint32_t team = 0;
};

// The unit's name, which every instance of one workunit shares.
std::string UnitName(const std::string& data) {
  tvxcore::UnitRecord unit{};
  // A unit that does not decode gives an empty name, so a caller's comparison with a real unit's
  // name fails.
  if (tvxcore::DecodeUnit(data.data(), data.size(), &unit) != tvxcore::UnitProblem::kNone) return "";
  return unit.name;
}

// A result for this unit as an honest core would seal it, its science
// standing for `value`: equal values agree, others do not.
std::string ResultFor(const std::string& data, double value) {
  tvxcore::UnitRecord unit{};
  EXPECT_EQ(tvxcore::DecodeUnit(data.data(), data.size(), &unit), tvxcore::UnitProblem::kNone);
  tvxcore::ResultRecord r{};
  std::memcpy(r.magic, tvxcore::kResultMagic, 4);
  r.version = tvxcore::kResultVersion2;
  // The digest is taken over this instance's whole unit, so two results of the same value from two
  // instances still differ in their bytes.
  r.unit_digest = tvxcore::UnitDigest(data.data(), data.size());
  r.particles = unit.particles;
  r.steps_total = r.steps_done = unit.steps;
  r.kinetic = value;
  // The three energies are kept consistent: kinetic v and potential -2v add up to the total, -v.
  // One number thus decides whether two results agree.
  r.potential = -2 * value;
  r.total = -value;
  r.temperature = 0.5;
  r.msd = 0.25;
  // The whole name field is copied, padding included, since the name is part of what results are
  // compared by.
  std::memcpy(r.name, unit.name, sizeof r.name);
  // Sealed with the secret carried in the unit itself, which differs from instance to instance.
  tvxcore::ResultBytes b = tvxcore::EncodeResult(r, unit.secret);
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// What a valid result of this unit earns, worked out here from the unit.
uint64_t CreditOf(const std::string& data) {
  tvxcore::UnitRecord unit{};
  tvxcore::DecodeUnit(data.data(), data.size(), &unit);
  // The product is widened to 64 bits before the division, which rounds down, and the result is
  // never less than 1: 1000 steps of 108 particles give 108.
  return std::max<uint64_t>(uint64_t{unit.steps} * unit.particles / 1000, 1);
}

// Lower-case hex, the form in which the store's blob_hash is compared and by which the tests file
// their uploads.
std::string Sha256(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", md[i]);
    hex += two;
  }
  return hex;
}

// Runs real server processes on a store of the test's own, talks to them over HTTP as a client
// would, and then opens the same store directly to check what was kept. The options that name the
// store live in where_, so every server started by a test shares it until where_ is changed.
class ValidationTest : public ::testing::TestWithParam<Place> {
 protected:
  void SetUp() override {
    if (GetParam().shared) {
      TVX_NEED_POSTGRES(pg);
      url_ = pg->NewDatabase();
      ASSERT_FALSE(url_.empty());
      where_ = {"--db", url_};
    } else {
      state_ = dir_ / "state";
      where_ = {"--state", state_};
    }
  }
  // Stops whatever a test left running and counts an unclean stop as a failure. Servers the test
  // stopped itself are passed over.
  void TearDown() override {
    for (ServerProcess& s : servers_) {
      if (s.running()) {
        EXPECT_TRUE(s.Stop()) << s.Output();
      }
    }
  }

  // The store's options come first, then the common ones, then the test's own. The rates are set
  // to 0 because the tests send many requests in quick succession from one machine. A failed
  // ASSERT here leaves only this helper, not the test that called it.
  void Start(std::vector<std::string> extra, int which = 0) {
    std::vector<std::string> args = where_;
    for (const char* a : {"--threads", "4", "--work-rate", "0", "--user-id-rate", "0"}) {
      args.push_back(a);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(servers_[which].Start(args)) << servers_[which].Output();
  }
  // Starts the first server again on the same store with new options, which is how a test moves
  // the server's clock forward while keeping the units already issued.
  void Restart(std::vector<std::string> extra) {
    ASSERT_TRUE(servers_[0].Stop()) << servers_[0].Output();
    Start(std::move(extra));
  }
  uint16_t port(int which = 0) const { return servers_[which].primary; }

  // The store as a second process sees it: opened beside the server.
  std::unique_ptr<Storage> OpenStore() {
    // The function returns a value, so it can only record a failure with EXPECT and not stop the
    // test. Callers have to check for null before using the store.
    std::string error;
    std::unique_ptr<Storage> store =
        GetParam().shared ? tvxserver::OpenPostgresStore(url_, &error)
                          : tvxserver::OpenSqliteStore(state_ + "/" + tvxserver::kSqliteFileName,
                                                       &error);
    EXPECT_NE(store, nullptr) << error;
    return store;
  }

  // Asks the chosen process for a new user ID. The answer must be exactly 8 bytes; with any other
  // length the ID stays 0 and the later requests are made for user 0.
  Volunteer NewVolunteer(std::string name, uint32_t team, int which = 0) {
    Response r = Post(port(which), AssignmentRequestBytes(11, 0, 0));
    EXPECT_EQ(r.status, 200);
    return Volunteer{r.body.size() == 8 ? Get64(r.body, 0) : 0, std::move(name), team};
  }

  // Takes both steps of a client: an assignment first, then the work request built from it. The
  // unit returned holds everything needed to upload a result later, through the same process or
  // another.
  WorkUnit Work(const Volunteer& v, int which = 0) {
    Response a = Post(port(which), AssignmentRequestBytes(10, v.id, 0x12345678));
    EXPECT_EQ(a.status, 200);
    Response r = Post(port(which), WorkRequestBytes(v.id, 1, ParseAssignment(a.body)));
    EXPECT_EQ(r.status, 200) << r.body;
    WorkUnit unit = ParseWorkUnit(r.body);
    EXPECT_EQ(unit.type, 200u);
    return unit;
  }

  // The upload a client of this volunteer sends: its name and team in the
  // header's text fields.
  static std::string UploadBytes(const WorkUnit& unit, const Volunteer& v, const std::string& result) {
    // The header's text area is 128 bytes from offset 160, made of two fields of 64: the name at
    // 160 and the team, in decimal, at 224.
    std::string p = ResultUploadBytes(300, unit.core_number, v.id, 1, unit.ws_ip, result);
    // Clears what the helper put there, so that no remainder of a longer text follows the name or
    // the team.
    std::memset(p.data() + 160, 0, 128);
    // At most 63 bytes are copied, which leaves at least one NUL to end the name. The team needs
    // no such limit, as a 32-bit number has at most 10 digits.
    std::memcpy(p.data() + 160, v.name.data(), std::min<size_t>(v.name.size(), 63));
    const std::string team = std::to_string(v.team);
    std::memcpy(p.data() + 224, team.data(), team.size());
    return p;
  }

  // How many results the store keeps, each of them valid and with the
  // bytes of one of the uploads (by their SHA-256).
  size_t KeptAsUploaded(const std::map<std::string, std::string>& uploaded) {
    std::unique_ptr<Storage> store = OpenStore();
    if (store == nullptr) return 0;
    size_t kept = 0;
    EXPECT_TRUE(store->ListResults(0, [&](const KeptResult& r, const std::string& bytes) {
      ++kept;
      // The hash is recomputed from the bytes read back, so a stored hash that no longer fits its
      // bytes is noticed before it is used to look up the upload.
      EXPECT_EQ(Sha256(bytes), r.blob_hash);
      const auto upload = uploaded.find(r.blob_hash);
      // Inside the callback an ASSERT returns from the callback only. It keeps the next line from
      // reading past the map's end, and the listing goes on with the next row.
      ASSERT_NE(upload, uploaded.end());
      EXPECT_EQ(bytes, upload->second);
      EXPECT_EQ(r.state, ResultState::kValid);
    }));
    return kept;
  }

  // Returns the acknowledgment code from the first four bytes of the reply, or 0 when the reply is
  // not a 200 with a body of 512 bytes. The tests expect 400 for a result that is taken and 440
  // for one past its deadline.
  uint32_t Upload(const WorkUnit& unit, const Volunteer& v, double value, int which = 0) {
    Response r = Post(port(which), UploadBytes(unit, v, ResultFor(unit.data, value)));
    return r.status == 200 && r.body.size() == 512 ? Get32(r.body, 0) : 0;
  }

  // Collects the rows without their bytes. Listing from 0 leaves none out.
  std::vector<KeptResult> Results(Storage& store) {
    std::vector<KeptResult> rows;
    EXPECT_TRUE(store.ListResults(0, [&](const KeptResult& r, const std::string&) { rows.push_back(r); }));
    return rows;
  }

  tvxtest::TempDir dir_;
  std::string url_;
  std::string state_;
  std::vector<std::string> where_;
  // Slot 0 is used by every test, slot 1 only when two processes share a database. Declared last,
  // the servers are destroyed before the directory their state lies in.
  ServerProcess servers_[2];
};

// One step of a script: a volunteer asks for work (and the unit is, or
// is not, an instance of the first volunteer's first workunit), or
// uploads a result of the value given for the unit it holds.
struct Step {
  enum Kind { kWork, kUpload } kind;
  // An index into the row's list of volunteers, not a user ID.
  int who;
  bool same = false;   // kWork: of the first workunit
  double value = 0;    // kUpload
};
// Short forms that keep the scripts below readable: W asks for work, and U uploads a result of the
// given value for the unit that volunteer took last.
Step W(int who, bool same) { return Step{Step::kWork, who, same, 0}; }
Step U(int who, double value) { return Step{Step::kUpload, who, false, value}; }

struct Row {
  const char* what;
  uint32_t quorum, max_instances;
  std::vector<Step> steps;
  WorkunitState first;                // the first workunit's end state
  // Entry i belongs to volunteer i, so those who upload in a row have to be the first ones,
  // without gaps. The number of entries must also match the number of users with a kept result.
  std::vector<ResultState> results;   // each volunteer's last result, by volunteer
};

const char kValid = 'v';
// Any letter other than 'v' and 'i' means pending; the rows use 'p'.
ResultState S(char c) {
  return c == kValid ? ResultState::kValid : c == 'i' ? ResultState::kInvalid : ResultState::kPending;
}

TEST_P(ValidationTest, ResultsOfAWorkunitEndAsTheirAgreementSays) {
  // In the row with two of three agreeing, the values 5, 5 and 6 leave a quorum of three one
  // short, so a fourth volunteer gets an instance, and its 5 makes volunteer 2 the invalid one. In
  // the row about one user asking twice, volunteer 0 is left holding its second workunit, so the
  // two equal values belong to different workunits and both stay pending.
  const Row rows[] = {
      {"two agree", 2, 5, {W(0, true), W(1, true), U(0, 1), U(1, 1)}, WorkunitState::kValid,
       {S('v'), S('v')}},
      {"a disagreement wants a third, who settles it", 2, 5,
       {W(0, true), W(1, true), U(0, 1), U(1, 2), W(2, true), U(2, 1)}, WorkunitState::kValid,
       {S('v'), S('i'), S('v')}},
      {"no quorum within the instances allowed", 2, 3,
       {W(0, true), W(1, true), U(0, 1), U(1, 2), W(2, true), U(2, 3), W(3, false)},
       WorkunitState::kInconclusive, {S('p'), S('p'), S('p')}},
      {"one pending result waits, the third user gets a new workunit", 2, 5,
       {W(0, true), W(1, true), U(0, 1), W(2, false)}, WorkunitState::kOpen, {S('p')}},
      {"a user never gets two instances of one workunit", 2, 5,
       {W(0, true), W(0, false), W(1, true), U(1, 4), U(0, 4)}, WorkunitState::kOpen,
       {S('p'), S('p')}},
      {"a quorum of one", 1, 1, {W(0, true), U(0, 1), W(1, false)}, WorkunitState::kValid,
       {S('v')}},
      {"three of quorum three", 3, 6,
       {W(0, true), W(1, true), W(2, true), U(0, 5), U(1, 5), U(2, 6), W(3, true), U(3, 5)},
       WorkunitState::kValid, {S('v'), S('v'), S('i'), S('v')}},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row gets an empty store in place of the one from SetUp. Otherwise a workunit left open
    // by an earlier row could be handed out here and the script's expectations would not hold.
    if (GetParam().shared) {
      TVX_NEED_POSTGRES(pg);
      url_ = pg->NewDatabase();
      where_ = {"--db", url_};
    } else {
      state_ = dir_ / ("state" + std::to_string(n));
      where_ = {"--state", state_};
    }
    ++n;
    Start({"--quorum", std::to_string(row.quorum), "--max-instances",
           std::to_string(row.max_instances)});
    std::vector<Volunteer> people;
    for (int i = 0; i < 4; ++i) people.push_back(NewVolunteer("user" + std::to_string(i), 1));
    // The unit each volunteer took last. Asking again replaces the earlier unit, whose result is
    // then never uploaded.
    std::map<int, WorkUnit> held;
    std::map<int, uint64_t> last_unit_credit;
    std::string first_name;
    for (const Step& step : row.steps) {
      if (step.kind == Step::kWork) {
        held[step.who] = Work(people[step.who]);
        const std::string name = UnitName(held[step.who].data);
        // The first work step names the workunit that all later ones are compared with, so a
        // script's first step has to say true.
        if (first_name.empty()) first_name = name;
        EXPECT_EQ(name == first_name, step.same) << "volunteer " << step.who << " got " << name;
      } else {
        // Every result is taken at once, whatever its validation decides.
        EXPECT_EQ(Upload(held[step.who], people[step.who], step.value), 400u);
      }
    }
    std::unique_ptr<Storage> store = OpenStore();
    ASSERT_NE(store, nullptr);
    std::map<uint64_t, KeptResult> by_user;
    std::set<uint64_t> workunits;
    for (const KeptResult& r : Results(*store)) {
      // One row is kept per user. No script has a volunteer upload twice, so nothing is
      // overwritten.
      by_user[r.user_id] = r;
      workunits.insert(r.workunit_id);
    }
    ASSERT_EQ(by_user.size(), row.results.size());
    // One figure is enough for the row, because every result expected to be valid is of the
    // workunit volunteer 0 holds.
    const uint64_t credit = CreditOf(held[0].data);
    uint64_t credited = 0;
    for (size_t i = 0; i < row.results.size(); ++i) {
      const KeptResult& r = by_user[people[i].id];
      EXPECT_EQ(r.state, row.results[i]) << "volunteer " << i;
      EXPECT_EQ(r.credit, row.results[i] == ResultState::kValid ? credit : 0u) << "volunteer " << i;
      credited += r.credit;
      tvxserver::UserStats stats;
      ASSERT_EQ(store->FindUserStats(people[i].name, &stats), ReadOutcome::kFound);
      // Each volunteer has a single result in this store, so the user's total must equal the
      // credit of that one row.
      EXPECT_EQ(stats.credit, r.credit);
    }
    WorkunitRecord first;
    ASSERT_EQ(store->FindWorkunit(by_user[people[0].id].workunit_id, &first), ReadOutcome::kFound);
    EXPECT_EQ(first.state, row.first);
    tvxserver::ProjectTotals totals;
    ASSERT_EQ(store->Totals(&totals), ReadOutcome::kFound);
    // The project's total is checked against the sum of the rows and not against the table, so
    // credit counted twice or dropped shows up here.
    EXPECT_EQ(totals.credit, credited);
    store.reset();
    // What the operator sees: the results validation decided, by state.
    const Response metrics = Get(servers_[0].admin, "/metrics");
    ASSERT_EQ(metrics.status, 200);
    // Counts the expected results of one state. This works as the value of the counter because the
    // server was started for this row alone.
    const auto decided = [&row](ResultState state) {
      return std::count(row.results.begin(), row.results.end(), state);
    };
    for (const auto& [label, state] : {std::pair{"valid", ResultState::kValid},
                                       std::pair{"invalid", ResultState::kInvalid}}) {
      // The line break is part of the text searched for: without it an expected 1 would also be
      // found in a 10.
      const std::string line = std::string("tvx_results_validated_total{state=\"") + label +
                               "\"} " + std::to_string(decided(state)) + "\n";
      EXPECT_NE(metrics.body.find(line), std::string::npos) << line << metrics.body;
    }
    // Frees slot 0, which the next row starts again on its own store.
    ASSERT_TRUE(servers_[0].Stop()) << servers_[0].Output();
  }
}

TEST_P(ValidationTest, AnInstancePastItsDeadlineNoLongerCountsAndIsIssuedAgain) {
  // Units are due 60 seconds after they are issued. The restart below puts the clock 120 seconds
  // ahead, so both first instances are overdue by then without the test having to wait.
  Start({"--deadline", "60"});
  Volunteer a = NewVolunteer("a", 1), b = NewVolunteer("b", 1), c = NewVolunteer("c", 2),
            d = NewVolunteer("d", 2);
  const WorkUnit ua = Work(a);
  const WorkUnit ub = Work(b);
  ASSERT_EQ(UnitName(ub.data), UnitName(ua.data));
  // Two minutes on, both instances are out of time: the workunit wants
  // two more, and the late results are refused.
  Restart({"--deadline", "60", "--clock-offset", "120"});
  const WorkUnit uc = Work(c);
  const WorkUnit ud = Work(d);
  // Being given the same unit name shows that the overdue instances no longer fill the workunit:
  // both new volunteers join it instead of starting another.
  EXPECT_EQ(UnitName(uc.data), UnitName(ua.data));
  EXPECT_EQ(UnitName(ud.data), UnitName(ua.data));
  // The value would have agreed with the two below, so only the deadline can be the reason for the
  // refusal.
  EXPECT_EQ(Upload(ua, a, 1), 440u);
  EXPECT_EQ(Upload(uc, c, 1), 400u);
  EXPECT_EQ(Upload(ud, d, 1), 400u);
  std::unique_ptr<Storage> store = OpenStore();
  ASSERT_NE(store, nullptr);
  const std::vector<KeptResult> rows = Results(*store);
  // The refused upload leaves no row: only the results of c and d are kept.
  ASSERT_EQ(rows.size(), 2u);
  for (const KeptResult& r : rows) EXPECT_EQ(r.state, ResultState::kValid);
  tvxserver::TeamStats team;
  ASSERT_EQ(store->FindTeamStats(2, &team), ReadOutcome::kFound);
  EXPECT_EQ(team.credit, 2 * CreditOf(ua.data));
  EXPECT_EQ(team.members, 2u);
  // Team 1 had only a and b, neither of whom has a kept result, so it must not exist at all rather
  // than exist with zero credit.
  EXPECT_EQ(store->FindTeamStats(1, &team), ReadOutcome::kMissing);
}

// A randomized run of work and uploads (fixed seed), then every aggregate
// against a recount of the kept rows done here.
TEST_P(ValidationTest, AggregatesEqualARecountOfTheResultRows) {
  Start({"--quorum", "2", "--max-instances", "4"});
  std::vector<Volunteer> people;
  // Some names hold a space, quotes or markup characters, to show that names reach the aggregates
  // unchanged.
  const char* names[] = {"ann", "bob", "x<&>\"y", "d e", "eve", "fay"};
  // Volunteers 0, 2 and 4 are in team 7, the others in team 9.
  for (int i = 0; i < 6; ++i) people.push_back(NewVolunteer(names[i], i % 2 == 0 ? 7u : 9u));
  // The C++ standard fixes the sequence this generator yields for a seed, so the same steps are
  // run on every platform.
  std::mt19937 random(1234);
  std::map<int, WorkUnit> held;
  uint64_t credit = 0;
  for (int step = 0; step < 60; ++step) {
    const int who = static_cast<int>(random() % people.size());
    // A volunteer without a unit fetches one, and a volunteer with one uploads its result. Those
    // still holding a unit at the end leave instances that never came back.
    if (held.count(who) == 0) {
      held[who] = Work(people[who]);
      credit = CreditOf(held[who].data);
    } else {
      // Mostly honest: one result in four disagrees.
      const double value = random() % 4 == 0 ? 2.0 + static_cast<double>(random() % 3) : 1.0;
      EXPECT_EQ(Upload(held[who], people[who], value), 400u);
      held.erase(who);
    }
  }
  std::unique_ptr<Storage> store = OpenStore();
  ASSERT_NE(store, nullptr);
  struct Count {
    uint64_t credit = 0, valid = 0, invalid = 0, pending = 0;
  };
  std::map<std::string, Count> users;
  std::map<uint32_t, Count> teams;
  std::map<uint32_t, std::set<std::string>> members;
  Count all;
  std::set<uint64_t> workunits;
  for (const KeptResult& r : Results(*store)) {
    // One credit figure serves for all rows, which holds because the server's units all earn the
    // same; a unit of another size would fail here.
    EXPECT_EQ(r.credit, r.state == ResultState::kValid ? credit : 0u);
    // Each row is added to its user, its team and the grand total at once, so the three recounts
    // cannot drift apart. Pointers to map entries stay valid when others are inserted.
    for (Count* c : {&users[r.user_name], &teams[r.team], &all}) {
      c->credit += r.credit;
      (r.state == ResultState::kValid ? c->valid
       : r.state == ResultState::kInvalid ? c->invalid : c->pending) += 1;
    }
    members[r.team].insert(r.user_name);
    workunits.insert(r.workunit_id);
  }
  // The recount would say little if the run had produced only one kind of result, so the test
  // insists on several valid ones and at least one that is not.
  ASSERT_GT(all.valid, 3u);
  ASSERT_GT(all.invalid + all.pending, 0u);
  std::vector<std::pair<uint64_t, std::string>> ranking;
  for (const auto& [name, c] : users) {
    tvxserver::UserStats s;
    ASSERT_EQ(store->FindUserStats(name, &s), ReadOutcome::kFound) << name;
    EXPECT_EQ(s.credit, c.credit) << name;
    EXPECT_EQ(s.valid, c.valid) << name;
    EXPECT_EQ(s.invalid, c.invalid) << name;
    EXPECT_EQ(s.pending, c.pending) << name;
    ranking.emplace_back(c.credit, name);
  }
  // The expected order is by credit, highest first, with ties settled by name in ascending order.
  // Without the second rule users of equal credit could come in either order.
  std::sort(ranking.begin(), ranking.end(), [](const auto& x, const auto& y) {
    return x.first != y.first ? x.first > y.first : x.second < y.second;
  });
  std::vector<tvxserver::UserStats> top;
  ASSERT_TRUE(store->TopUsers(0, 100, &top));
  // The limit of 100 is far above the six volunteers, so every user with a kept result must be
  // listed, even one with no credit.
  ASSERT_EQ(top.size(), ranking.size());
  for (size_t i = 0; i < top.size(); ++i) {
    EXPECT_EQ(top[i].name, ranking[i].second);
    EXPECT_EQ(top[i].rank, i + 1);
  }
  std::vector<tvxserver::UserStats> page;
  // Skips two users and takes two. The first one on this page must still have rank 3, so ranks
  // count from the top of the whole list and not from the top of the page.
  ASSERT_TRUE(store->TopUsers(2, 2, &page));
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].name, ranking[2].second);
  EXPECT_EQ(page[0].rank, 3u);
  for (const auto& [team, c] : teams) {
    tvxserver::TeamStats t;
    ASSERT_EQ(store->FindTeamStats(team, &t), ReadOutcome::kFound);
    EXPECT_EQ(t.credit, c.credit);
    EXPECT_EQ(t.valid, c.valid);
    // The volunteers keep one team throughout, so the names seen in a team's rows are expected to
    // be exactly its members.
    EXPECT_EQ(t.members, members[team].size());
    std::vector<tvxserver::UserStats> in_team;
    ASSERT_TRUE(store->TeamMembers(team, 0, 100, &in_team));
    std::set<std::string> listed;
    for (const auto& u : in_team) listed.insert(u.name);
    EXPECT_EQ(listed, members[team]);
  }
  std::vector<tvxserver::TeamStats> top_teams;
  ASSERT_TRUE(store->TopTeams(0, 10, &top_teams));
  ASSERT_EQ(top_teams.size(), teams.size());
  // Only the order of the first and last team is checked, and equal credit is allowed.
  EXPECT_GE(top_teams[0].credit, top_teams.back().credit);
  // Every workunit, also those whose instances never came back.
  ASSERT_TRUE(store->ListUnits([&](const tvxserver::UnitRecord& u) { workunits.insert(u.workunit_id); }));
  // Indexed by the numeric value of the workunit state, so it relies on the order open, valid,
  // inconclusive. A new state or another order would need a change here and in the three checks at
  // the end.
  uint64_t by_state[3] = {0, 0, 0};
  // The set merges the workunits of the kept results with those of the issued units, so each one
  // is counted once however many instances it had.
  for (uint64_t id : workunits) {
    WorkunitRecord wu;
    ASSERT_EQ(store->FindWorkunit(id, &wu), ReadOutcome::kFound);
    ++by_state[static_cast<int>(wu.state)];
  }
  tvxserver::ProjectTotals t;
  ASSERT_EQ(store->Totals(&t), ReadOutcome::kFound);
  EXPECT_EQ(t.users, users.size());
  EXPECT_EQ(t.teams, teams.size());
  EXPECT_EQ(t.results_valid, all.valid);
  EXPECT_EQ(t.results_invalid, all.invalid);
  EXPECT_EQ(t.results_pending, all.pending);
  EXPECT_EQ(t.credit, all.credit);
  EXPECT_EQ(t.workunits_open, by_state[0]);
  EXPECT_EQ(t.workunits_valid, by_state[1]);
  EXPECT_EQ(t.workunits_inconclusive, by_state[2]);
}

// A user counts in the team of their last valid result; the credit a team
// earned stays with it.
TEST_P(ValidationTest, AUserMovesToTheTeamOfTheirLastValidResult) {
  Start({});
  Volunteer a = NewVolunteer("a", 1);
  const Volunteer b = NewVolunteer("b", 1);
  // Both volunteers take an instance of the same workunit and upload equal values, so with the
  // default quorum each round ends with two valid results, one for each of them.
  auto round = [&] {
    const WorkUnit ua = Work(a);
    const WorkUnit ub = Work(b);
    EXPECT_EQ(Upload(ua, a, 1), 400u);
    EXPECT_EQ(Upload(ub, b, 1), 400u);
    return CreditOf(ua.data);
  };
  const uint64_t credit = round();
  // Nothing is sent to the server at this point. The change reaches it with the next upload, under
  // the same user ID and name.
  a.team = 2;
  round();
  std::unique_ptr<Storage> store = OpenStore();
  ASSERT_NE(store, nullptr);
  tvxserver::TeamStats one, two;
  ASSERT_EQ(store->FindTeamStats(1, &one), ReadOutcome::kFound);
  ASSERT_EQ(store->FindTeamStats(2, &two), ReadOutcome::kFound);
  EXPECT_EQ(one.members, 1u);
  // The first round gave team 1 the credit of both a and b, the second only that of b: 2 + 1 = 3.
  // Team 2 has the one result a returned after the move.
  EXPECT_EQ(one.credit, 3 * credit);
  EXPECT_EQ(one.valid, 3u);
  EXPECT_EQ(two.members, 1u);
  EXPECT_EQ(two.credit, credit);
  EXPECT_EQ(one.rank, 1u);
  EXPECT_EQ(two.rank, 2u);
  tvxserver::UserStats user;
  ASSERT_EQ(store->FindUserStats("a", &user), ReadOutcome::kFound);
  EXPECT_EQ(user.team, 2u);
  // The user's own total covers both teams, unlike the totals of the teams, which split it.
  EXPECT_EQ(user.credit, 2 * credit);
  EXPECT_GT(user.last_valid_at, 0);
  std::vector<tvxserver::UserStats> members;
  // Although a earned credit for team 1, only b is still listed as its member.
  ASSERT_TRUE(store->TeamMembers(1, 0, 10, &members));
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].name, "b");
  tvxserver::ProjectTotals totals;
  ASSERT_EQ(store->Totals(&totals), ReadOutcome::kFound);
  EXPECT_EQ(totals.teams, 2u);
  EXPECT_EQ(totals.users, 2u);
}

// The export, read by Python's own JSON and CSV parsers.
constexpr char kReadExport[] = R"(
import csv, json, sys
path, kind = sys.argv[1], sys.argv[2]
if kind == "jsonl":
    for line in open(path, encoding="utf-8"):
        r = json.loads(line)
        print(r["user_name"], r["team"], r["state"], r["credit"], r["kinetic"], r["blob_hash"],
              r["name"], sep="|")
else:
    rows = list(csv.DictReader(open(path, newline="", encoding="utf-8")))
    for r in rows:
        print(r["user_name"], r["team"], r["state"], r["credit"], float(r["kinetic"]),
              r["blob_hash"], r["name"], sep="|")
)";

TEST_P(ValidationTest, KeptBytesAreTheUploadsAndTheExportFiltersByTime) {
  Start({});
  // The quote and the comma have a meaning in CSV and the quote also in JSON, so this name only
  // comes back whole if the export quotes it properly.
  const Volunteer odd = NewVolunteer("q\"uo,te <&> x", 5);
  const Volunteer plain = NewVolunteer("plain", 5);
  std::map<std::string, std::string> uploaded;  // by SHA-256
  auto round = [&](double value) {
    const WorkUnit a = Work(odd);
    const WorkUnit b = Work(plain);
    for (const auto& [unit, who] : {std::pair{a, odd}, std::pair{b, plain}}) {
      const std::string result = ResultFor(unit.data, value);
      // The two instances of one workunit give different bytes for the same value, so each upload
      // gets an entry of its own: two per round, four in the end.
      uploaded[Sha256(result)] = result;
      EXPECT_EQ(Post(port(), UploadBytes(unit, who, result)).status, 200);
    }
  };
  round(1.5);
  // Halfway between the two rounds: the first runs at the present time, the second with the
  // server's clock 100000 seconds ahead. The wide margins make the time the test itself takes
  // irrelevant.
  const int64_t later = time(nullptr) + 50000;
  Restart({"--clock-offset", "100000"});
  round(2.5);

  // Read directly from the store, this covers both rounds, so the restart in between has lost
  // nothing.
  EXPECT_EQ(KeptAsUploaded(uploaded), 4u);

  std::vector<std::string> from = where_;
  // The same filter is run in both formats. The reading script prints the same line for either, so
  // one set of checks serves for both.
  for (const char* format : {"jsonl", "csv"}) {
    SCOPED_TRACE(format);
    std::vector<std::string> argv = {TVX_HOST_BIN_DIR "/tvx-server", "export", "--since",
                                     std::to_string(later), "--format", format};
    argv.insert(argv.end(), from.begin(), from.end());
    ProgramResult exported = RunProgram(argv, ProgramOptions{true, true, {}});
    ASSERT_EQ(exported.status, 0) << exported.err;
    // Written in binary mode so that the parsers get the export byte for byte.
    const std::string file = dir_ / (std::string("export.") + format);
    std::ofstream(file, std::ios::binary) << exported.out;
    ProgramResult read = RunProgram({"python3", "-c", kReadExport, file, format},
                                    ProgramOptions{true, true, {}});
    ASSERT_EQ(read.status, 0) << read.err;
    // A multiset, so that a result exported twice would be counted twice and not hidden.
    std::multiset<std::string> lines;
    // Splits the output at its line breaks. The script's print ends each line with one, so the
    // search finds an end for the last line too.
    for (size_t at = 0; at < read.out.size();) {
      const size_t end = read.out.find('\n', at);
      lines.insert(read.out.substr(at, end - at));
      at = end + 1;
    }
    // Only the second round is at or after `later`.
    size_t seen = 0;
    for (const std::string& line : lines) {
      ++seen;
      // The fields are team, state, credit and kinetic energy. The value 2.5 belongs to the second
      // round, so a result of the first, with 1.5, would fail here.
      EXPECT_NE(line.find("|5|valid|108|2.5|"), std::string::npos) << line;
      // The unit name has to be the last field: the separator in front of it must also be the last
      // one in the line.
      EXPECT_EQ(line.rfind("|Tarvex MD unit "), line.rfind('|')) << line;
    }
    EXPECT_EQ(seen, 2u) << read.out;
    bool odd_seen = false;
    // A search limited to position 0 tests whether the line starts with the name, here with its
    // quote, comma and markup unchanged.
    for (const std::string& line : lines) odd_seen = odd_seen || line.rfind("q\"uo,te <&> x|", 0) == 0;
    EXPECT_TRUE(odd_seen) << read.out;
  }
  // All four from the start of time.
  std::vector<std::string> argv = {TVX_HOST_BIN_DIR "/tvx-server", "export", "--since", "1970-01-01"};
  argv.insert(argv.end(), from.begin(), from.end());
  ProgramResult all = RunProgram(argv, ProgramOptions{true, true, {}});
  ASSERT_EQ(all.status, 0) << all.err;
  // Without a format option the export gives one line per result and no heading, so four results
  // make exactly four line breaks.
  EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 4);
}

// A database put back as the second version of the schema kept it: the
// results' bytes under their hash, in a table of their own, and open
// workunits indexed in the order of their numbers.
constexpr char kSecondVersionBytesSqlite[] =
    "CREATE TABLE result_blobs(hash TEXT PRIMARY KEY, bytes BLOB NOT NULL);"
    "INSERT INTO result_blobs SELECT r.blob_hash, b.bytes FROM results r"
    " JOIN result_bytes b ON b.unit_id = r.unit_id;"
    "DROP TABLE result_bytes;"
    "DROP INDEX workunits_wanting;"
    "CREATE INDEX workunits_by_state ON workunits(state, id);"
    "UPDATE meta SET value = 2 WHERE key = 'schema_version';";
// The same steps under PostgreSQL's table names. Here the claimed_until column has to go as well,
// and the version is stored as bytes and not as a number. The hash is a primary key, so the copy
// needs results that all differ, as those of separate instances do.
constexpr char kSecondVersionBytesPostgres[] =
    "CREATE TABLE tvx_result_blobs(hash text PRIMARY KEY, bytes bytea NOT NULL);"
    "INSERT INTO tvx_result_blobs SELECT r.blob_hash, b.bytes FROM tvx_results r"
    " JOIN tvx_result_bytes b ON b.unit_id = r.unit_id;"
    "DROP TABLE tvx_result_bytes;"
    "DROP INDEX tvx_workunits_wanting;"
    "ALTER TABLE tvx_workunits DROP COLUMN claimed_until;"
    "CREATE INDEX tvx_workunits_by_state ON tvx_workunits(state, id);"
    "UPDATE tvx_meta SET value = '2'::bytea WHERE key = 'schema_version';";

// Keeps results with the present schema, takes the stopped database back to the older layout by
// hand, and lets the server upgrade it on its next start.
TEST_P(ValidationTest, KeptBytesOfTheSecondVersionSurviveItsUpgrade) {
  Start({});
  const Volunteer a = NewVolunteer("a", 1);
  const Volunteer b = NewVolunteer("b", 1);
  std::map<std::string, std::string> uploaded;  // by SHA-256
  auto round = [&](double value) {
    for (const Volunteer& who : {a, b}) {
      const WorkUnit unit = Work(who);
      const std::string result = ResultFor(unit.data, value);
      uploaded[Sha256(result)] = result;
      EXPECT_EQ(Post(port(), UploadBytes(unit, who, result)).status, 200);
    }
  };
  round(1.5);
  // The server must be down before its tables are changed, and it must start again to see the
  // older version number.
  ASSERT_TRUE(servers_[0].Stop()) << servers_[0].Output();
  if (GetParam().shared) {
    TVX_NEED_POSTGRES(pg);
    int status = -1;
    pg->Psql(url_, kSecondVersionBytesPostgres, &status);
    // The status starts at -1, so it only becomes 0 if psql has reported success. Going on after a
    // half-finished script would test a layout that never existed.
    ASSERT_EQ(status, 0);
  } else {
    sqlite3* db = nullptr;
    const std::string path = state_ + "/" + tvxserver::kSqliteFileName;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const int rc = sqlite3_exec(db, kSecondVersionBytesSqlite, nullptr, nullptr, nullptr);
    // Closed before the result code is checked, because a failing ASSERT would leave the test with
    // the database still open.
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK);
  }
  Start({});
  // A second round shows that the upgraded store also takes new results, next to those it
  // converted.
  round(2.5);

  // Two results from before the upgrade and two from after it, all with the exact bytes that were
  // uploaded.
  EXPECT_EQ(KeptAsUploaded(uploaded), 4u);
}

// The generator ends each test's name with the backend, so one of them can be chosen with a
// filter.
INSTANTIATE_TEST_SUITE_P(Backends, ValidationTest, ::testing::ValuesIn(kPlaces),
                         [](const ::testing::TestParamInfo<Place>& info) { return info.param.name; });

// Two server processes on one PostgreSQL database.
class TwoProcessesTest : public ValidationTest {};

// Many work requests of several users at once, spread over two processes:
// no user gets two instances of one workunit, and with no result back yet
// no workunit gets more instances than the quorum.
TEST_P(TwoProcessesTest, ReplicasAreIssuedWithoutDoublesOrOverIssue) {
  Start({"--quorum", "2"}, 0);
  Start({"--quorum", "2"}, 1);
  std::vector<Volunteer> people;
  // Half of the users get their ID from each process, yet all of them ask both for work below, so
  // an ID given out by one must be known to the other.
  for (int i = 0; i < 6; ++i) people.push_back(NewVolunteer("p" + std::to_string(i), 1, i % 2));
  std::vector<std::thread> askers;
  std::mutex mutex;  // guards names (the askers)
  std::vector<std::pair<uint64_t, std::string>> names;
  // Six users with one thread for each process and three requests per thread make the 36 units
  // checked below. Each user asks both processes at the same time, which is when a double would be
  // most likely.
  for (int i = 0; i < 6; ++i) {
    for (int side = 0; side < 2; ++side) {
      askers.emplace_back([&, i, side] {
        for (int n = 0; n < 3; ++n) {
          const WorkUnit unit = Work(people[i], side);
          // Taken only after the unit has arrived. Holding it during the request would put the
          // requests in a line and leave nothing to compete for.
          std::lock_guard<std::mutex> lock(mutex);
          names.emplace_back(people[i].id, UnitName(unit.data));
        }
      });
    }
  }
  for (std::thread& t : askers) t.join();
  ASSERT_EQ(names.size(), 36u);
  std::map<std::string, std::set<uint64_t>> holders;
  std::map<std::string, int> instances;
  for (const auto& [user, name] : names) {
    // The insertion reports false when this user already holds an instance of the workunit.
    EXPECT_TRUE(holders[name].insert(user).second) << name << " twice to " << user;
    ++instances[name];
  }
  // At most and not exactly 2, since a workunit may still be waiting for its second user when the
  // requests end.
  for (const auto& [name, n] : instances) EXPECT_LE(n, 2) << name;
}

// Work requests at once in two processes while as many workunits wait for
// their second instance: each request is given one of those, none starts
// a new workunit, none of them gets a third instance.
TEST_P(TwoProcessesTest, WorkRequestsAtOnceInTwoProcessesShareOutTheWaitingWorkunits) {
  Start({"--quorum", "2"}, 0);
  Start({"--quorum", "2"}, 1);
  constexpr int kAskers = 16;
  // One user never gets two instances of a workunit: each of these starts
  // one of its own.
  const Volunteer first = NewVolunteer("first", 1, 0);
  // Asked one after another, alternating between the processes, so that 16 workunits with one
  // instance each are waiting before the real test begins.
  for (int i = 0; i < kAskers; ++i) Work(first, i % 2);
  std::vector<Volunteer> people;
  for (int i = 0; i < kAskers; ++i) people.push_back(NewVolunteer("p" + std::to_string(i), 1, i % 2));
  // Sized beforehand, so that every thread writes to an element of its own and needs no lock.
  std::vector<WorkUnit> units(kAskers);
  RunReleasedTogether(kAskers, [&](int i) { units[i] = Work(people[i], i % 2); });
  for (const WorkUnit& u : units) EXPECT_EQ(u.type, 200u);
  std::unique_ptr<Storage> store = OpenStore();
  ASSERT_NE(store, nullptr);
  std::map<uint64_t, int> per_workunit;
  ASSERT_TRUE(store->ListUnits([&](const tvxserver::UnitRecord& u) { ++per_workunit[u.workunit_id]; }));
  // The 16 prepared instances and the 16 new ones must make 16 workunits of two. A request that
  // started a new workunit would raise the number of workunits, and a doubled one would show as a
  // count of 3.
  EXPECT_EQ(per_workunit.size(), static_cast<size_t>(kAskers));
  for (const auto& [workunit, n] : per_workunit) EXPECT_EQ(n, 2) << workunit;
}

// Both results of one workunit, uploaded to two processes at the same
// moment, round after round: each workunit ends valid, each result
// credited once.
TEST_P(TwoProcessesTest, SimultaneousAcceptsInTwoProcessesStillMakeTheQuorum) {
  Start({"--quorum", "2"}, 0);
  Start({"--quorum", "2"}, 1);
  const Volunteer a = NewVolunteer("a", 3, 0);
  const Volunteer b = NewVolunteer("b", 4, 1);
  constexpr int kRounds = 8;
  uint64_t credit = 0;
  for (int round = 0; round < kRounds; ++round) {
    // The two requests are made in turn, since b can only join the workunit once a has opened it.
    // Only the uploads are meant to collide.
    const WorkUnit ua = Work(a, 0);
    const WorkUnit ub = Work(b, 1);
    // Results of two different workunits could never reach a quorum together, so the test stops
    // here if the units do not match.
    ASSERT_EQ(UnitName(ua.data), UnitName(ub.data));
    credit = CreditOf(ua.data);
    // Both uploads are let go together, once both threads are ready.
    uint32_t acks[2] = {0, 0};
    // Each side uploads its own volunteer's unit through its own process. If each process judged
    // the workunit without seeing the other's result, both would be taken and the workunit would
    // stay open.
    RunReleasedTogether(2, [&](int side) {
      acks[side] = Upload(side == 0 ? ua : ub, side == 0 ? a : b, 1, side);
    });
    EXPECT_EQ(acks[0], 400u);
    EXPECT_EQ(acks[1], 400u);
  }
  std::unique_ptr<Storage> store = OpenStore();
  ASSERT_NE(store, nullptr);
  const std::vector<KeptResult> rows = Results(*store);
  // Eight rounds of two results. The checks after this one go from the rows to their workunits,
  // then to the users and to the project's totals.
  ASSERT_EQ(rows.size(), 2u * kRounds);
  for (const KeptResult& r : rows) {
    EXPECT_EQ(r.state, ResultState::kValid);
    WorkunitRecord wu;
    ASSERT_EQ(store->FindWorkunit(r.workunit_id, &wu), ReadOutcome::kFound);
    EXPECT_EQ(wu.state, WorkunitState::kValid);
  }
  for (const char* name : {"a", "b"}) {
    tvxserver::UserStats s;
    ASSERT_EQ(store->FindUserStats(name, &s), ReadOutcome::kFound);
    // Each user has one valid result per round, so a result credited twice, or not at all, changes
    // the sum.
    EXPECT_EQ(s.credit, kRounds * credit);
    EXPECT_EQ(s.valid, static_cast<uint64_t>(kRounds));
  }
  tvxserver::ProjectTotals t;
  ASSERT_EQ(store->Totals(&t), ReadOutcome::kFound);
  EXPECT_EQ(t.workunits_valid, static_cast<uint64_t>(kRounds));
  EXPECT_EQ(t.results_valid, 2u * kRounds);
  // A quorum missed in any round would leave its two results pending.
  EXPECT_EQ(t.results_pending, 0u);
}

// Only the PostgreSQL place is used, as two processes need a database they can share. The derived
// fixture has tests of its own, so those of its base are not run again.
INSTANTIATE_TEST_SUITE_P(Shared, TwoProcessesTest, ::testing::Values(kPlaces[1]),
                         [](const ::testing::TestParamInfo<Place>& info) { return info.param.name; });

}  // namespace
}  // namespace tvxtest
