// tvx-server under concurrent clients: IDs and units stay unique, a
// result raced in by many uploads at once is accepted exactly once, and
// work requests at once share out the workunits waiting for an instance.
// (Also run against the ThreadSanitizer build of the server.)
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "server/sqlite_store.h"
#include "server_fixture.h"
#include "support/released_together.h"

namespace tvxtest {
namespace {

// Starts 32 client threads against a server with 8 threads and checks the outcome after all have
// been joined. Results go into vectors sized beforehand, where a thread writes just the element of
// its own index, so no lock is needed. The first test walks from user ID to work unit in parallel;
// the second uploads one result from all threads.
constexpr int kClients = 32;

TEST_F(ServerTest, ConcurrentUserIdsAndUnitsAreAllDistinct) {
  StartServer({"--threads", "8"});
  std::vector<uint64_t> ids(kClients);
  std::vector<std::string> units(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      // The eight zero bytes keep Get64 inside the string when the reply is empty; the ID is then
      // 0, which the count of zeros below catches.
      ids[i] = Get64(Post(port(), AssignmentRequestBytes(11, 0, 0)).body + std::string(8, '\0'), 0);
      Response a = Post(port(), AssignmentRequestBytes(10, ids[i], 99));
      // Leaves the unit empty; two such failures would already shrink the set of distinct units to
      // 31 at most.
      if (a.body.size() != 272) return;
      units[i] = Post(port(), WorkRequestBytes(ids[i], 1, ParseAssignment(a.body))).body;
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<uint64_t> distinct_ids(ids.begin(), ids.end());
  std::set<std::string> distinct_units(units.begin(), units.end());
  EXPECT_EQ(distinct_ids.size(), static_cast<size_t>(kClients));
  EXPECT_EQ(distinct_ids.count(0), 0u);
  EXPECT_EQ(distinct_units.size(), static_cast<size_t>(kClients));
  for (const std::string& u : units) EXPECT_EQ(ParseWorkUnit(u).type, 200u);
  // The 32s are written out and must change together with kClients.
  EXPECT_NE(Status().find("\"users_issued\":32,\"units_issued\":32,"), std::string::npos);
}

TEST_F(ServerTest, RacingUploadsOfOneResultAreAcceptedOnce) {
  StartServer({"--threads", "8"});
  uint64_t user = NewUserId();
  WorkUnit unit = NewUnit(user);
  const std::string result = ReferenceResultFor(unit.data);
  std::vector<uint32_t> acks(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    // Odd indices upload as type 300 and even ones as 600, so 16 of each compete for the same
    // unit.
    threads.emplace_back([&, i] { acks[i] = Upload(i % 2 ? 300 : 600, unit, user, result); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(std::count(acks.begin(), acks.end(), 400u), 1);
  EXPECT_EQ(std::count(acks.begin(), acks.end(), 434u), kClients - 1);
  EXPECT_NE(Status().find("\"results_accepted\":1,"), std::string::npos);
}

// Work requests of many users at once while as many workunits wait for
// their second instance: each request is given one of those, none starts
// a new workunit, and none of them gets a third instance.
TEST_F(ServerTest, ConcurrentWorkRequestsShareOutTheWaitingWorkunits) {
  StartServer({"--threads", "8", "--quorum", "2"});
  // A user never gets two instances of one workunit, so each of these
  // starts a workunit of its own.
  const uint64_t first = NewUserId();
  for (int i = 0; i < kClients; ++i) NewUnit(first);
  std::vector<uint64_t> users(kClients);
  std::vector<Assignment> assigned(kClients);
  for (int i = 0; i < kClients; ++i) {
    users[i] = NewUserId();
    assigned[i] = NewAssignment(users[i]);
  }
  std::vector<WorkUnit> units(kClients);
  RunReleasedTogether(kClients, [&](int i) {
    units[i] = ParseWorkUnit(Post(port(), WorkRequestBytes(users[i], 1, assigned[i])).body);
  });
  for (const WorkUnit& u : units) EXPECT_EQ(u.type, 200u);

  std::string error;
  std::unique_ptr<tvxserver::Storage> store =
      tvxserver::OpenSqliteStore(dir_ / "state" + "/" + tvxserver::kSqliteFileName, &error);
  ASSERT_NE(store, nullptr) << error;
  std::map<uint64_t, int> instances;  // by workunit
  ASSERT_TRUE(store->ListUnits([&](const tvxserver::UnitRecord& u) { ++instances[u.workunit_id]; }));
  EXPECT_EQ(instances.size(), static_cast<size_t>(kClients));
  for (const auto& [workunit, count] : instances) EXPECT_EQ(count, 2) << workunit;
}

}  // namespace
}  // namespace tvxtest
