// The deployment compiled in at configure time: a second, small build tree
// (the client only, no tests or benchmarks) configured with other servers
// and web addresses, whose tvx5 must show them in its banner and status
// page and ask the configured primary server first; and the configure
// refusing values that would end up unchecked in requests or in HTML.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/e2e_harness.h"
#include "support/file_bytes.h"
#include "support/private_tmp.h"
#include "support/pty.h"
#include "support/refusing_port.h"
#include "support/run_program.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"

namespace tvxtest {
namespace {

// CMake wraps and indents its error messages: they are compared with
// every run of blanks and line ends as one blank.
std::string OneLine(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const bool blank = c == ' ' || c == '\n';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  return out;
}

// Runs a shell command line, both output streams kept.
ProgramResult Shell(const std::string& command) { return RunProgram({"sh", "-c", command + " 2>&1"}); }

// Configures the project into build_dir with these cache values and without
// tests or benchmarks (a Debug build: the quickest to compile here).
ProgramResult Configure(const std::string& build_dir, const std::vector<std::string>& values) {
  std::string command = "cmake -S " + ShellQuoted(TVX_SOURCE_DIR) + " -B " + ShellQuoted(build_dir) +
                        " -DCMAKE_BUILD_TYPE=Debug -DTVX_TESTS=OFF -DTVX_BENCH=OFF";
  if (Shell("command -v ninja >/dev/null").status == 0) command += " -G Ninja";
  for (const std::string& value : values) command += " " + ShellQuoted("-D" + value);
  return Shell(command);
}

TEST(DeploymentBuild, ConfiguredValuesReachBannerStatusPageAndFirstServer) {
  std::string why;
  if (!PrivateTmpAvailable(&why)) GTEST_SKIP() << why;
  // The primary reads the client's first request and closes without an
  // answer; the secondary refuses. Both ports are held from now on, so the
  // values compiled in below stay this test's own.
  ScriptedServer primary({{ReadRequest()}});
  ASSERT_NE(primary.port(), 0);
  RefusingPort secondary;
  ASSERT_NE(secondary.port(), 0);
  const std::string home = "http://home.deploy.example:8000/tvx/";
  const std::string stats = "http://numbers.deploy.example/cgi-bin/tally.py";

  TempDir tree;
  const ProgramResult configured =
      Configure(tree.path(), {"TVX_PRIMARY_SERVER=127.0.0.1:" + std::to_string(primary.port()),
                              "TVX_SECONDARY_SERVER=127.0.0.1:" + std::to_string(secondary.port()),
                              "TVX_HOME_PAGE=" + home, "TVX_STATS_URL=" + stats});
  ASSERT_EQ(configured.status, 0) << configured.out;
  // The configure summary names every value.
  EXPECT_NE(configured.out.find("primary assignment server    127.0.0.1:" + std::to_string(primary.port())),
            std::string::npos)
      << configured.out;
  EXPECT_NE(configured.out.find("secondary assignment server  127.0.0.1:" + std::to_string(secondary.port())),
            std::string::npos);
  EXPECT_NE(configured.out.find("home page                    " + home), std::string::npos);
  EXPECT_NE(configured.out.find("statistics script            " + stats), std::string::npos);
  const ProgramResult built = Shell("cmake --build " + ShellQuoted(tree.path()) + " -j4 --target tvx5");
  ASSERT_EQ(built.status, 0) << built.out;

  // A volunteer with settings and a user ID, so the first conversation is
  // the work cycle's assignment request to the primary server.
  TempDir volunteer;
  WriteBytes(volunteer.path() + "/client.cfg",
             "[settings]\nusername=Ann\nteam=7\nasknet=no\nmachineid=1\nbigpackets=no\n\n"
             "[http]\nactive=no\nusepasswd=no\n\n");
  const uint64_t id = 0xABC;
  WriteBytes(volunteer.path() + "/machinedependent.dat", std::string(reinterpret_cast<const char*>(&id), sizeof id));

  Pty pty;
  ASSERT_TRUE(pty.StartProgram(InPrivateTmp({tree.path() + "/bin/tvx5"}), volunteer.path()));
  EXPECT_TRUE(pty.WaitFor(OnScreen("\n" + std::string(26, ' ') + home + "\n\n")));
  primary.WaitDone();
  const std::vector<std::string> requests = primary.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].rfind("POST ", 0), 0u) << requests[0];

  // The status page was written at start-up, before the work cycle began.
  const std::string page = ReadBytes(volunteer.path() + "/MyTarvex.html");
  const std::string personal = stats + "?qtype=userpage&username=Ann&teamnum=7";
  const std::string team = stats + "?qtype=teampage&teamnum=7";
  EXPECT_NE(page.find("Personal statistics: <a href=\"" + personal + "\">" + personal + "</a><br>\n"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("Team statistics: <a href=\"" + team + "\">" + team + "</a><br>\n"), std::string::npos);
  EXPECT_NE(page.find("Home page: <a href=\"" + home + "\"> http://home.deploy.example:8000/tvx</a><br>\n"),
            std::string::npos);
  EXPECT_NE(page.find("Statistics and project descriptions: <a href=\"" + home + "stats.html\">" + home +
                      "stats.html</a><br>\n"),
            std::string::npos);
  EXPECT_NE(page.find("Downloads: <a href=\"" + home + "download.html\"> " + home + "download.html</a><br>\n"),
            std::string::npos);
  EXPECT_EQ(page.find("tarvex.example"), std::string::npos);
}

TEST(DeploymentBuild, ConfigureRefusesUnsafeValues) {
  struct Row {
    std::string value;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"TVX_PRIMARY_SERVER=evil host:8080", "TVX_PRIMARY_SERVER: \"evil host:8080\" is not HOST or HOST:PORT"},
      {"TVX_SECONDARY_SERVER=localhost:70000", "TVX_SECONDARY_SERVER: \"70000\" in \"localhost:70000\" is not a port"},
      {"TVX_SECONDARY_SERVER=host\r\nX-Injected: 1", "TVX_SECONDARY_SERVER:"},
      {"TVX_HOME_PAGE=http://www.example.org/\"><script>", "TVX_HOME_PAGE: "},
      {"TVX_HOME_PAGE=https://www.example.org/", "is not a plain http:// address"},
      {"TVX_HOME_PAGE=http://www.example.org/tvx", "TVX_HOME_PAGE: \"http://www.example.org/tvx\" must end in \"/\""},
      {"TVX_HOME_PAGE=http://www.example.org:65536/", "TVX_HOME_PAGE: \"http://www.example.org:65536/\" has a port above 65535"},
      {"TVX_STATS_URL=http://stats.example.org/cgi-bin/main.py?x=1", "TVX_STATS_URL: "},
      {"TVX_STATS_URL=http://stats.example.org/cgi-bin/", "must name a script"},
      {"TVX_STATS_URL=http://stats.example.org/a b", "is not a plain http:// address"},
  };
  // One tree for all rows: each run sets every value again, the good ones
  // at their defaults, so only the row's value is wrong.
  TempDir tree;
  for (const Row& row : rows) {
    std::vector<std::string> values = {"TVX_PRIMARY_SERVER=localhost:8080", "TVX_SECONDARY_SERVER=localhost:80",
                                       "TVX_HOME_PAGE=http://www.tarvex.example/",
                                       "TVX_STATS_URL=http://stats.tarvex.example/cgi-bin/main.py"};
    values.push_back(row.value);
    const ProgramResult result = Configure(tree.path(), values);
    EXPECT_NE(result.status, 0) << row.value << "\n" << result.out;
    EXPECT_NE(OneLine(result.out).find(row.message), std::string::npos) << row.value << "\n" << result.out;
  }
  // And the defaults themselves are accepted by the same tree.
  const ProgramResult good = Configure(tree.path(), {"TVX_PRIMARY_SERVER=localhost:8080", "TVX_SECONDARY_SERVER=localhost:80",
                                                     "TVX_HOME_PAGE=http://www.tarvex.example/",
                                                     "TVX_STATS_URL=http://stats.tarvex.example/cgi-bin/main.py"});
  EXPECT_EQ(good.status, 0) << good.out;
}

}  // namespace
}  // namespace tvxtest
