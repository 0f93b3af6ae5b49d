// The machine-ID guard against a second local user who got to the shared
// guard directory first: made it their own, made it a link, left it writable
// by all without the sticky bit, or put a guard file of theirs in it. The
// client neither ends nor writes where they chose: it keeps its guard in a
// directory of its own user's beside the shared one and says so. Handing
// files to another user needs root; without it these tests are skipped.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "lib/v3.h"
#include "local/guard.h"
#include "local/log.h"
#include "local/options.h"
#include "local/settings.h"
#include "support/child_process.h"
#include "support/file_bytes.h"
#include "support/log_stamps.h"
#include "support/work_dir.h"

namespace {

using tvxtest::ChildProcess;
using tvxtest::ReadBytes;
using tvxtest::WithoutStamps;
using tvxtest::WriteBytes;

constexpr uid_t kOtherUser = 65534;

struct PathState {
  bool exists = false;
  bool link = false;
  bool directory = false;
  unsigned bits = 0;
  uid_t owner = 0;
};

PathState StateOf(const std::string& path) {
  PathState state;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return state;
  state.exists = true;
  state.link = S_ISLNK(st.st_mode);
  state.directory = S_ISDIR(st.st_mode);
  state.bits = st.st_mode & 07777;
  state.owner = st.st_uid;
  return state;
}

// Makes a directory of the other user's with exactly these bits.
void OtherUsersDirectory(const std::string& path, unsigned bits) {
  std::filesystem::create_directories(path);
  ASSERT_EQ(chown(path.c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(chmod(path.c_str(), bits), 0);
}

void OtherUsersFile(const std::string& path, const std::string& text) {
  WriteBytes(path, text);
  ASSERT_EQ(chown(path.c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
}

class GuardUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "handing files to a second user needs root";
    g_options.Reset();
    g_settings = SettingsValues{};
    g_settings.machine_id = 3;
    base_ = dir_ / "shared";
    std::filesystem::create_directory(base_);
    shared_ = base_ + "/tvx/";
    private_ = base_ + "/tvx-" + std::to_string(geteuid()) + "/";
  }

  // Takes the guard in a child process (a conflict ends it), with the log
  // in a file of its own; returns the child's wait status.
  int TakeInChild() {
    std::fflush(nullptr);
    ChildProcess client([this](ChildProcess&) {
      g_guard.Reset();
      std::snprintf(g_guard.directory, sizeof g_guard.directory, "%s", shared_.c_str());
      g_log.console_echo = false;
      g_log.stream = std::fopen((dir_ / "log.txt").c_str(), "w");
      if (g_log.stream == nullptr) return 90;
      GuardMachineId(kGuardTake);
      std::fclose(g_log.stream);
      return 0;
    });
    return client.Wait();
  }
  std::string Log() const { return WithoutStamps(ReadBytes(dir_ / "log.txt")); }
  std::string OwnRecord(pid_t pid) const { return std::to_string(pid) + "\n" + dir_.path() + "\n"; }
  std::string FallbackLine() const {
    return "[T] + The machine-ID guard directory " + shared_ + " is not safe to use; using " + private_ +
           " instead.\n";
  }

  tvxtest::WorkDir dir_;
  std::string base_;
  std::string shared_;
  std::string private_;
};

// A process that lives until the test ends: what the other user's guard
// file names.
struct LiveProcess {
  ChildProcess child{[](ChildProcess& self) {
    self.Receive();
    return 0;
  }};
  ~LiveProcess() {
    child.Send('x');
    child.Wait();
  }
};

TEST_F(GuardUsers, AnUnsafeSharedDirectoryLeadsToTheUsersOwnWithAMessage) {
  LiveProcess other_client;
  const std::string live = std::to_string(other_client.child.pid()) + "\n/home/other\n";
  struct Row {
    const char* what;
    std::function<void()> plant;
    std::string left_alone;  // a file of the other user's that must keep `live`
  };
  const std::string theirs = base_ + "/theirs/";
  const Row rows[] = {
      {"the other user's own directory, with a guard file naming a live process",
       [&] {
         OtherUsersDirectory(shared_, 0755);
         OtherUsersFile(shared_ + "f3", live);
       },
       shared_ + "f3"},
      {"the other user's directory as made before, 0750",
       [&] { OtherUsersDirectory(shared_, 0750); }, ""},
      {"a link to a directory of the other user's",
       [&] {
         OtherUsersDirectory(theirs, 0777);
         OtherUsersFile(theirs + "f3", live);
         ASSERT_EQ(symlink(theirs.c_str(), (base_ + "/tvx").c_str()), 0);
       },
       theirs + "f3"},
      {"our own directory, writable by all without the sticky bit",
       [&] {
         std::filesystem::create_directory(shared_);
         ASSERT_EQ(chmod(shared_.c_str(), 0777), 0);
       },
       ""},
      {"a sticky shared directory holding the other user's guard file",
       [&] {
         std::filesystem::create_directory(shared_);
         ASSERT_EQ(chmod(shared_.c_str(), 01777), 0);
         OtherUsersFile(shared_ + "f3", live);
       },
       shared_ + "f3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove_all(base_);
    std::filesystem::create_directory(base_);
    row.plant();
    if (HasFatalFailure()) return;

    const int status = TakeInChild();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << Log();
    EXPECT_EQ(Log(), FallbackLine());
    const PathState own = StateOf(private_);
    EXPECT_TRUE(own.directory && !own.link);
    EXPECT_EQ(own.bits, 0700u);
    EXPECT_EQ(own.owner, geteuid());
    // The child wrote its record there, as a plain file anyone may read.
    const std::string file = private_ + "f3";
    EXPECT_EQ(StateOf(file).bits, 0644u);
    EXPECT_EQ(ReadBytes(file).substr(ReadBytes(file).find('\n')), "\n" + dir_.path() + "\n");
    if (!row.left_alone.empty()) {
      EXPECT_EQ(ReadBytes(row.left_alone), live);
      EXPECT_EQ(StateOf(row.left_alone).owner, kOtherUser);
    }
  }
}

TEST_F(GuardUsers, AMissingSharedDirectoryIsMadeForEveryUser) {
  const mode_t old_mask = umask(022);
  const int status = TakeInChild();
  umask(old_mask);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const PathState shared = StateOf(shared_);
  EXPECT_TRUE(shared.directory);
  EXPECT_EQ(shared.bits, 01777u);
  EXPECT_EQ(StateOf(shared_ + "f3").bits, 0644u);
  EXPECT_FALSE(std::filesystem::exists(private_));
  EXPECT_EQ(Log(), "");
}

// Neither directory can be used: the client runs, unguarded, and says so.
TEST_F(GuardUsers, WithNoSafeDirectoryTheClientRunsAndSaysItIsUnguarded) {
  const std::string theirs = base_ + "/theirs/";
  OtherUsersDirectory(theirs, 0777);
  OtherUsersDirectory(shared_, 0755);
  ASSERT_EQ(symlink(theirs.c_str(), (base_ + "/tvx-" + std::to_string(geteuid())).c_str()), 0);
  const int status = TakeInChild();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Log(), FallbackLine() +
                       "[T] + No safe machine-ID guard directory could be used; running without the "
                       "machine-ID guard.\n");
  EXPECT_TRUE(std::filesystem::is_empty(theirs));
  EXPECT_TRUE(std::filesystem::is_empty(shared_));
}

}  // namespace
