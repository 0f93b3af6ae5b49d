// Two tvx-server processes on one PostgreSQL database are one server to
// their clients: a user ID issued by one is known to the other, tickets of
// one are taken by the other (they agree on one ticket key), and the same
// result uploaded to both at the same moment is accepted exactly once: one
// upload gets ack 400, the other "already received".
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "server_harness.h"
#include "support/pg_cluster.h"
#include "support/released_together.h"

namespace tvxtest {
namespace {

constexpr int kUnits = 12;

uint64_t NewUserId(uint16_t port) {
  Response r = Post(port, AssignmentRequestBytes(11, 0, 0));
  return r.status == 200 && r.body.size() == 8 ? Get64(r.body, 0) : 0;
}

Assignment NewAssignment(uint16_t port, uint64_t user) {
  Response r = Post(port, AssignmentRequestBytes(10, user, 0x12345678));
  return r.status == 200 && r.body.size() == 272 ? ParseAssignment(r.body) : Assignment{};
}

uint32_t Upload(uint16_t port, uint32_t type, const WorkUnit& unit, uint64_t user) {
  Response r = Post(port, ResultUploadBytes(type, unit.core_number, user, 1, unit.ws_ip,
                                            ReferenceResultFor(unit.data)));
  return r.status == 200 && r.body.size() == 512 ? Get32(r.body, 0) : 0;
}

TEST(SharedDatabaseTest, TwoServersAcceptARaceOfOneResultOnce) {
  TVX_NEED_POSTGRES(pg);
  const std::string url = pg->NewDatabase();
  ServerProcess servers[2];
  for (ServerProcess& s : servers) {
    ASSERT_TRUE(s.Start({"--db", url, "--threads", "4", "--work-rate", "0"})) << s.Output();
  }
  const uint16_t ports[2] = {servers[0].primary, servers[1].primary};

  // An ID from the first; its assignment from the second, its work from
  // the first again (the ticket the second signed), and so on by turns.
  const uint64_t user = NewUserId(ports[0]);
  ASSERT_NE(user, 0u);
  std::vector<WorkUnit> units;
  for (int i = 0; i < kUnits; ++i) {
    const Assignment a = NewAssignment(ports[(i + 1) % 2], user);
    Response r = Post(ports[i % 2], WorkRequestBytes(user, 1, a));
    ASSERT_EQ(r.status, 200) << r.body;
    units.push_back(ParseWorkUnit(r.body));
    ASSERT_EQ(units.back().type, 200u);
  }
  // Both issue IDs from the one sequence.
  std::set<uint64_t> ids = {user, NewUserId(ports[1]), NewUserId(ports[0]), NewUserId(ports[1])};
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids.count(0), 0u);

  for (int i = 0; i < kUnits; ++i) {
    // Both uploads are let go together, once both threads are ready.
    uint32_t acks[2] = {0, 0};
    RunReleasedTogether(2, [&](int side) {
      acks[side] = Upload(ports[side], side == 0 ? 300 : 600, units[i], user);
    });
    EXPECT_EQ(std::count(acks, acks + 2, 400u), 1) << "unit " << i << ": " << acks[0] << " "
                                                   << acks[1];
    EXPECT_EQ(std::count(acks, acks + 2, 434u), 1) << "unit " << i;
  }
  EXPECT_EQ(pg->Psql(url, "SELECT count(*), count(DISTINCT unit_id) FROM tvx_results"),
            std::to_string(kUnits) + "|" + std::to_string(kUnits) + "\n");
  for (ServerProcess& s : servers) EXPECT_TRUE(s.Stop()) << s.Output();
}

}  // namespace
}  // namespace tvxtest
