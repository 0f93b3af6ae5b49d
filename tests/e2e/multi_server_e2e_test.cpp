// A real tvx5 works a unit through a deployment of separate server
// processes sharing one PostgreSQL database: the assignment server on
// 127.0.0.1 sends it to a work server that listens on 127.0.0.2 only, cores
// come from a core host on 127.0.0.4, and results that cannot reach the
// work server go to the collection server on 127.0.0.3. The work server is
// killed with SIGKILL once the client holds its unit; the result must then
// arrive through the collection server and be accepted exactly once.
//
// The core host is frozen (SIGSTOP) before the client starts: the client
// asks it for the core after it received the unit, and cannot run the unit
// (let alone upload a result) before the core comes. The test kills the
// work server while the client waits for the core, then lets the core host
// go on, so the order of events is fixed without any timing.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "e2e/e2e_harness.h"
#include "server/server_harness.h"
#include "support/one_port_servers.h"
#include "support/pg_cluster.h"

namespace {

using tvxtest::InOrder;
using tvxtest::OnePortServers;
using tvxtest::Volunteer;

constexpr uint32_t kMachineId = 4;

enum Process { kCore, kCollection, kWork, kAssignment };

// How often text occurs in haystack.
size_t Occurrences(const std::string& haystack, const std::string& text) {
  size_t n = 0;
  for (size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + 1)) ++n;
  return n;
}

// The value of one series in a /metrics text, as its text; empty when missing.
std::string Series(const std::string& metrics, const std::string& series) {
  const std::string head = "\n" + series + " ";
  const size_t at = ("\n" + metrics).find(head);
  if (at == std::string::npos) return "";
  const size_t start = at + head.size() - 1;
  return metrics.substr(start, metrics.find('\n', start) - start);
}

TEST(MultiServerE2eTest, ResultOfAKilledWorkServerIsAcceptedOnceThroughTheCollectionServer) {
  TVX_NEED_POSTGRES(cluster);
  const std::string db = cluster->NewDatabase();
  ASSERT_FALSE(db.empty());
  std::string why;

  auto shared = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"--db", db});
    return args;
  };
  OnePortServers servers;
  ASSERT_TRUE(servers.Start({{"127.0.0.4", shared({"--role", "core", "--core", TVX_BIN_DIR "/TvxCore",
                                                   "--key", TVX_SOURCE_DIR "/deploy/dev-core-key.pem"})},
                             {"127.0.0.3", shared({"--role", "collection"})},
                             {"127.0.0.2", shared({"--role", "work", "--collection-server", "127.0.0.3"})},
                             {"127.0.0.1", shared({"--role", "assignment", "--work-server", "127.0.0.2",
                                                   "--core-url", "127.0.0.4:@PORT@/cores"})}},
                            &why))
      << why;
  const std::string port = std::to_string(servers.port());
  ASSERT_EQ(kill(servers[kCore].pid(), SIGSTOP), 0);
  // Whatever ends the test early, the core host goes on before it is
  // stopped: a stopped process would never act on the SIGTERM.
  struct Thaw {
    pid_t pid;
    ~Thaw() { kill(pid, SIGCONT); }
  } thaw{servers[kCore].pid()};

  Volunteer home;
  home.Write("client.cfg",
             "[settings]\nusername=Anonymous\nteam=0\nasknet=no\nmachineid=" + std::to_string(kMachineId) +
                 "\nbigpackets=no\n\n[http]\nactive=no\nhost=localhost\nport=8080\n"
                 "usepasswd=no\n\n[deployment]\nprimary=127.0.0.1:" +
                 port + "\nsecondary=127.0.0.1:" + std::to_string(servers[kAssignment].secondary) + "\n\n");
  tvxtest::Pty pty;
  ASSERT_TRUE(home.Start(&pty, {"-oneunit", "-verbosity", "9"}));
  const bool received = pty.WaitFor("+ Received work.", tvxtest::kUnitTimeout);
  servers[kWork].Crash();
  ASSERT_EQ(kill(thaw.pid, SIGCONT), 0);
  ASSERT_TRUE(received) << tvxtest::OffScreen(pty.output());
  const int status = pty.Wait(tvxtest::kUnitTimeout);
  (void)pty.ReadToEnd();
  const std::string screen = tvxtest::WithoutStamps(tvxtest::OffScreen(pty.output()));
  ASSERT_EQ(status, 0) << screen;

  // The unit from the work server, the core from the core host; the upload
  // to the dead work server fails twice (the second time within the same
  // turn), and the collection server takes the result on the second.
  const std::string work = "Connecting to http://127.0.0.2:" + port + "/\n";
  const std::string collection = "Connecting to http://127.0.0.3:" + port + "/\n";
  EXPECT_TRUE(InOrder(
      screen, {"Connecting to http://127.0.0.1:" + port + "/\n", work, "[T] + Received work.\n",
               "from 127.0.0.4:" + port + ")\n", "[T] CoreStatus = 64 (100)\n",
               "+ Could not connect to Work Server (results)\n", "    (127.0.0.2:" + port + ")\n",
               "[T]   Keeping unit 01 in queue.\n", "+ Could not connect to Work Server (results)\n",
               collection, "[T] + Results successfully sent\n",
               "[T]   Successfully sent unit 01 to Collection server.\n", "\nTarvex Client Shutdown.\n"}))
      << screen;
  EXPECT_EQ(Occurrences(screen, "+ Results successfully sent\n"), 1u) << screen;
  EXPECT_EQ(Occurrences(screen, collection), 1u) << screen;
  // The log the client keeps says the same.
  const std::string log_file = tvxtest::WithoutStamps(home.Read("TVXlog.txt"));
  EXPECT_TRUE(InOrder(log_file, {"[T] + Results successfully sent\n",
                                 "[T]   Successfully sent unit 01 to Collection server.\n"}))
      << log_file;

  // The database, read through a process that never saw the upload: one
  // unit, its result accepted once, by way of a collection upload.
  const std::string stored = tvxtest::Get(servers[kAssignment].admin, "/status").body;
  EXPECT_TRUE(InOrder(stored, {"\"units_issued\":1", "\"results_accepted\":1", "\"state\":\"accepted\"",
                               "\"accepted_via\":600"}))
      << stored;
  // The collection server's own account: one collection upload, answered 400.
  const std::string metrics = tvxtest::Get(servers[kCollection].admin, "/metrics").body;
  EXPECT_EQ(Series(metrics, "tvx_units_returned_total"), "1") << metrics;
  EXPECT_EQ(Series(metrics, "tvx_requests_total{kind=\"collect\",status=\"200\",packet=\"400\"}"), "1")
      << metrics;
  const std::string log = servers[kCollection].Output();
  EXPECT_EQ(Occurrences(log, " collect 200 "), 1u) << log;
  EXPECT_TRUE(servers.StopAll());
}

}  // namespace
