// The file operations for names other users may have planted: opening a
// file or a stream without following a link, deleting only what is ours
// alone, the guard's whole-file access against another user's file, and
// judging a path by what it is itself.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "lib/v3.h"
#include "support/file_bytes.h"
#include "support/planted_name.h"
#include "support/temp_dir.h"

namespace {

using tvxtest::kVictimText;
using tvxtest::Plant;
using tvxtest::PlantedName;
using tvxtest::ReadBytes;
using tvxtest::TempDir;
using tvxtest::WriteBytes;

// Uses lstat, so a link gives its own bits and not those of its target. The failure value 0xFFFF
// lies above the mask 07777 and cannot be mistaken for real bits.
uint32_t Bits(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? static_cast<uint32_t>(st.st_mode & 07777) : 0xFFFFu;
}

TEST(FileLinks, OpeningWithoutFollowingRefusesWhatIsNotOursAlone) {
  // Covers creating with a cut, plain writing to an existing file, and reading with append. The
  // first matters most: a cut made before the file is judged would already have emptied the
  // victim.
  const uint32_t modes[] = {V3_FILE_WRITE | V3_FILE_CREATE | V3_FILE_TRUNCATE, V3_FILE_WRITE,
                            V3_FILE_READ | V3_FILE_APPEND};
  for (const Plant plant : tvxtest::kPlants) {
    // Kinds of plant that cannot be set up in the current environment are passed over instead of
    // failing the test.
    if (!tvxtest::CanPlant(plant)) continue;
    for (const uint32_t mode : modes) {
      SCOPED_TRACE(std::string(tvxtest::PlantName(plant)) + ", mode " + std::to_string(mode));
      // A new directory for each pair of plant and mode, so that nothing planted or changed in one
      // round is there in the next.
      TempDir dir;
      const std::string name = dir / "Core_78.tvx";
      const PlantedName planted(plant, name, dir / "victim");
      ASSERT_TRUE(planted.ok());
      v3File file{};
      EXPECT_EQ(v3FileOpenNoFollow(&file, name.c_str(), mode, V3_LOCK_EXCLUSIVE), kV3FileFailed);
      // The refused open leaves the record closed, so there is no handle to close here.
      EXPECT_EQ(file.open, 0u);
      EXPECT_EQ(planted.Data(), kVictimText);
    }
  }
  // A FIFO neither holds the open up nor is opened.
  TempDir dir;
  const std::string fifo = dir / "fifo";
  // By POSIX rules a plain blocking open of one end of a FIFO waits for the other end. Nobody
  // opens the other end here, so such an open would hang the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  v3File file{};
  EXPECT_EQ(v3FileOpenNoFollow(&file, fifo.c_str(), V3_FILE_WRITE, V3_LOCK_NONE), kV3FileFailed);
  EXPECT_EQ(v3FileOpenNoFollow(&file, fifo.c_str(), V3_FILE_READ, V3_LOCK_NONE), kV3FileFailed);
}

TEST(FileLinks, OpeningWithoutFollowingWorksOnOurOwnFile) {
  TempDir dir;
  const std::string name = dir / "f";
  v3File file{};
  ASSERT_EQ(v3FileOpenNoFollow(&file, name.c_str(), V3_FILE_WRITE | V3_FILE_CREATE | V3_FILE_TRUNCATE,
                               V3_LOCK_NONE),
            kV3FileOk);
  uint64_t count = 0;
  EXPECT_EQ(v3FileWrite(&file, &count, "abc", 3), kV3FileOk);
  // The record is used again for the second open, so it must be closed first.
  EXPECT_EQ(v3FileClose(&file), kV3FileOk);
  EXPECT_EQ(ReadBytes(name), "abc");
  // Opened again with a cut: the old bytes go.
  ASSERT_EQ(v3FileOpenNoFollow(&file, name.c_str(), V3_FILE_WRITE | V3_FILE_CREATE | V3_FILE_TRUNCATE,
                               V3_LOCK_EXCLUSIVE),
            kV3FileOk);
  EXPECT_EQ(file.lock, V3_LOCK_EXCLUSIVE);
  EXPECT_EQ(v3FileClose(&file), kV3FileOk);
  // The cut happens at the open itself: nothing was written this time, yet "abc" is gone.
  EXPECT_EQ(ReadBytes(name), "");
  // Without V3_FILE_CREATE a missing name is reported as not found, which is a different status
  // from the refusal of a planted one.
  EXPECT_EQ(v3FileOpenNoFollow(&file, (dir / "none").c_str(), V3_FILE_READ, V3_LOCK_NONE), kV3FileNotFound);
}

TEST(FileLinks, StreamsWithoutFollowing) {
  for (const Plant plant : tvxtest::kPlants) {
    if (!tvxtest::CanPlant(plant)) continue;
    // Two modes that cut and two that append, with and without the "t", "b" and "+" marks. Each
    // must leave the victim's text as it was.
    for (const char* mode : {"wt+", "at+", "wb", "a"}) {
      SCOPED_TRACE(std::string(tvxtest::PlantName(plant)) + ", " + mode);
      TempDir dir;
      const std::string name = dir / "TVXlog.txt";
      const PlantedName planted(plant, name, dir / "victim");
      ASSERT_TRUE(planted.ok());
      EXPECT_EQ(v3FileStreamNoFollow(name.c_str(), mode), nullptr);
      EXPECT_EQ(planted.Data(), kVictimText);
    }
  }
  TempDir dir;
  const std::string name = dir / "log";
  // One write to the same file; after is the whole content expected once the stream is closed.
  struct Step {
    const char* mode;
    const char* text;
    std::string after;
  };
  // The steps build on each other, so their order matters: "one" is kept when "two" is appended,
  // then "wt+" cuts both away and "wb" cuts "three".
  const Step steps[] = {{"at+", "one\n", "one\n"}, {"a", "two\n", "one\ntwo\n"}, {"wt+", "three\n", "three\n"},
                        {"wb", "4", "4"}};
  for (const Step& step : steps) {
    std::FILE* stream = v3FileStreamNoFollow(name.c_str(), step.mode);
    ASSERT_NE(stream, nullptr) << step.mode;
    EXPECT_EQ(std::fputs(step.text, stream), 1) << step.mode;
    // The text may sit in the stream's buffer until the close, so the file is read back after it.
    EXPECT_EQ(std::fclose(stream), 0);
    EXPECT_EQ(ReadBytes(name), step.after) << step.mode;
  }
  // The file exists and is our own, so the mode is the reason for each refusal. Plain reading is
  // among the modes this call does not take.
  for (const char* bad : {"r", "x", "w?", ""}) EXPECT_EQ(v3FileStreamNoFollow(name.c_str(), bad), nullptr) << bad;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(v3FileStreamNoFollow(fifo.c_str(), "a"), nullptr);
}

TEST(FileLinks, DeletingOwnWipesOnlyWhatIsOursAlone) {
  for (const Plant plant : tvxtest::kPlants) {
    if (!tvxtest::CanPlant(plant)) continue;
    SCOPED_TRACE(tvxtest::PlantName(plant));
    TempDir dir;
    const std::string name = dir / "TVXlog-Prev.txt";
    const PlantedName planted(plant, name, dir / "victim");
    ASSERT_TRUE(planted.ok());
    // A planted name is no error here: the name itself is removed and the call succeeds, but the
    // zeros meant for our own file must not reach the victim.
    EXPECT_EQ(v3FileDeleteOwn(name.c_str()), kV3FileOk);
    // symlink_status looks at the name itself. A plain exists() follows links and would report a
    // link to a missing target as gone.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(name)));
    EXPECT_EQ(planted.Data(), kVictimText);
  }
  // Our own file is overwritten with zeros before it goes, as by
  // v3FileDelete: a descriptor kept on it sees the zeros.
  TempDir dir;
  const std::string name = dir / "own";
  WriteBytes(name, std::string(5000, 'x'));
  // Opened before the delete, because an open descriptor keeps the file's data reachable after its
  // name is gone. Nothing is read yet, so the stream holds no old bytes and the later fread sees
  // what the delete left.
  std::FILE* kept = std::fopen(name.c_str(), "rb");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(v3FileDeleteOwn(name.c_str()), kV3FileOk);
  EXPECT_FALSE(std::filesystem::exists(name));
  // Filled with 'y' so that bytes fread did not deliver cannot pass for zeros. The full count of
  // 5000 also shows that the file was overwritten at its old length, not cut short.
  std::string seen(5000, 'y');
  EXPECT_EQ(std::fread(seen.data(), 1, seen.size(), kept), 5000u);
  std::fclose(kept);
  EXPECT_EQ(seen, std::string(5000, '\0'));
  EXPECT_EQ(v3FileDeleteOwn(name.c_str()), kV3FileOk);  // missing: no error
}

TEST(FileLinks, GuardFileAccessLeavesAnotherUsersFileAlone) {
  TempDir dir;
  const std::string name = dir / "f3";
  // Under this mask an ordinary creation with 0644 would end up as 0600, so the check below can
  // tell whether the bits were set exactly. The mask belongs to the whole process and is put back
  // right after the write.
  const mode_t old_mask = umask(077);
  ASSERT_EQ(v3FileWriteNoFollow(name.c_str(), "1\n", 2, 0644), kV3FileOk);
  umask(old_mask);
  EXPECT_EQ(Bits(name), 0644u);  // exactly, whatever the umask
  if (geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
  ASSERT_EQ(chown(name.c_str(), tvxtest::kOtherUser, tvxtest::kOtherUser), 0);
  // Everyone may read and write the file now, so the refusals below can come only from its owner
  // and not from missing permission.
  ASSERT_EQ(chmod(name.c_str(), 0666), 0);
  char buffer[16];
  uint64_t count = 0;
  // Reading, writing and deleting all give the same status. The refused write must not apply its
  // 0644 either, which is why the bits are checked along with the content.
  EXPECT_EQ(v3FileReadNoFollow(name.c_str(), buffer, sizeof buffer, &count), kV3FileNotOurs);
  EXPECT_EQ(v3FileWriteNoFollow(name.c_str(), "2\n", 2, 0644), kV3FileNotOurs);
  EXPECT_EQ(v3FileDeleteNoFollow(name.c_str()), kV3FileNotOurs);
  EXPECT_EQ(ReadBytes(name), "1\n");
  EXPECT_EQ(Bits(name), 0666u);
}

TEST(FileLinks, PathInfoDescribesThePathItself) {
  TempDir dir;
  const std::string file = dir / "file";
  const std::string sub = dir / "sub";
  const std::string link = dir / "link";
  WriteBytes(file, "x");
  // Set with chmod because the mode of a newly made file or directory is cut by the umask, while
  // chmod applies the bits as given.
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  ASSERT_EQ(chmod(sub.c_str(), 01777), 0);
  ASSERT_EQ(symlink(sub.c_str(), link.c_str()), 0);
  struct Row {
    std::string path;
    uint32_t kind;
    uint32_t bits;
  };
  // A trailing slash normally makes the system follow a link to its directory. The last row still
  // expects the link, so the slash must not change which object is described. On Linux a link's
  // own bits read as 0777.
  const Row rows[] = {{file, V3_PATH_FILE, 0640}, {sub, V3_PATH_DIR, 01777}, {sub + "/", V3_PATH_DIR, 01777},
                      {link, V3_PATH_LINK, 0777}, {link + "/", V3_PATH_LINK, 0777}};
  for (const Row& row : rows) {
    v3PathInfo info{};
    ASSERT_EQ(v3PathLinkInfo(&info, row.path.c_str()), kV3FileOk) << row.path;
    EXPECT_EQ(info.kind, row.kind) << row.path;
    EXPECT_EQ(info.bits, row.bits) << row.path;
    EXPECT_EQ(info.owner, static_cast<uint64_t>(geteuid())) << row.path;
    EXPECT_EQ(info.group, static_cast<uint64_t>(getegid())) << row.path;
  }
  v3PathInfo info{};
  EXPECT_EQ(v3PathLinkInfo(&info, (dir / "none").c_str()), kV3FileNotFound);
  // A name of 300 characters is refused as a bad path, not reported as missing.
  EXPECT_EQ(v3PathLinkInfo(&info, std::string(300, 'p').c_str()), kV3FileBadPath);
  EXPECT_EQ(v3ProcessUser(), static_cast<uint64_t>(geteuid()));
  EXPECT_EQ(v3ProcessGroup(), static_cast<uint64_t>(getegid()));
}

TEST(FileLinks, DirectoryBitsAreSetExactlyAndNeverThroughALink) {
  TempDir dir;
  const std::string sub = dir / "sub";
  const std::string link = dir / "link";
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  ASSERT_EQ(symlink(sub.c_str(), link.c_str()), 0);
  // The directory starts at 0700 and must end at exactly 01777, sticky bit included, whatever the
  // umask. A trailing slash is accepted on a real directory.
  EXPECT_EQ(v3DirSetMode((sub + "/").c_str(), 01777), kV3FileOk);
  EXPECT_EQ(Bits(sub), 01777u);
  EXPECT_EQ(v3DirSetMode(link.c_str(), 0700), kV3FileFailed);
  // With the slash the system would by itself resolve the link to sub, so this form needs its own
  // refusal.
  EXPECT_EQ(v3DirSetMode((link + "/").c_str(), 0700), kV3FileFailed);
  // Had either call gone through the link, sub would now be at 0700.
  EXPECT_EQ(Bits(sub), 01777u);
  EXPECT_EQ(v3DirSetMode((dir / "none").c_str(), 0700), kV3FileNotFound);
}

}  // namespace
