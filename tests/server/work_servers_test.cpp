// The rotation over work servers, in process: the smooth weighted order
// (against the sequence the method is known by), exact shares over whole
// rounds, servers out of health skipped and the rotation started afresh
// when they change, and the metrics it keeps.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "server/metrics.h"
#include "server/work_servers.h"

namespace tvxtest {
namespace {

using tvxserver::Metrics;
using tvxserver::WorkServerPool;
using tvxserver::WorkServerSpec;

std::vector<WorkServerSpec> Servers(const std::vector<unsigned>& weights) {
  std::vector<WorkServerSpec> servers;
  for (size_t i = 0; i < weights.size(); ++i) {
    WorkServerSpec spec;
    spec.ip = 0x0A000001 + static_cast<uint32_t>(i);  // 10.0.0.1, 10.0.0.2, ...
    spec.weight = weights[i];
    spec.health_ip = spec.ip;
    servers.push_back(spec);
  }
  return servers;
}

// The servers picked, as letters: a for the first, b for the second, ...
std::string Picks(WorkServerPool& pool, unsigned n) {
  std::string order;
  for (unsigned i = 0; i < n; ++i) {
    const std::optional<uint32_t> ip = pool.Pick();
    order += ip ? static_cast<char>('a' + (*ip - 0x0A000001)) : '-';
  }
  return order;
}

TEST(WorkServerPool, OrderIsSmoothAndSharesAreExactOverWholeRounds) {
  struct Row {
    std::vector<unsigned> weights;
    std::vector<bool> healthy;
    std::string first_round;
  } rows[] = {
      // The sequence smooth weighted round-robin is known by: the heavy
      // server's turns spread out instead of coming in a block.
      {{5, 1, 1}, {true, true, true}, "aabacaa"},
      {{1, 2, 3}, {true, true, true}, "cbacbc"},
      {{1, 2, 3}, {true, false, true}, "cacc"},
      {{1, 1, 1, 1}, {true, true, true, true}, "abcd"},
      {{1000, 1}, {false, true}, "b"},
      {{2, 2}, {false, false}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.first_round);
    Metrics metrics;
    WorkServerPool pool;
    pool.Configure(Servers(row.weights), metrics);
    for (size_t i = 0; i < row.healthy.size(); ++i) pool.SetHealthy(i, row.healthy[i]);
    const unsigned round = static_cast<unsigned>(row.first_round.size());
    if (round == 0) {
      EXPECT_EQ(pool.Pick(), std::nullopt);
      continue;
    }
    // Every round after the first is the same.
    EXPECT_EQ(Picks(pool, round * 5), row.first_round + row.first_round + row.first_round +
                                          row.first_round + row.first_round);
    std::map<char, unsigned> shares;
    for (char c : row.first_round) ++shares[c];
    for (size_t i = 0; i < row.weights.size(); ++i) {
      EXPECT_EQ(shares[static_cast<char>('a' + i)], row.healthy[i] ? row.weights[i] : 0u) << i;
    }
  }
}

// A change of health starts the rotation afresh: whatever the turns before
// it, a whole round after it gives every server its exact share.
TEST(WorkServerPool, HealthChangesStartTheRoundAfresh) {
  Metrics metrics;
  WorkServerPool pool;
  pool.Configure(Servers({1, 2, 3}), metrics);
  EXPECT_EQ(Picks(pool, 4), "cbac");
  pool.SetHealthy(1, false);
  EXPECT_EQ(Picks(pool, 4), "cacc");
  pool.SetHealthy(1, false);  // no change: the round goes on
  EXPECT_EQ(Picks(pool, 2), "ca");
  pool.SetHealthy(1, true);
  EXPECT_EQ(Picks(pool, 6), "cbacbc");

  const std::string text = metrics.Render();
  // Every server is counted by the assignments that named it, and its
  // gauge shows the last check.
  for (const char* line : {"tvx_assignments_total{server=\"10.0.0.1\"} 4\n",
                           "tvx_assignments_total{server=\"10.0.0.2\"} 3\n",
                           "tvx_assignments_total{server=\"10.0.0.3\"} 9\n",
                           "tvx_work_server_up{server=\"10.0.0.2\"} 1\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  pool.SetHealthy(0, false);
  EXPECT_NE(metrics.Render().find("tvx_work_server_up{server=\"10.0.0.1\"} 0\n"), std::string::npos);
}

}  // namespace
}  // namespace tvxtest
