// The tests' throwaway PostgreSQL holds what the storage tests rely on: it
// answers on loopback with every commit flushed, each database it hands out
// is fresh and empty, a committed row survives a crash of PostgreSQL, and
// a test program killed with its whole process group leaves no cluster.
#include "support/pg_cluster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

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


bool SomethingListensOn(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return up;
}

// What a runner's time limit does: SIGKILL to the test program's whole
// process group, so that no destructor runs and every child in the group
// dies with it. The cluster must still be stopped.
TEST(PgClusterTest, AProgramKilledWithItsProcessGroupLeavesNoCluster) {
  if (PgCluster::PostgreSQLMissing() && !PgCluster::Required()) {
    GTEST_SKIP() << "PostgreSQL is not installed";
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setpgid(0, 0);
    close(fds[0]);
    std::string why;
    std::unique_ptr<PgCluster> pg = PgCluster::StartNew(&why);
    const uint16_t port = pg ? pg->port() : 0;
    if (write(fds[1], &port, sizeof port) != sizeof port) _exit(1);
    for (;;) pause();
  }
  close(fds[1]);
  uint16_t port = 0;
  const bool told = read(fds[0], &port, sizeof port) == sizeof port;
  close(fds[0]);
  kill(-child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(told);
  ASSERT_NE(port, 0) << "the cluster did not start";
  // The guard stops it within moments; the bound only keeps a broken
  // guard from hanging the test.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (SomethingListensOn(port) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(SomethingListensOn(port)) << "the cluster on port " << port << " outlived its test";
}

}  // namespace
}  // namespace tvxtest
