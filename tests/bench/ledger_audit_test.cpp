// The deployment benchmark's accounting (bench/ledger_audit.h): a run that
// balances is passed with its outstanding units sorted into held and never
// delivered, and every kind of fault the accounting exists to find (a unit
// stored or received twice, an acknowledged result missing, a result
// accepted twice over two packet types, an acceptance no client could have
// caused, a rerouted result acknowledged by the dead work server) is named.
#include "ledger_audit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tvxbench::LedgerEntry;
using tvxbench::StoredUnit;

constexpr uint32_t kWork = 0x7F000002;
constexpr uint32_t kDeadWork = 0x7F000003;
constexpr uint32_t kCollection = 0x7F000005;

// A run of three units: one acknowledged by its work server, one still
// held by its client, one of the killed server's whose result went to the
// collection server after two failed uploads.
const StoredUnit kAccepted{1, 10, 0xaa, true, 300};
const StoredUnit kHeld{2, 11, 0xbb, false, 0};
const StoredUnit kRerouted{3, 12, 0xcc, true, 600};
const LedgerEntry kAcceptedEntry{0xaa, 10, kWork, kCollection, 400, 300, 1, 0};
const LedgerEntry kHeldEntry{0xbb, 11, kWork, kCollection, 0, 0, 0, 0};
const LedgerEntry kReroutedEntry{0xcc, 12, kDeadWork, kCollection, 400, 600, 3, 2};

template <typename T, typename F>
T With(T record, F change) {
  change(&record);
  return record;
}

TEST(LedgerAuditTest, EachFaultIsNamedAndABalancedRunIsCountedWhole) {
  struct Row {
    const char* name;
    std::vector<StoredUnit> stored;
    std::vector<LedgerEntry> ledger;
    // held, never delivered, acknowledgment lost, rerouted; the faults.
    std::vector<uint64_t> counts;
    std::vector<std::string> faults;
  } const rows[] = {
      {"balanced",
       {kAccepted, kHeld, kRerouted},
       {kAcceptedEntry, kHeldEntry, kReroutedEntry},
       {1, 0, 0, 1},
       {}},
      {"a reply lost with the killed server",
       {kAccepted, kHeld, kRerouted},
       {kAcceptedEntry, kReroutedEntry},
       {0, 1, 0, 1},
       {}},
      {"an acceptance whose answer was lost, then 434 from the collection server",
       {kAccepted, With(kHeld, [](StoredUnit* u) { u->accepted = true, u->via = 300; }), kRerouted},
       {kAcceptedEntry,
        With(kHeldEntry, [](LedgerEntry* e) { e->ack = 434, e->acked_via = 600, e->unanswered = 2; }),
        kReroutedEntry},
       {0, 0, 1, 1},
       {}},
      {"a unit received by two clients",
       {kAccepted, kHeld, kRerouted},
       {kAcceptedEntry, kHeldEntry, kReroutedEntry, With(kHeldEntry, [](LedgerEntry* e) { e->user = 99; })},
       {1, 0, 0, 1},
       {"unit 00000000000000bb received twice by clients",
        "unit 00000000000000bb received by user 0000000000000063 but stored for 000000000000000b"}},
      {"a digest stored for two units",
       {kAccepted, kHeld, kRerouted, With(kHeld, [](StoredUnit* u) { u->id = 4; })},
       {kAcceptedEntry, kHeldEntry, kReroutedEntry},
       {2, 0, 0, 1},
       {"digest 00000000000000bb stored for two units (unit 4)"}},
      {"an acknowledged result not in the database",
       {With(kAccepted, [](StoredUnit* u) { u->accepted = false, u->via = 0; }), kHeld, kRerouted},
       {kAcceptedEntry, kHeldEntry, kReroutedEntry},
       {1, 0, 0, 1},
       {"unit 00000000000000aa: result acknowledged with 400 but not accepted in the database"}},
      {"a result acknowledged by the collection server, stored as the work server's",
       {kAccepted, kHeld, With(kRerouted, [](StoredUnit* u) { u->via = 300; })},
       {kAcceptedEntry, kHeldEntry, kReroutedEntry},
       {1, 0, 0, 1},
       {"unit 00000000000000cc: acknowledged for a type-600 upload, stored as 300"}},
      {"an acceptance no upload could have caused",
       {kAccepted, With(kHeld, [](StoredUnit* u) { u->accepted = true, u->via = 300; }), kRerouted},
       {kAcceptedEntry, kHeldEntry, kReroutedEntry},
       {0, 0, 0, 1},
       {"unit 00000000000000bb: accepted without an upload its client could have missed the answer to"}},
      {"a received unit missing from the database",
       {kAccepted, kRerouted},
       {kAcceptedEntry, kHeldEntry, kReroutedEntry},
       {0, 0, 0, 1},
       {"unit 00000000000000bb received by a client but not stored"}},
      {"a result of the killed server acknowledged by a work server",
       {kAccepted, kHeld, With(kRerouted, [](StoredUnit* u) { u->via = 300; })},
       {kAcceptedEntry, kHeldEntry, With(kReroutedEntry, [](LedgerEntry* e) { e->acked_via = 300; })},
       {1, 0, 0, 1},
       {"1 results of the killed work server acknowledged other than by the collection server"}},
      {"a refused result",
       {kAccepted, kHeld, kRerouted},
       {kAcceptedEntry, With(kHeldEntry, [](LedgerEntry* e) { e->ack = 464, e->acked_via = 300; }),
        kReroutedEntry},
       {0, 0, 0, 1},
       {"unit 00000000000000bb: result refused with 464"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const tvxbench::Audit a = tvxbench::AuditRun(row.stored, row.ledger, kDeadWork);
    EXPECT_EQ(a.faults, row.faults);
    EXPECT_EQ((std::vector<uint64_t>{a.held, a.never_delivered, a.acknowledgment_lost, a.rerouted}),
              row.counts);
    EXPECT_EQ(a.issued, row.stored.size());
    EXPECT_EQ(a.issued, a.accepted + a.outstanding);
    EXPECT_EQ(a.balanced(), row.faults.empty());
  }
}

TEST(LedgerAuditTest, StoredUnitsAreReadFromTheStatusListing) {
  const std::string status =
      "{\"users_issued\":2,\"units_issued\":2,\"results_accepted\":1,\"users\":[{\"id\":\"0000000000001001\","
      "\"registered\":true,\"units_issued\":1,\"results_accepted\":1}],\"units\":[{\"id\":7,\"user\":"
      "\"0000000000001001\",\"machine\":1,\"core\":120,\"issued_at\":5,\"deadline_at\":9,\"digest\":"
      "\"00000000000000ff\",\"result_size\":216,\"state\":\"accepted\",\"accepted_at\":6,\"accepted_via\":"
      "600},"
      "{\"id\":8,\"user\":\"0000000000001002\",\"machine\":1,\"core\":120,\"issued_at\":5,\"deadline_at\":9,"
      "\"digest\":\"0123456789abcdef\",\"result_size\":216,\"state\":\"issued\"}]}\n";
  std::vector<StoredUnit> units;
  std::string error;
  ASSERT_TRUE(tvxbench::ParseStoredUnits(status, &units, &error)) << error;
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].id, 7u);
  EXPECT_EQ(units[0].user, 0x1001u);
  EXPECT_EQ(units[0].digest, 0xffu);
  EXPECT_TRUE(units[0].accepted);
  EXPECT_EQ(units[0].via, 600u);
  EXPECT_EQ(units[1].id, 8u);
  EXPECT_EQ(units[1].digest, 0x0123456789abcdefu);
  EXPECT_FALSE(units[1].accepted);
  // A listing the server could not read, or a unit cut short, is no listing.
  units.clear();
  EXPECT_FALSE(tvxbench::ParseStoredUnits("{\"error\":\"the state could not be read\"}\n", &units, &error));
  EXPECT_FALSE(tvxbench::ParseStoredUnits(status.substr(0, status.size() - 40), &units, &error));
}

}  // namespace
