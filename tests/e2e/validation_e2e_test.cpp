// Three volunteers and one forger: real tvx5 clients under three user
// names in two teams work the same workunit against one tvx-server that
// asks for two agreeing results. Mallory's client runs a core whose results
// are sealed and signed like honest ones but one bit off; the server takes
// them (the client hears its ordinary acknowledgement), and only comparing
// them with Alice's and Bob's shows them wrong. The runs go one after
// another so that the outcome is certain: Mallory's instance first, then
// Alice's, which disagrees with it, so the workunit needs a third, then
// Bob's, which agrees with Alice's. Mallory's result ends invalid with no
// credit, Alice's and Bob's valid with the workunit's credit, and the
// statistics pages the clients' own status pages link to say so.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e/e2e_harness.h"
#include "server/server_harness.h"
#include "support/file_bytes.h"
#include "support/pg_cluster.h"
#include "support/run_program.h"

namespace tvxtest {
namespace {

// Units of this many steps: with the reference core's 108 particles their
// credit, steps * particles / 1000 = 35964 / 1000, is cut to 35 by the
// integer division.
constexpr uint32_t kSteps = 333;

inline const std::string kWrongResultCore = TVX_TEST_BIN_DIR "/tvx-wrong-core";

struct Member {
  std::string name;
  uint32_t team;
  uint32_t machine_id;
  bool wrong_core;
};

// In the order they run.
const std::vector<Member>& Members() {
  static const std::vector<Member> members = {
      {"mallory", 9, 1, true},
      {"alice", 7, 2, false},
      {"bob", 7, 3, false},
  };
  return members;
}

struct Backend {
  const char* name;
  bool postgres;
};

class ValidationE2e : public ::testing::TestWithParam<Backend> {};

// What the core said of its unit in the client's log: its name, and its
// particle and step counts.
struct WorkedUnit {
  std::string name;
  uint64_t particles = 0;
  uint64_t steps = 0;
};

WorkedUnit UnitInLog(const std::string& log) {
  WorkedUnit unit;
  const std::string name_line = "[T] Unit: ";
  const size_t at = log.find(name_line);
  if (at != std::string::npos) {
    const size_t start = at + name_line.size();
    unit.name = log.substr(start, log.find('\n', start) - start);
  }
  const size_t sizes = log.find("[T] Particles: ");
  if (sizes != std::string::npos) {
    unsigned long long particles = 0;
    unsigned long long steps = 0;
    if (std::sscanf(log.c_str() + sizes, "[T] Particles: %llu, box %*f, cut-off %*f, time step %*f, steps %llu",
                    &particles, &steps) == 2) {
      unit.particles = particles;
      unit.steps = steps;
    }
  }
  return unit;
}

// The target of the link the client's status page shows after `label`:
// the path and query, without the statistics host the build names.
std::string LinkAfter(const std::string& page, const std::string& label) {
  const size_t at = page.find(label + ": <a href=\"");
  if (at == std::string::npos) return "";
  const size_t start = at + label.size() + 11;
  const size_t end = page.find('"', start);
  if (end == std::string::npos) return "";
  const std::string url = page.substr(start, end - start);
  const size_t scheme = url.find("://");
  const size_t path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return path == std::string::npos ? "" : url.substr(path);
}

TEST_P(ValidationE2e, AWrongResultIsInvalidAndEarnsNothingWhileTheAgreeingTwoEarnTheirCredit) {
  std::vector<std::string> options = {"--quorum", "2", "--unit-steps", std::to_string(kSteps)};
  if (GetParam().postgres) {
    TVX_NEED_POSTGRES(pg);
    const std::string url = pg->NewDatabase();
    ASSERT_FALSE(url.empty());
    options.insert(options.end(), {"--db", url});
  }
  Deployment deployment;
  ASSERT_TRUE(deployment.Start(options)) << deployment.Output();

  std::vector<Volunteer> homes(Members().size());
  std::vector<WorkedUnit> units;
  for (size_t i = 0; i < Members().size(); ++i) {
    const Member& m = Members()[i];
    SCOPED_TRACE(m.name);
    const Volunteer& home = homes[i];
    home.Write("client.cfg", ConfiguredSettings(m.machine_id, deployment, m.name, std::to_string(m.team)));
    if (m.wrong_core) {
      home.Write("TvxCore_78.exe", ReadBytes(kWrongResultCore));
      ASSERT_EQ(chmod((home / "TvxCore_78.exe").c_str(), 0750), 0);
    }
    std::string screen;
    ASSERT_EQ(home.Run({"-oneunit"}, &screen), 0) << screen;
    const std::string log = WithoutStamps(home.Read("TVXlog.txt"));
    // Every result, the wrong one too, is taken as the client sends it.
    EXPECT_TRUE(InOrder(log, {"[T] Core required: TvxCore_78.exe\n", "[T] CoreStatus = 64 (100)\n",
                              "[T] + Results successfully sent\n",
                              "[T] + -oneunit flag given and have now finished a unit. Exiting.\n"}));
    // Mallory's client ran the core it was given; the others the server's.
    EXPECT_EQ(log.find("Downloading new core") == std::string::npos, m.wrong_core) << log;
    EXPECT_EQ(home.Read("TvxCore_78.exe"), ReadBytes(m.wrong_core ? kWrongResultCore : TVX_BIN_DIR "/TvxCore"));
    units.push_back(UnitInLog(log));
  }
  // All three worked the one workunit: its instances carry the same science.
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0].steps, kSteps);
  for (const WorkedUnit& unit : units) {
    EXPECT_FALSE(unit.name.empty());
    EXPECT_EQ(unit.name, units[0].name);
    EXPECT_EQ(unit.particles, units[0].particles);
    EXPECT_EQ(unit.steps, units[0].steps);
  }
  const uint64_t credit = std::max<uint64_t>(1, units[0].steps * units[0].particles / 1000);
  EXPECT_EQ(credit, 35u);
  EXPECT_TRUE(InOrder(deployment.Status(), {"\"users_issued\":3", "\"results_accepted\":3"}))
      << deployment.Status();

  // The pages the clients' own status pages link to.
  for (size_t i = 0; i < Members().size(); ++i) {
    const Member& m = Members()[i];
    SCOPED_TRACE(m.name);
    const std::string page = homes[i].Read("MyTarvex.html");
    const std::string user_link = LinkAfter(page, "Personal statistics");
    const std::string team_link = LinkAfter(page, "Team statistics");
    EXPECT_EQ(user_link, "/cgi-bin/main.py?qtype=userpage&username=" + m.name +
                             "&teamnum=" + std::to_string(m.team));
    EXPECT_EQ(team_link, "/cgi-bin/main.py?qtype=teampage&teamnum=" + std::to_string(m.team));
  }
  EXPECT_TRUE(deployment.Stop()) << deployment.Output();
}

INSTANTIATE_TEST_SUITE_P(Backends, ValidationE2e,
                         ::testing::Values(Backend{"sqlite", false}, Backend{"postgresql", true}),
                         [](const ::testing::TestParamInfo<Backend>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tvxtest
