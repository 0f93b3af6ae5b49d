// The operator's guide's backup and restore of a PostgreSQL deployment,
// done with the real tools on a throwaway cluster: pg_dump while the
// server runs, then dropdb, createdb and pg_restore, then the guide's own
// statement (read from the guide) that moves the ID counters on. The
// restored database still holds the result accepted before the dump, and
// a user ID issued after the dump is never issued again: without the
// guide's statement it would be, to another volunteer.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "server_harness.h"
#include "support/pg_cluster.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/tvx_server.h"

namespace tvxtest {
namespace {

// The statement the guide gives for after a restore: the text in quotes
// after `psql tvx -c` (continued over the lines of its block).
std::string GuideCounterStatement() {
  std::ifstream guide(TVX_SOURCE_DIR "/docs/operator.md");
  const std::string text((std::istreambuf_iterator<char>(guide)), std::istreambuf_iterator<char>());
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("psql tvx -c \\\\\\n +\"([^\"]+)\""))) return "";
  return m[1];
}

uint64_t NewUser(uint16_t port) {
  const Response r = Post(port, AssignmentRequestBytes(11, 0, 0));
  return r.status == 200 && r.body.size() == 8 ? Get64(r.body, 0) : 0;
}

// The acknowledgment type of a result upload; 0 when there was none.
uint32_t Upload(uint16_t port, uint64_t user, const WorkUnit& unit) {
  const Response r = Post(
      port, ResultUploadBytes(300, unit.core_number, user, 1, unit.ws_ip, ReferenceResultFor(unit.data)));
  return r.status == 200 && r.body.size() == 512 ? Get32(r.body, 0) : 0;
}

TEST(PgBackupTest, GuideRestoreKeepsAcceptedResultsAndNeverReissuesAUserId) {
  TVX_NEED_POSTGRES(pg);
  const std::string url = pg->NewDatabase();
  ASSERT_FALSE(url.empty());
  const std::string name = url.substr(url.rfind('/') + 1);
  const std::string statement = GuideCounterStatement();
  ASSERT_NE(statement.find("setval('tvx_user_ids'"), std::string::npos) << statement;

  TempDir dir;
  const std::string dump = dir / "tvx.dump";
  const std::vector<std::string> to = {"-h", "127.0.0.1", "-p", std::to_string(pg->port()), "-U", pg->user()};
  auto run = [&](const std::string& program, std::vector<std::string> args) {
    std::vector<std::string> argv = {pg->Program(program)};
    argv.insert(argv.end(), to.begin(), to.end());
    argv.insert(argv.end(), args.begin(), args.end());
    ProgramOptions o;
    o.capture_err = true;
    o.null_input = true;
    const ProgramResult r = RunProgram(argv, o);
    EXPECT_EQ(r.status, 0) << program << ": " << r.out << r.err;
    return r.status == 0;
  };

  ServerProcess server;
  ASSERT_TRUE(server.Start({"--db", url})) << server.Output();
  const uint64_t before = NewUser(server.primary);
  ASSERT_NE(before, 0u);
  const Response assignment = Post(server.primary, AssignmentRequestBytes(10, before, 1));
  ASSERT_EQ(assignment.body.size(), 272u);
  const WorkUnit unit =
      ParseWorkUnit(Post(server.primary, WorkRequestBytes(before, 1, ParseAssignment(assignment.body))).body);
  ASSERT_EQ(unit.type, 200u);
  ASSERT_EQ(Upload(server.primary, before, unit), 400u);
  // The dump is taken while the server runs, as the guide has it.
  ASSERT_TRUE(run("pg_dump", {"--format=custom", "--file=" + dump, name}));
  const uint64_t after_dump = NewUser(server.primary);
  ASSERT_GT(after_dump, before);
  ASSERT_TRUE(server.Stop());

  ASSERT_TRUE(run("dropdb", {name}));
  ASSERT_TRUE(run("createdb", {"--owner", pg->user(), name}));
  ASSERT_TRUE(run("pg_restore", {"--dbname=" + name, "--no-owner", "--role=" + pg->user(), dump}));
  ASSERT_TRUE(run("psql", {"-v", "ON_ERROR_STOP=1", "-q", "-d", name, "-c", statement}));

  ASSERT_TRUE(server.Start({"--db", url})) << server.Output();
  const uint64_t fresh = NewUser(server.primary);
  EXPECT_GT(fresh, after_dump) << "a user ID issued after the dump is issued again";
  // The result accepted before the dump is still accepted: a second upload
  // of it is refused as received already.
  EXPECT_EQ(Upload(server.primary, before, unit), 434u);
  const std::string status = Get(server.admin, "/status").body;
  EXPECT_NE(status.find("\"units_issued\":1,\"results_accepted\":1"), std::string::npos) << status;
  EXPECT_TRUE(server.Stop());
}

}  // namespace
}  // namespace tvxtest
