// The start-up check of the working directory: which directories other
// users could change names in, and the refusal, with its message, before the
// client writes anything there.
#include "local/own_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "local/log.h"
#include "support/child_process.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"
#include "support/work_dir.h"

namespace {

using tvxtest::ReadBytes;
using tvxtest::TempDir;

// Serves as both user and group id. Giving a directory to it takes root, so the rows that need it
// are left out for other users.
constexpr uid_t kOtherUser = 65534;

TEST(OwnDirectory, WhoElseCanChangeNamesDecidesSafety) {
  struct Row {
    const char* what;
    unsigned bits;
    bool other_owner;  // owned by another user (needs root)
    bool other_group;  // group other than ours (needs root)
    bool safe;
  };
  const Row rows[] = {
      {"ours, 0755", 0755, false, false, true},
      {"ours, 0700", 0700, false, false, true},
      {"ours, writable by all", 0777, false, false, false},
      {"ours, writable by all but sticky", 01777, false, false, true},
      {"ours, writable by our own group", 0775, false, false, true},
      {"ours, writable by another group", 0775, false, true, false},
      {"ours, 0755 of another group", 0755, false, true, true},
      {"another user's, 0755", 0755, true, false, false},
      {"another user's, sticky and writable by all", 01777, true, false, false},
  };
  const bool root = geteuid() == 0;
  for (const Row& row : rows) {
    if ((row.other_owner || row.other_group) && !root) continue;
    SCOPED_TRACE(row.what);
    TempDir dir;
    const std::string path = dir / "d";
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    // The group is set even when it is our own, because a new directory can inherit its parent's
    // group, and the 0775 rows depend on it.
    ASSERT_EQ(chown(path.c_str(), row.other_owner ? kOtherUser : geteuid(),
                    row.other_group ? kOtherUser : getegid()),
              0);
    // The umask cuts the mode given to mkdir: under umask 022, 0777 would become 0755 and the row
    // would check the wrong case. chmod sets the exact bits.
    ASSERT_EQ(chmod(path.c_str(), row.bits), 0);
    EXPECT_EQ(DirectorySafeToWriteIn(path.c_str()), row.safe);
    EXPECT_EQ(DirectorySafeToWriteIn((path + "/").c_str()), row.safe);
  }
}

TEST(OwnDirectory, MissingPathsLinksAndFiles) {
  TempDir dir;
  EXPECT_TRUE(DirectorySafeToWriteIn((dir / "none").c_str()));  // made as ours later
  tvxtest::WriteBytes(dir / "file", "x");
  EXPECT_FALSE(DirectorySafeToWriteIn((dir / "file").c_str()));
  const std::string link = dir / "link";
  ASSERT_EQ(symlink(dir.path().c_str(), link.c_str()), 0);
  EXPECT_TRUE(DirectorySafeToWriteIn(link.c_str()));  // a link of our own
  if (geteuid() == 0) {
    // lchown changes the link itself, where chown would follow it. The directory behind it is
    // still ours, so the refusals below come from the link's owner alone.
    ASSERT_EQ(lchown(link.c_str(), kOtherUser, kOtherUser), 0);
    EXPECT_FALSE(DirectorySafeToWriteIn(link.c_str()));
    EXPECT_FALSE(DirectorySafeToWriteIn((link + "/").c_str()));  // the "/" does not follow it
  }
}

// Runs the start-up check in a child whose console goes to a file; returns
// the exit status.
int CheckInChild(const std::string& console) {
  // Empties the buffers first, so that text still pending in the parent is not written a second
  // time by the child.
  std::fflush(nullptr);
  tvxtest::ChildProcess child([&](tvxtest::ChildProcess&) {
    const int out = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // 90 is neither 0 nor 255, so a failed redirection cannot pass for either result the rows
    // expect.
    if (out < 0 || dup2(out, 1) < 0) return 90;
    g_log.stream = nullptr;
    g_log.console_echo = true;
    RefuseUnsafeWorkingDirectory();
    // Standard output to a file is fully buffered, so the text is pushed out before the child
    // ends.
    std::fflush(nullptr);
    return 0;
  });
  const int status = child.Wait();
  // A child ended by a signal gives -1, which matches no row.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Refusal(const std::string& directory) {
  return "\nThe directory " + directory +
         " can be changed by other users of this machine,\n"
         "who could make Tarvex overwrite files of yours through it.\n"
         "Please run Tarvex from a directory that only you can write to.\n\n";
}

TEST(OwnDirectory, StartUpIsRefusedInADirectoryOthersCanChange) {
  // The console file lies outside the checked directory, so it does not add to the entries counted
  // there.
  TempDir outside;
  const std::string console = outside / "console.txt";
  struct Row {
    const char* what;
    unsigned directory_bits;
    int work_bits;  // -1: no work directory
    // 0 when the check returns and the child goes on to its own return, 255 when the check ends
    // the process.
    int status;
    bool work_named;
  };
  const Row rows[] = {
      {"a directory of our own", 0755, 0750, 0, false},
      {"no work directory yet", 0700, -1, 0, false},
      {"writable by all", 0777, 0750, 255, false},
      {"a work directory writable by all", 0755, 0777, 255, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    tvxtest::WorkDir dir;
    if (row.work_bits >= 0) {
      ASSERT_EQ(mkdir("work", 0700), 0);
      ASSERT_EQ(chmod("work", static_cast<mode_t>(row.work_bits)), 0);
    }
    ASSERT_EQ(chmod(".", row.directory_bits), 0);
    EXPECT_EQ(CheckInChild(console), row.status);
    EXPECT_EQ(ReadBytes(console),
              row.status == 0 ? "" : Refusal(row.work_named ? "work/" : dir.path()));
    // Nothing was written in the directory.
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      (void)entry;
      ++entries;
    }
    // The one entry allowed is the work directory made above, whether the start was refused or
    // not.
    EXPECT_EQ(entries, row.work_bits >= 0 ? 1u : 0u);
  }
}

}  // namespace
