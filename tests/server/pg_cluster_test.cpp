// The tests' throwaway PostgreSQL holds what the storage tests rely on: it
// answers on loopback with every commit flushed, each database it hands out
// is fresh and empty, and a committed row survives a crash of PostgreSQL.
#include "support/pg_cluster.h"

#include <gtest/gtest.h>

#include <string>

#include "support/run_program.h"

namespace tvxtest {
namespace {

// One query through psql, its rows unaligned; the exit status in *status.
std::string Psql(const PgCluster& pg, const std::string& url, const std::string& sql,
                 int* status = nullptr) {
  ProgramOptions options;
  options.null_input = true;
  options.capture_err = true;
  const ProgramResult r =
      RunProgram({pg.Program("psql"), "-X", "-A", "-t", "-q", "-v", "ON_ERROR_STOP=1", "-d", url,
                  "-c", sql},
                 options);
  if (status != nullptr) *status = r.status;
  return r.out;
}

TEST(PgClusterTest, ServesLoopbackOnlyWithEveryCommitFlushed) {
  TVX_NEED_POSTGRES(pg);
  const std::string url = pg->NewDatabase();
  ASSERT_FALSE(url.empty());
  EXPECT_EQ(url, "postgresql://tvx@127.0.0.1:" + std::to_string(pg->port()) + "/" +
                     url.substr(url.rfind('/') + 1));
  EXPECT_EQ(Psql(*pg, url,
                 "SELECT current_setting('listen_addresses') || ' ' || current_setting('fsync')"
                 " || ' ' || current_setting('synchronous_commit')"),
            "127.0.0.1 on on\n");
}

TEST(PgClusterTest, EachDatabaseStartsEmpty) {
  TVX_NEED_POSTGRES(pg);
  const std::string first = pg->NewDatabase();
  const std::string second = pg->NewDatabase();
  ASSERT_FALSE(first.empty());
  ASSERT_NE(first, second);
  int status = -1;
  Psql(*pg, first, "CREATE TABLE t(x int); INSERT INTO t VALUES (1)", &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(Psql(*pg, first, "SELECT count(*) FROM t"), "1\n");
  EXPECT_EQ(Psql(*pg, second, "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"),
            "0\n");
}

TEST(PgClusterTest, CommittedRowSurvivesACrash) {
  std::string why;
  std::unique_ptr<PgCluster> pg = PgCluster::StartNew(&why);
  if (!pg && PgCluster::PostgreSQLMissing() && !PgCluster::Required()) {
    GTEST_SKIP() << "PostgreSQL is not installed: " << why;
  }
  ASSERT_NE(pg, nullptr) << why;
  const std::string url = pg->NewDatabase();
  int status = -1;
  Psql(*pg, url, "CREATE TABLE t(x int); INSERT INTO t VALUES (42)", &status);
  ASSERT_EQ(status, 0);
  const pid_t before = pg->postmaster();
  ASSERT_TRUE(pg->Crash());
  EXPECT_EQ(pg->postmaster(), 0);
  ASSERT_TRUE(pg->Restart(&why)) << why;
  EXPECT_NE(pg->postmaster(), before);
  EXPECT_EQ(Psql(*pg, url, "SELECT x FROM t"), "42\n");
}

}  // namespace
}  // namespace tvxtest
