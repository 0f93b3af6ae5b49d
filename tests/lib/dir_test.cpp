// Directories: testing, opening and closing, creation with missing parents
// up to a "|" mark, and the working directory.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/v3.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace {

using tvxtest::TempDir;

// Every directory below root, relative to it, in sorted order.
std::string Tree(const std::string& root) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    // A directory gets a trailing "/", a file none, and a space follows each entry. Directories a,
    // a/b and a/b/c give "a/ a/b/ a/b/c/ ", and an empty root gives "".
    names.push_back(std::filesystem::relative(e.path(), root).string() +
                    (e.is_directory() ? "/" : ""));
  }
  // The iterator visits entries in no specified order, so the expected strings hold only after
  // sorting.
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += n + " ";
  return out;
}

// Uses a fresh zeroed record for each call, so no record state carries over from one creation to
// the next and the status depends on the path.
int Create(const std::string& path) {
  v3Dir dir{};
  return v3DirOpen(&dir, path.c_str(), V3_DIR_CREATE);
}

TEST(DirCreate, MarkedPathCreatesTheLevelsAfterTheMark) {
  TempDir tmp;
  ASSERT_EQ(mkdir((tmp / "a").c_str(), 0700), 0);
  EXPECT_EQ(Create(tmp.path() + "/a/|b/c/"), 0);
  EXPECT_EQ(Tree(tmp.path()), "a/ a/b/ a/b/c/ ");
}

TEST(DirCreate, MarkedPathFailsWhenTheLevelBeforeTheMarkIsMissing) {
  TempDir tmp;
  // Same path as in the test above, but without a. The level before the mark is required, not
  // created, so neither a nor b may appear.
  EXPECT_EQ(Create(tmp.path() + "/a/|b/c/"), kV3DirCreateFailed);
  EXPECT_EQ(Tree(tmp.path()), "");
}

TEST(DirCreate, UnmarkedPathCreatesEveryMissingParent) {
  TempDir tmp;
  EXPECT_EQ(Create(tmp.path() + "/x/y/z"), 0);
  EXPECT_EQ(Tree(tmp.path()), "x/ x/y/ x/y/z/ ");
  struct stat st;
  ASSERT_EQ(stat((tmp / "x/y/z").c_str(), &st), 0);
  // umask can be read only by setting it, so it is set to 0 and put back at once. The expected
  // bits are 0750 with the mask taken out: a mask of 022 leaves 0750, one of 077 leaves 0700.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 07777, 0750u & ~mask);
}

TEST(DirCreate, ExistingDirectoryFailsAndAFileInTheWayFails) {
  TempDir tmp;
  ASSERT_EQ(mkdir((tmp / "d").c_str(), 0700), 0);
  // Creating is not idempotent: a last level that is already there is an error, with or without a
  // trailing slash.
  EXPECT_EQ(Create(tmp / "d"), kV3DirCreateFailed);
  EXPECT_EQ(Create(tmp / "d/"), kV3DirCreateFailed);
  tvxtest::WriteBytes(tmp / "file", "x");
  EXPECT_EQ(Create(tmp / "file/sub"), kV3DirCreateFailed);
  EXPECT_EQ(Tree(tmp.path()), "d/ file ");
}

TEST(DirOpen, ExistsOpenAndCloseFollowTheRecordState) {
  TempDir tmp;
  v3Dir dir{};
  EXPECT_EQ(v3DirOpen(&dir, tmp.path().c_str(), V3_DIR_EXISTS), 0);
  // The existence test leaves the record closed, so the same record serves the calls that follow
  // without a v3DirClose.
  EXPECT_EQ(dir.open, 0u);
  EXPECT_EQ(v3DirOpen(&dir, (tmp / "none").c_str(), V3_DIR_EXISTS), kV3FileNotFound);
  EXPECT_EQ(v3DirOpen(&dir, (tmp / "none").c_str(), V3_DIR_OPEN), kV3FileNotFound);

  EXPECT_EQ(v3DirOpen(&dir, tmp.path().c_str(), V3_DIR_OPEN), 0);
  EXPECT_EQ(dir.open, 1u);
  EXPECT_EQ(dir.entry_count, 0u);
  // One open pairs with one close: a second open is refused while the record is open, and a second
  // close once it is shut.
  EXPECT_EQ(v3DirOpen(&dir, tmp.path().c_str(), V3_DIR_OPEN), kV3DirBadState);
  EXPECT_EQ(v3DirClose(&dir), 0);
  EXPECT_EQ(v3DirClose(&dir), kV3DirBadState);
  EXPECT_EQ(v3DirClose(nullptr), kV3FileNoRecord);
}

TEST(DirOpen, RefusesBadModesRecordsAndPaths) {
  TempDir tmp;
  // The directory exists and the record is new each round, so the mode is the one thing left to
  // refuse.
  for (uint32_t mode : {0u, 3u, 5u, 6u, 7u, 8u}) {
    v3Dir dir{};
    EXPECT_EQ(v3DirOpen(&dir, tmp.path().c_str(), mode), kV3DirBadMode) << mode;
  }
  EXPECT_EQ(v3DirOpen(nullptr, tmp.path().c_str(), V3_DIR_EXISTS), kV3FileNoRecord);
  v3Dir dir{};
  // A name of 256 characters gives the path error, not kV3DirCreateFailed, which tells it from a
  // creation that was tried and failed.
  EXPECT_EQ(v3DirOpen(&dir, std::string(256, 'd').c_str(), V3_DIR_CREATE), kV3DirBadPath);
  EXPECT_EQ(Tree(tmp.path()), "");
}

TEST(CwdGet, CopiesTheWorkingDirectory) {
  char expected[kV3PathMax] = {};
  ASSERT_NE(getcwd(expected, sizeof expected), nullptr);
  // The call passes no size, so the buffer is given the full kV3PathMax characters.
  char out[kV3PathMax];
  EXPECT_EQ(v3CwdGet(out), 0);
  EXPECT_STREQ(out, expected);
  EXPECT_EQ(v3CwdGet(nullptr), kV3CwdNoDestination);
}

// Listing gives every name once, "." and ".." left out, then says it is
// at the end; a record that is not open is refused.
TEST(DirNext, ListsEveryNameOnceThenEnds) {
  TempDir tmp;
  // ".hidden" shows that a leading dot alone does not drop a name, and "a file" mixes a file with
  // a space in its name among the directories.
  const std::vector<std::string> made = {"1", "10", "2", "a file", ".hidden"};
  for (const std::string& name : made) {
    if (name == "a file") {
      tvxtest::WriteBytes(tmp / name, "x");
    } else {
      std::filesystem::create_directory(tmp / name);
    }
  }
  v3Dir dir{};
  ASSERT_EQ(v3DirOpen(&dir, tmp.path().c_str(), V3_DIR_OPEN), kV3FileOk);
  std::vector<std::string> listed;
  char name[kV3PathMax];
  int r;
  while ((r = v3DirNext(&dir, name)) == kV3FileOk) listed.push_back(name);
  EXPECT_EQ(r, kV3FileNotFound);
  // The end is lasting: asking again gives the same status, and the count checked next stays at
  // the five names returned.
  EXPECT_EQ(v3DirNext(&dir, name), kV3FileNotFound);
  EXPECT_EQ(dir.entry_count, made.size());
  EXPECT_EQ(v3DirClose(&dir), kV3FileOk);
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> expected = made;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);

  // After the close the answer changes from "at the end" to "bad state", so a caller can tell a
  // finished listing from a closed record.
  EXPECT_EQ(v3DirNext(&dir, name), kV3DirBadState);
  EXPECT_EQ(v3DirNext(nullptr, name), kV3FileNoRecord);
}

TEST(DirNext, EmptyDirectoryEndsAtOnce) {
  TempDir tmp;
  v3Dir dir{};
  ASSERT_EQ(v3DirOpen(&dir, tmp.path().c_str(), V3_DIR_OPEN), kV3FileOk);
  // The text put in beforehand shows that reaching the end writes nothing to the caller's buffer.
  char name[kV3PathMax] = "unchanged";
  EXPECT_EQ(v3DirNext(&dir, name), kV3FileNotFound);
  EXPECT_STREQ(name, "unchanged");
  EXPECT_EQ(v3DirClose(&dir), kV3FileOk);
}

}  // namespace
