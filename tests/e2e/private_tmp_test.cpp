// The launcher every real tvx5 of these tests goes through: the program it
// starts sees the running test's guard directory as /tmp/tvx and its own
// working directory at its usual path, its exit status comes back
// unchanged, and the machine's /tmp/tvx is left as it was (or absent).
// Run as root, and as an unprivileged user (through a user namespace).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "support/file_bytes.h"
#include "support/private_tmp.h"
#include "support/pty.h"
#include "support/temp_dir.h"

namespace {

constexpr uid_t kNobody = 65534;

struct LauncherCase {
  const char* label;
  bool unprivileged;  // started as the user nobody
};

void PrintTo(const LauncherCase& c, std::ostream* os) { *os << c.label; }

class PrivateTmpTest : public testing::TestWithParam<LauncherCase> {};

bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

TEST_P(PrivateTmpTest, TheProgramSeesTheGuardDirectoryAsTmpTvxAndTheMachineNothing) {
  const LauncherCase& c = GetParam();
  std::vector<std::string> prefix;
  uid_t uid = geteuid();
  if (c.unprivileged) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can start the program as another user";
    if (!Exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is not installed";
    prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    uid = kNobody;
  }
  tvxtest::TempDir home;
  const std::string guard = tvxtest::GuardDirectory();
  ASSERT_EQ(chown(home.path().c_str(), uid, static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(chown(guard.c_str(), uid, static_cast<gid_t>(-1)), 0);

  // A name no client uses, so that a client running beside this test on
  // the machine's /tmp/tvx cannot have made it.
  const std::string probe = "launcher-probe-" + std::to_string(getpid());
  const bool machine_had_tvx = Exists("/tmp/tvx");
  const std::string script = "pwd; id -u; ls -A /tmp/tvx; echo private > /tmp/tvx/" + probe +
                             "; echo here > written; exit 3";
  std::vector<std::string> command = prefix;
  for (const std::string& word : tvxtest::InPrivateTmp({"/bin/sh", "-c", script})) command.push_back(word);

  tvxtest::Pty pty;
  ASSERT_TRUE(pty.StartProgram(command, home.path()));
  EXPECT_EQ(pty.Wait(), 3);
  ASSERT_TRUE(pty.ReadToEnd());
  // The guard directory was empty when the program looked.
  EXPECT_EQ(pty.output(), home.path() + "\r\n" + std::to_string(uid) + "\r\n");
  EXPECT_EQ(tvxtest::ReadBytes(guard + "/" + probe), "private\n");
  EXPECT_EQ(tvxtest::ReadBytes(home / "written"), "here\n");
  struct stat st {};
  ASSERT_EQ(stat((guard + "/" + probe).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);

  EXPECT_FALSE(Exists("/tmp/tvx/" + probe));
  EXPECT_EQ(Exists("/tmp/tvx"), machine_had_tvx);
}

INSTANTIATE_TEST_SUITE_P(AsRootAndAsAUser, PrivateTmpTest,
                         testing::Values(LauncherCase{"AsTheCaller", false}, LauncherCase{"Unprivileged", true}),
                         [](const testing::TestParamInfo<LauncherCase>& info) { return info.param.label; });

}  // namespace
