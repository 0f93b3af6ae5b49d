// Crash-safe replacement, renaming and permission bits. The replacement is
// checked against a real writer killed with SIGKILL at random moments: the
// file that survives is always one of the two versions, complete.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/v3.h"
#include "support/child_process.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace {

using tvxtest::ChildProcess;
using tvxtest::ReadBytes;
using tvxtest::TempDir;
using tvxtest::WriteBytes;

// The mask keeps the low twelve mode bits, so setuid, setgid and sticky would show up as well as
// the nine permission bits. A failed stat gives 0xFFFF, which lies above 07777 (0xFFF), so a
// missing file can never match an expected mode.
uint32_t Bits(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint32_t>(st.st_mode & 07777) : 0xFFFFu;
}

// Names are sorted because directory iteration has no defined order. Each name is followed by a
// space, so an empty directory gives an empty string and a single file f gives "f ". Comparing the
// whole listing is what exposes a leftover temporary file, whatever its name.
std::string Listing(const std::string& root) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(root)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += n + " ";
  return out;
}

TEST(FileReplace, CreatesWithExactlyTheBitsAskedFor) {
  TempDir dir;
  for (uint32_t bits : {0600u, 0644u, 0777u}) {
    // The mode goes into the name in decimal: 0600 becomes f384, 0644 becomes f420 and 0777
    // becomes f511, which is also their sorted order in the listing below.
    const std::string path = dir / ("f" + std::to_string(bits));
    EXPECT_EQ(v3FileReplace(path.c_str(), "data", 4, bits), 0);
    EXPECT_EQ(ReadBytes(path), "data");
    EXPECT_EQ(Bits(path), bits);  // not reduced by the umask
  }
  EXPECT_EQ(Listing(dir.path()), "f384 f420 f511 ");
}

TEST(FileReplace, ReplacesContentsAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir / "client.cfg";
  // The old contents are far longer than the new ones, so writing in place without cutting would
  // leave a tail of 'o' behind "short".
  WriteBytes(path, std::string(9000, 'o'));
  // 0640 differs from the 0600 passed below, so the later check proves that the bits come from the
  // argument and are not carried over from the replaced file.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  EXPECT_EQ(v3FileReplace(path.c_str(), "short", 5, 0600), 0);
  EXPECT_EQ(ReadBytes(path), "short");
  EXPECT_EQ(Bits(path), 0600u);
  // Null data is accepted when the size is zero and gives an empty file; with a nonzero size it is
  // refused, as the next test shows.
  EXPECT_EQ(v3FileReplace(path.c_str(), nullptr, 0, 0600), 0);
  EXPECT_EQ(ReadBytes(path), "");
  EXPECT_EQ(Listing(dir.path()), "client.cfg ");
}

TEST(FileReplace, RefusesBadArgumentsAndLeavesTheTargetAlone) {
  TempDir dir;
  const std::string path = dir / "f";
  WriteBytes(path, "old");
  EXPECT_EQ(v3FileReplace(path.c_str(), nullptr, 3, 0600), kV3FileNoArgument);
  // Only one character stands behind the pointer, so the size has to be refused before any data is
  // read.
  EXPECT_EQ(v3FileReplace(path.c_str(), "x", uint64_t{1} << 31, 0600), kV3FileTooLarge);
  // 010000 is the first bit above the 07777 range.
  EXPECT_EQ(v3FileReplace(path.c_str(), "x", 1, 010000), kV3FileBadMode);
  EXPECT_EQ(v3FileReplace(std::string(256, 'n').c_str(), "x", 1, 0600), kV3FileBadPath);
  EXPECT_EQ(v3FileReplace((dir / "missing/f").c_str(), "x", 1, 0600), kV3FileNotFound);
  EXPECT_EQ(ReadBytes(path), "old");
  EXPECT_EQ(Listing(dir.path()), "f ");
}

// The check says beforehand what the replacement itself would say, and
// leaves the directory exactly as it found it.
TEST(FileReplace, CheckAnswersAsTheReplacementWouldAndLeavesNothing) {
  TempDir dir;
  WriteBytes(dir / "old", "old bytes");
  ASSERT_TRUE(std::filesystem::create_directory(dir / "sub"));
  struct Case {
    std::string path;
    int result;
  };
  // The paths cover a new name, an existing file, a missing parent, an existing directory as the
  // target and an overlong path.
  const Case cases[] = {
      {dir / "new", kV3FileOk},
      {dir / "old", kV3FileOk},
      {dir / "missing/new", kV3FileNotFound},
      {dir / "sub", kV3FileFailed},
      {dir / std::string(300, 'p'), kV3FileBadPath},
  };
  // The listing is compared after each case, so even a check that passes for "new" must not leave
  // that file behind.
  for (const Case& c : cases) {
    EXPECT_EQ(v3FileReplaceCheck(c.path.c_str()), c.result) << c.path;
    EXPECT_EQ(Listing(dir.path()), "old sub ") << c.path;
    EXPECT_TRUE(std::filesystem::is_empty(dir / "sub")) << c.path;
    EXPECT_EQ(ReadBytes(dir / "old"), "old bytes") << c.path;
  }
  EXPECT_EQ(v3FileReplaceCheck(nullptr), kV3FileBadPath);
  // Where the check passes, the replacement does too; where it fails, so
  // does the replacement.
  for (const Case& c : cases) {
    // This loop creates "new" and overwrites "old", so it can only run after the check loop, which
    // expects both untouched. Only success or failure is compared, not the exact code.
    const int replaced = v3FileReplace(c.path.c_str(), "x", 1, 0600);
    EXPECT_EQ(replaced == kV3FileOk, c.result == kV3FileOk) << c.path;
  }
}

TEST(FileReplace, WriterKilledAtRandomMomentsLeavesOldOrNewComplete) {
  TempDir dir;
  const std::string path = dir / "queue.dat";
  // The versions differ in both length and letter, so a cut-off file or a mixture of the two
  // equals neither.
  const std::string versions[2] = {std::string(5000, 'a'), std::string(12000, 'b')};
  WriteBytes(path, versions[0]);
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  // The fixed seed repeats the same pauses in each run; where the writer is when the kill arrives
  // still depends on scheduling.
  std::mt19937 random(20261218);
  std::uniform_int_distribution<int> pause_us(0, 3000);
  for (int round = 0; round < 150; ++round) {
    ChildProcess writer([&](ChildProcess& self) {
      self.Send('r');
      // The loop has no end of its own. It starts at 1, so the first write of a round is the 'b'
      // version, and the two then alternate.
      for (uint32_t i = 1;; ++i) {
        const std::string& next = versions[i % 2];
        if (v3FileReplace(path.c_str(), next.data(), next.size(), 0600) != 0) return 1;
      }
    });
    ASSERT_TRUE(writer.started());
    // Waiting for the byte makes the pause count from a running writer instead of from process
    // start-up.
    ASSERT_EQ(writer.Receive(), 'r');
    usleep(static_cast<useconds_t>(pause_us(random)));  // the moment of the crash
    writer.Kill();
    const int status = writer.Wait();
    // A writer that returned 1 after a failed replacement would have exited normally, not by
    // signal, and the round would prove nothing about a crash.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself in round " << round;
    const std::string survived = ReadBytes(path);
    // The survivor is also the starting file of the next round, so the test stops at the first
    // damaged one.
    ASSERT_TRUE(survived == versions[0] || survived == versions[1])
        << "round " << round << ": " << survived.size() << " bytes";
    EXPECT_EQ(Bits(path), 0600u);
  }
}

TEST(FileRename, MovesAndReportsAMissingSource) {
  TempDir dir;
  WriteBytes(dir / "TVXlog.txt", "log");
  WriteBytes(dir / "TVXlog-Prev.txt", "older");
  // The destination already exists and is replaced: "older" is gone afterwards and only one name
  // remains.
  EXPECT_EQ(v3FileRename((dir / "TVXlog.txt").c_str(), (dir / "TVXlog-Prev.txt").c_str()), 0);
  EXPECT_EQ(ReadBytes(dir / "TVXlog-Prev.txt"), "log");
  EXPECT_EQ(Listing(dir.path()), "TVXlog-Prev.txt ");
  // The first rename moved the source away, so the same source is now missing.
  EXPECT_EQ(v3FileRename((dir / "TVXlog.txt").c_str(), (dir / "x").c_str()), kV3FileNotFound);
  EXPECT_EQ(v3FileRename(std::string(256, 'n').c_str(), (dir / "x").c_str()), kV3FileBadPath);
}

TEST(FileSetMode, SetsExactBits) {
  TempDir dir;
  const std::string path = dir / "f";
  WriteBytes(path, "x");
  EXPECT_EQ(v3FileSetMode(path.c_str(), 0600), 0);
  EXPECT_EQ(Bits(path), 0600u);
  EXPECT_EQ(v3FileSetMode((dir / "none").c_str(), 0600), kV3FileNotFound);
  EXPECT_EQ(v3FileSetMode(path.c_str(), 010000), kV3FileBadMode);
}

}  // namespace
