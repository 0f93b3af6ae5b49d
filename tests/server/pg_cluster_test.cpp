// The tests' throwaway PostgreSQL holds what the storage tests rely on: it
// answers on loopback with every commit flushed, each database it hands out
// is fresh and empty, and a committed row survives a crash of PostgreSQL.
#include "support/pg_cluster.h"

#include <gtest/gtest.h>

#include <string>

namespace tvxtest {
namespace {

TEST(PgClusterTest, ServesLoopbackOnlyWithEveryCommitFlushed) {
  TVX_NEED_POSTGRES(pg);
  const std::string url = pg->NewDatabase();
  ASSERT_FALSE(url.empty());
  EXPECT_EQ(url, "postgresql://tvx@127.0.0.1:" + std::to_string(pg->port()) + "/" +
                     url.substr(url.rfind('/') + 1));
  EXPECT_EQ(pg->Psql(url,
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
  pg->Psql(first, "CREATE TABLE t(x int); INSERT INTO t VALUES (1)", &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(pg->Psql(first, "SELECT count(*) FROM t"), "1\n");
  EXPECT_EQ(pg->Psql(second, "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"),
            "0\n");
}

TEST(PgClusterTest, CommittedRowSurvivesACrash) {
  TVX_NEED_OWN_POSTGRES(pg);
  std::string why;
  const std::string url = pg->NewDatabase();
  int status = -1;
  pg->Psql(url, "CREATE TABLE t(x int); INSERT INTO t VALUES (42)", &status);
  ASSERT_EQ(status, 0);
  const pid_t before = pg->postmaster();
  ASSERT_TRUE(pg->Crash());
  EXPECT_EQ(pg->postmaster(), 0);
  ASSERT_TRUE(pg->Restart(&why)) << why;
  EXPECT_NE(pg->postmaster(), before);
  EXPECT_EQ(pg->Psql(url, "SELECT x FROM t"), "42\n");
}

}  // namespace
}  // namespace tvxtest
