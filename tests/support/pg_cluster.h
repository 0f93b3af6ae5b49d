// A real, throwaway PostgreSQL for the tests: initdb and pg_ctl (found on
// PATH, else in /usr/lib/postgresql/*/bin) make and start a cluster in a
// fresh temporary directory, listening on 127.0.0.1 only, on a port the
// system picked, with its unix socket in that directory, fsync on and trust
// authentication for its one role. PostgreSQL refuses to run as root, so a
// test running as root runs the cluster's programs as `nobody`.
//
//   TEST(Something, Works) {
//     TVX_NEED_POSTGRES(pg);
//     const std::string url = pg->NewDatabase();  // a fresh empty database
//     ...
//   }
//
// The programs are the only way in: the fixture itself links no client
// library, so every build of the tests (the 32-bit one too) can hold it.
#ifndef TVX_TESTS_SUPPORT_PG_CLUSTER_H
#define TVX_TESTS_SUPPORT_PG_CLUSTER_H

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tvxtest {

class PgCluster {
 public:
  // The cluster of this test program: started on first use, stopped (and
  // its directory removed) when the program exits. nullptr with the reason
  // in *why when it cannot start; PostgreSQLMissing() then says whether
  // that is because the programs are not installed.
  static PgCluster* Shared(std::string* why);

  // A cluster of the caller's own, for a test that stops or crashes it.
  static std::unique_ptr<PgCluster> StartNew(std::string* why);

  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // Creates a fresh empty database and returns its URL,
  // postgresql://USER@127.0.0.1:PORT/NAME; empty on failure.
  std::string NewDatabase();

  // Runs one statement (or several, ';'-separated) with psql on the
  // database at url and returns its rows unaligned, one a line, columns
  // split by '|'; *status is psql's exit status (0: it ran). For checking
  // what a store wrote with a client that is not the store's.
  std::string Psql(const std::string& url, const std::string& sql, int* status = nullptr) const;

  // Stops PostgreSQL at once, without a shutdown checkpoint (pg_ctl stop
  // -m immediate): what it has not written to its log is gone, as in a
  // crash, and the next start recovers from the log.
  bool Crash();
  // Starts it again on the same directory and port after Crash.
  bool Restart(std::string* why);

  // Freezes PostgreSQL (SIGSTOP to the postmaster and every process it
  // started): connections stay open and nothing answers, as with a
  // database server that hangs. Resume lets it go on.
  bool Pause();
  bool Resume();

  // The path of one of PostgreSQL's programs (psql, createdb, ...) of the
  // installation the cluster runs on.
  std::string Program(const std::string& name) const;

  uint16_t port() const { return port_; }
  const std::string& user() const { return user_; }
  // The postmaster's process ID, 0 while it is stopped.
  pid_t postmaster() const { return postmaster_; }

  // True when initdb and pg_ctl are nowhere to be found.
  static bool PostgreSQLMissing();
  // True when TVX_REQUIRE_POSTGRES=1 is in the environment: then a missing
  // PostgreSQL fails a test instead of skipping it.
  static bool Required();

 private:
  PgCluster() = default;
  bool Init(std::string* why);
  // Starts the process that stops the cluster should this one die.
  bool StartGuard(std::string* why);
  bool StartOn(uint16_t port, std::string* why, bool* port_taken);
  bool Stop(const char* mode);
  // argv run as the cluster's owner; its output (both streams) in *out.
  int RunAsOwner(const std::vector<std::string>& argv, std::string* out);

  std::string bin_dir_;
  std::string base_;  // the temporary directory: data/, the socket, the log
  std::string user_ = "tvx";
  uint16_t port_ = 0;
  pid_t postmaster_ = 0;
  pid_t owner_process_ = 0;  // only the process that started it stops it
  std::vector<pid_t> paused_;
  pid_t guard_ = -1;
  int guard_fd_ = -1;  // the guard's pipe: it stops the cluster when this closes
  bool as_nobody_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace tvxtest

// Declares `PgCluster* var`, the test program's cluster. Skips the test
// with a clear message when PostgreSQL is not installed here, unless
// TVX_REQUIRE_POSTGRES=1 is set (as on CI); fails it when PostgreSQL is
// installed and its cluster still does not start.
#define TVX_NEED_POSTGRES(var)                                                          \
  std::string var##_why;                                                                \
  ::tvxtest::PgCluster* var = ::tvxtest::PgCluster::Shared(&var##_why);                 \
  if (var == nullptr) {                                                                 \
    if (::tvxtest::PgCluster::PostgreSQLMissing() && !::tvxtest::PgCluster::Required()) { \
      GTEST_SKIP() << "PostgreSQL is not installed: " << var##_why;                       \
    }                                                                                     \
    FAIL() << "PostgreSQL did not start: " << var##_why;                                \
  }

// Declares `std::unique_ptr<PgCluster> var`, a cluster of the test's own
// (for a test that crashes or stops it); skips or fails as
// TVX_NEED_POSTGRES does.
#define TVX_NEED_OWN_POSTGRES(var)                                                      \
  std::string var##_why;                                                                \
  std::unique_ptr<::tvxtest::PgCluster> var = ::tvxtest::PgCluster::StartNew(&var##_why); \
  if (var == nullptr) {                                                                 \
    if (::tvxtest::PgCluster::PostgreSQLMissing() && !::tvxtest::PgCluster::Required()) { \
      GTEST_SKIP() << "PostgreSQL is not installed: " << var##_why;                       \
    }                                                                                     \
    FAIL() << "PostgreSQL did not start: " << var##_why;                                \
  }

#endif  // TVX_TESTS_SUPPORT_PG_CLUSTER_H
