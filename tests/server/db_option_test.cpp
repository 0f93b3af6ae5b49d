// --db: which URLs select PostgreSQL, a password that never shows in a
// message, the refusals of a URL that cannot be used, and a server on a
// database alone (no state directory) whose /health follows the database.
#include "server/db_url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "server_fixture.h"
#include "support/pg_cluster.h"
#include "support/refusing_port.h"

namespace tvxtest {
namespace {

TEST(DbUrlTest, PasswordsAreMaskedWhereverTheUrlHoldsThem) {
  struct Row {
    const char* url;
    const char* masked;
  } rows[] = {
      {"postgresql://tvx:s3cret@db.example:5432/tvx", "postgresql://tvx:***@db.example:5432/tvx"},
      {"postgres://tvx@127.0.0.1/tvx", "postgres://tvx@127.0.0.1/tvx"},
      {"postgresql://u:p%40ss@h", "postgresql://u:***@h"},
      {"postgresql://u:@h/db", "postgresql://u:***@h/db"},
      {"postgresql://tvx:a@127.0.0.1/tvx?sslmode=require&password=b",
       "postgresql://tvx:***@127.0.0.1/tvx?sslmode=require&password=***"},
      {"postgresql:///tvx?host=/run/postgresql&PASSWORD=x&user=tvx",
       "postgresql:///tvx?host=/run/postgresql&PASSWORD=***&user=tvx"},
      {"postgresql://h/db?passwords=kept", "postgresql://h/db?passwords=kept"},
      {"mysql://root:hunter2@h/db", "mysql://root:***@h/db"},
      {"no scheme at all", "no scheme at all"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(tvxserver::MaskedDbUrl(row.url), row.masked) << row.url;
  }
}

TEST(DbUrlTest, BothSpellingsOfTheSchemeSelectPostgres) {
  struct Row {
    const char* url;
    bool postgres;
  } rows[] = {
      {"postgresql://h/db", true}, {"postgres://h/db", true},  {"PostgreSQL://h/db", true},
      {"postgresq://h/db", false}, {"sqlite:///db", false},    {"postgresql:/h", false},
      {"", false},                 {"/var/lib/tvx", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(tvxserver::IsPostgresUrl(row.url), row.postgres) << row.url;
  }
}

TEST_F(ServerTest, AnUnusableDatabaseStopsTheStartWithoutShowingItsPassword) {
  RefusingPort refusing;
  const std::string port = std::to_string(refusing.port());
  const std::string config = dir_ / "server.conf";
  std::ofstream(config) << "db = mysql://root:hunter2@127.0.0.1/db\n";
  struct Row {
    std::vector<std::string> args;
    std::string message;
  } rows[] = {
      {{"--db", "mysql://root:hunter2@127.0.0.1/db"},
       "tvx-server: --db mysql://root:***@127.0.0.1/db: unknown database URL (it starts"
       " postgresql:// or postgres://)"},
      {{"--config", config},
       "tvx-server: --db mysql://root:***@127.0.0.1/db: unknown database URL"},
      {{"--db", "postgresql://tvx:hunter2@127.0.0.1:" + port + "/tvx"},
       "tvx-server: cannot connect to postgresql://tvx:***@127.0.0.1:" + port + "/tvx: "},
      {{"--db", "postgresql://tvx@127.0.0.1:" + port + "/tvx?password=hunter2"},
       "tvx-server: cannot connect to postgresql://tvx@127.0.0.1:" + port + "/tvx?password=***: "},
      {{"--threads", "2"}, "tvx-server: --state is required (or --db)"},
  };
  for (const Row& row : rows) {
    EXPECT_FALSE(server_.Start(row.args));
    EXPECT_EQ(server_.refusal_status(), 1);
    const std::string output = server_.Output();
    EXPECT_NE(output.find(row.message), std::string::npos) << output;
    EXPECT_EQ(output.find("hunter2"), std::string::npos) << output;
  }
}

TEST_F(ServerTest, OnADatabaseAloneHealthFollowsTheDatabase) {
  TVX_NEED_OWN_POSTGRES(pg);
  const std::string url = pg->NewDatabase();
  // No state directory at all: everything is in the database.
  ASSERT_TRUE(server_.Start({"--db", url, "--threads", "2"})) << server_.Output();
  const uint64_t user = NewUserId();
  ASSERT_NE(user, 0u);
  EXPECT_EQ(pg->Psql(url, "SELECT id FROM tvx_users"),
            std::to_string(static_cast<int64_t>(user)) + "\n");
  Response healthy = Get(server_.primary, "/health");
  EXPECT_EQ(healthy.status, 200);
  EXPECT_EQ(healthy.body, "ok\n");

  ASSERT_TRUE(pg->Crash());
  Response down = Get(server_.primary, "/health");
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, "unhealthy: the database " + url + " does not answer\n");
  // A request that needs the store fails as a store failure, and the
  // server stays up.
  Response refused = Post(port(), AssignmentRequestBytes(11, 0, 0));
  EXPECT_NE(refused.status, 200);

  std::string why;
  ASSERT_TRUE(pg->Restart(&why)) << why;
  Response back = Get(server_.primary, "/health");
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(back.body, "ok\n");
  EXPECT_NE(NewUserId(), 0u);
  EXPECT_EQ(pg->Psql(url, "SELECT count(*) FROM tvx_users"), "2\n");
}

}  // namespace
}  // namespace tvxtest
