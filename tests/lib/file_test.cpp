// The file layer: mode bits and their refusals, reading and writing, seeking,
// cutting and deleting with wiping, advisory locks against a real second
// process, and formatted output into a file.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "lib/v3.h"
#include "support/child_process.h"
#include "support/file_bytes.h"
#include "support/lock_holder.h"
#include "support/temp_dir.h"

namespace {

using tvxtest::LockHolder;
using tvxtest::ReadBytes;
using tvxtest::TempDir;
using tvxtest::WriteBytes;

// A file named f with the given bytes in dir; returns its path.
std::string FileWith(const TempDir& dir, const std::string& bytes) {
  const std::string path = dir / "f";
  WriteBytes(path, bytes);
  return path;
}

// The mask can only be read by setting it, so it is zeroed and put back at once. It belongs to the
// whole process: a file created by another thread between the two calls would get unmasked bits.
mode_t CurrentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

struct RefusalCase {
  uint32_t mode;
  uint32_t lock;
  int expected;
};

TEST(FileOpen, RefusesInvalidModeAndLockCombinations) {
  const RefusalCase cases[] = {
      {128, V3_LOCK_NONE, kV3FileBadMode},                           // unknown mode bit
      {V3_FILE_READ, 4, kV3FileBadMode},                             // unknown lock mode
      {V3_FILE_WRITE, V3_LOCK_SHARED, kV3FileBadMode},               // shared lock with write
      {V3_FILE_READ | V3_FILE_WRITE, 3, kV3FileBadMode},             // mode 3 counts as shared
      {V3_FILE_TRUNCATE | V3_FILE_READ, V3_LOCK_NONE, kV3FileBadMode},  // cut without write
      {0, V3_LOCK_NONE, kV3FileBadMode},                             // no access at all
      {V3_FILE_CREATE, V3_LOCK_NONE, kV3FileBadMode},
  };
  TempDir dir;
  // The file has contents so that a refusal arriving only after a truncation would be noticed at
  // the end of the test.
  const std::string path = FileWith(dir, "contents");
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " lock " << c.lock);
    // A fresh zeroed record for each case means that one refusal cannot influence the next, and
    // that open must still be 0 afterwards.
    v3File file{};
    EXPECT_EQ(v3FileOpen(&file, path.c_str(), c.mode, c.lock), c.expected);
    EXPECT_EQ(file.open, 0u);
  }
  EXPECT_EQ(ReadBytes(path), "contents");
}

TEST(FileOpen, ReportsRecordStateAndSystemFailures) {
  TempDir dir;
  const std::string path = FileWith(dir, "x");
  EXPECT_EQ(v3FileOpen(nullptr, path.c_str(), V3_FILE_READ, V3_LOCK_NONE), kV3FileNoRecord);

  v3File file{};
  ASSERT_EQ(v3FileOpen(&file, path.c_str(), V3_FILE_READ, V3_LOCK_NONE), 0);
  // An open record cannot be opened again; it has to be closed first. Closing it a second time is
  // refused with the same code.
  EXPECT_EQ(v3FileOpen(&file, path.c_str(), V3_FILE_READ, V3_LOCK_NONE), kV3FileBadState);
  EXPECT_EQ(v3FileClose(&file), 0);
  EXPECT_EQ(v3FileClose(&file), kV3FileBadState);

  v3File missing{};
  EXPECT_EQ(v3FileOpen(&missing, (dir / "none").c_str(), V3_FILE_READ, V3_LOCK_NONE),
            kV3FileNotFound);
  v3File directory{};
  // The directory exists but cannot be opened for writing, so the answer is the general failure
  // and not the not-found code.
  EXPECT_EQ(v3FileOpen(&directory, dir.path().c_str(), V3_FILE_WRITE, V3_LOCK_NONE),
            kV3FileFailed);
  EXPECT_FALSE(std::filesystem::exists(dir / "none"));
}

// Run in a child that gives up the superuser's rights, where it has them,
// so that the permission bits apply.
TEST(FileOpen, AccessDeniedIsAPlainFailure) {
  TempDir dir;
  const std::string path = FileWith(dir, "x");
  // Other users need to pass through the directory to reach the file, so that the file's own mode
  // of 0 is what denies the open.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  tvxtest::ChildProcess child([&](tvxtest::ChildProcess& self) {
    // The group has to be given up before the user, because a process that is no longer superuser
    // may not change its group freely.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 1;
    v3File file{};
    // Each result travels as a single char with its sign flipped, and the parent flips it back.
    // That works only while the negated code fits in a char.
    self.Send(static_cast<char>(-v3FileOpen(&file, path.c_str(), V3_FILE_READ, V3_LOCK_NONE)));
    self.Send(static_cast<char>(-v3FileDelete(path.c_str())));
    return 0;
  });
  // The bytes arrive in the order sent: first the result of the open, then that of the delete.
  EXPECT_EQ(-child.Receive(), kV3FileFailed);
  EXPECT_EQ(-child.Receive(), kV3FileFailed);
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(ReadBytes(path), "x");
}

TEST(FileOpen, ExistsModeOnlyTests) {
  TempDir dir;
  const std::string path = FileWith(dir, "x");
  v3File file{};
  // Success here means that the path exists. No descriptor is opened, so the record stays closed
  // and needs no v3FileClose, although its path is filled in.
  EXPECT_EQ(v3FileOpen(&file, path.c_str(), V3_FILE_EXISTS, V3_LOCK_NONE), 0);
  EXPECT_EQ(file.open, 0u);
  EXPECT_STREQ(file.path, path.c_str());
  v3File other{};
  // V3_FILE_EXISTS wins over V3_FILE_CREATE: the missing file is reported and not created.
  EXPECT_EQ(v3FileOpen(&other, (dir / "none").c_str(), V3_FILE_EXISTS | V3_FILE_CREATE,
                       V3_LOCK_NONE),
            kV3FileNotFound);
  EXPECT_FALSE(std::filesystem::exists(dir / "none"));
}

TEST(FileOpen, PathOf255CharactersIsUsedAnd256IsRefused) {
  TempDir dir;
  const std::string base = dir.path() + "/";
  // The padding counts the directory part: a base of 21 characters gets 234 'n' here and 235 on
  // the next line. The last component stays below Linux's own limit of 255 bytes for a name, so
  // only the length of the whole path is being tested.
  const std::string at_limit = base + std::string(255 - base.size(), 'n');
  const std::string over = base + std::string(256 - base.size(), 'n');
  ASSERT_EQ(at_limit.size(), 255u);

  v3File file{};
  ASSERT_EQ(v3FileOpen(&file, at_limit.c_str(), V3_FILE_WRITE | V3_FILE_CREATE, V3_LOCK_NONE), 0);
  uint64_t count = 0;
  EXPECT_EQ(v3FileWrite(&file, &count, "ok", 2), 0);
  EXPECT_EQ(v3FileClose(&file), 0);
  EXPECT_EQ(ReadBytes(at_limit), "ok");

  // The closed record is used again, which is allowed. The refusal must come before anything is
  // created on disk.
  EXPECT_EQ(v3FileOpen(&file, over.c_str(), V3_FILE_WRITE | V3_FILE_CREATE, V3_LOCK_NONE),
            kV3FileBadPath);
  EXPECT_FALSE(std::filesystem::exists(over));
}

TEST(FileOpen, CreatesWithBits0750AndDropsMarks) {
  TempDir dir;
  v3File file{};
  // The '|' characters are dropped only from the name used on disk, so "|new|file" is created as
  // "newfile".
  const std::string marked = dir.path() + "/|new|file";
  ASSERT_EQ(v3FileOpen(&file, marked.c_str(), V3_FILE_WRITE | V3_FILE_CREATE, V3_LOCK_NONE), 0);
  EXPECT_STREQ(file.path, marked.c_str());  // the record keeps the path as given
  EXPECT_EQ(v3FileClose(&file), 0);
  struct stat st;
  ASSERT_EQ(stat((dir / "newfile").c_str(), &st), 0);
  // Unlike v3FileReplace, opening with create leaves the umask in force: 022 keeps 0750, while 077
  // reduces it to 0700.
  EXPECT_EQ(st.st_mode & 07777, 0750u & ~CurrentUmask());
}

TEST(FileReadWrite, RoundTripWithCountsAndEndOfFile) {
  TempDir dir;
  const std::string path = dir / "f";
  v3File file{};
  ASSERT_EQ(v3FileOpen(&file, path.c_str(),
                       V3_FILE_READ | V3_FILE_WRITE | V3_FILE_CREATE | V3_FILE_SYNC,
                       V3_LOCK_EXCLUSIVE),
            0);
  EXPECT_EQ(file.lock, V3_LOCK_EXCLUSIVE);
  // The starting value of 99 shows that the call sets the count itself.
  uint64_t count = 99;
  EXPECT_EQ(v3FileWrite(&file, &count, "hello world", 11), 0);
  EXPECT_EQ(count, 11u);
  uint64_t length = 0;
  EXPECT_EQ(v3FileLength(&length, &file), 0);
  EXPECT_EQ(length, 11u);

  // Offset 6 is the 'w'. Sixteen bytes are asked for and five are left, so a short count with
  // result 0 is normal; only a count of 0 marks the end of the file.
  EXPECT_EQ(v3FileSeek(&file, 6), 0);
  char buffer[16] = {};
  EXPECT_EQ(v3FileRead(buffer, &count, &file, sizeof buffer), 0);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(std::string(buffer, 5), "world");
  EXPECT_EQ(v3FileRead(buffer, &count, &file, sizeof buffer), 0);
  EXPECT_EQ(count, 0u);  // end of file
  EXPECT_EQ(v3FileClose(&file), 0);
  EXPECT_EQ(ReadBytes(path), "hello world");
}

TEST(FileReadWrite, RefusesMissingArgumentsAndHugeSizes) {
  TempDir dir;
  const std::string path = FileWith(dir, "abc");
  v3File file{};
  ASSERT_EQ(v3FileOpen(&file, path.c_str(), V3_FILE_READ | V3_FILE_WRITE, V3_LOCK_NONE), 0);
  char buffer[4];
  uint64_t count = 0;
  // 2147483648 is the first refused value for sizes and offsets alike; 2147483647 still passes as
  // an offset.
  const uint64_t huge = uint64_t{1} << 31;
  EXPECT_EQ(v3FileRead(buffer, nullptr, &file, 1), kV3FileNoArgument);
  EXPECT_EQ(v3FileRead(buffer, &count, nullptr, 1), kV3FileNoArgument);
  EXPECT_EQ(v3FileWrite(&file, nullptr, "x", 1), kV3FileNoArgument);
  EXPECT_EQ(v3FileRead(buffer, &count, &file, huge), kV3FileTooLarge);
  // The source holds a single character, so the size must be refused before the data is touched.
  EXPECT_EQ(v3FileWrite(&file, &count, "x", huge), kV3FileTooLarge);
  EXPECT_EQ(v3FileSeek(&file, huge), kV3FileTooLarge);
  EXPECT_EQ(v3FileTruncate(&file, huge), kV3FileTooLarge);
  // Seeking past the end does not lengthen the file, which still has its three bytes after
  // closing.
  EXPECT_EQ(v3FileSeek(&file, huge - 1), 0);  // the largest offset there is
  EXPECT_EQ(v3FileClose(&file), 0);
  EXPECT_EQ(ReadBytes(path), "abc");

  // A zeroed record counts as closed, so it gives the bad-state answer; a null record gives the
  // missing-argument one.
  v3File closed{};
  EXPECT_EQ(v3FileRead(buffer, &count, &closed, 1), kV3FileBadState);
  EXPECT_EQ(v3FileWrite(&closed, &count, "x", 1), kV3FileBadState);
  EXPECT_EQ(v3FileSeek(&closed, 0), kV3FileBadState);
}

TEST(FileReadWrite, WriteToReadOnlyDescriptorFails) {
  TempDir dir;
  const std::string path = FileWith(dir, "abc");
  v3File file{};
  ASSERT_EQ(v3FileOpen(&file, path.c_str(), V3_FILE_READ, V3_LOCK_SHARED), 0);
  uint64_t count = 7;
  // The shared lock is no obstacle in itself; the descriptor was opened for reading only, so the
  // system rejects the write. The count is reset from 7 to 0, so a caller never sees a stale
  // number.
  EXPECT_EQ(v3FileWrite(&file, &count, "x", 1), kV3FileIoFailed);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(v3FileClose(&file), 0);
  EXPECT_EQ(ReadBytes(path), "abc");
}

TEST(FileAppend, WritesGoToTheEndAndSeekingIsRefused) {
  TempDir dir;
  const std::string path = FileWith(dir, "head");
  v3File file{};
  // V3_FILE_APPEND alone is enough to write; V3_FILE_WRITE is not needed with it.
  ASSERT_EQ(v3FileOpen(&file, path.c_str(), V3_FILE_APPEND, V3_LOCK_EXCLUSIVE), 0);
  // Appended data goes to the end whatever the position, so a seek is answered with an error of
  // its own instead of silently having no effect.
  EXPECT_EQ(v3FileSeek(&file, 0), kV3FileSeekOnAppend);
  uint64_t count = 0;
  EXPECT_EQ(v3FileWrite(&file, &count, "tail", 4), 0);
  EXPECT_EQ(v3FileClose(&file), 0);
  EXPECT_EQ(ReadBytes(path), "headtail");
}

TEST(FileTruncate, CutKeepsTheHeadAndSetsThePosition) {
  TempDir dir;
  const std::string path = dir / "f";
  std::string bytes;
  // The repeating alphabet makes it visible if the wrong part of the file is kept.
  for (int i = 0; i < 100; ++i) bytes += static_cast<char>('A' + i % 26);
  WriteBytes(path, bytes);
  v3File file{};
  ASSERT_EQ(v3FileOpen(&file, path.c_str(), V3_FILE_READ | V3_FILE_WRITE, V3_LOCK_NONE), 0);
  EXPECT_EQ(v3FileTruncate(&file, 40), 0);
  uint64_t count = 0;
  // The record was at offset 0 before the cut. Had the cut not moved the position to 40, this byte
  // would have replaced the leading 'A'.
  EXPECT_EQ(v3FileWrite(&file, &count, "!", 1), 0);  // lands at the new end
  EXPECT_EQ(v3FileClose(&file), 0);
  EXPECT_EQ(ReadBytes(path), bytes.substr(0, 40) + "!");
}

// The cut-off bytes cannot be seen once they are gone, so the file here is
// sealed against shrinking: the wipe goes through, the cut itself is refused
// by the system, and what the wipe wrote stays visible.
TEST(FileTruncate, OverwritesTheCutOffPartWithZerosFirst) {
  // A memory file is used because seals can be put on it; MFD_ALLOW_SEALING is required for the
  // F_ADD_SEALS call below.
  const int fd = memfd_create("wipe", MFD_ALLOW_SEALING);
  ASSERT_GE(fd, 0);
  const std::string bytes(100, '\xAA');
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), 100);
  ASSERT_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK), 0);
  // Going through /proc opens the same memory file a second time by path, so the library gets its
  // own descriptor while fd stays available for looking at the bytes.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  v3File file{};
  ASSERT_EQ(v3FileOpen(&file, path.c_str(), V3_FILE_READ | V3_FILE_WRITE, V3_LOCK_NONE), 0);
  // The call answers 0 although the length stays at 100.
  EXPECT_EQ(v3FileTruncate(&file, 40), 0);
  EXPECT_EQ(v3FileClose(&file), 0);

  std::string seen(100, '?');
  // The write above left the offset of fd at 100, so the bytes are read by explicit position. The
  // first 40 are intact and the remaining 60 are zero.
  ASSERT_EQ(pread(fd, seen.data(), seen.size(), 0), 100);
  EXPECT_EQ(seen, std::string(40, '\xAA') + std::string(60, '\0'));
  close(fd);
}

TEST(FileTruncate, GrowingLengthWritesNothingPastTheEnd) {
  TempDir dir;
  const std::string path = FileWith(dir, "abc");
  v3File file{};
  ASSERT_EQ(v3FileOpen(&file, path.c_str(), V3_FILE_WRITE, V3_LOCK_EXCLUSIVE), 0);
  // The wipe starts at offset 10, beyond the three bytes there are, so it has nothing to overwrite
  // and must not extend the file.
  EXPECT_EQ(v3FileWipe(&file, 10), 0);
  uint64_t length = 0;
  EXPECT_EQ(v3FileLength(&length, &file), 0);
  EXPECT_EQ(length, 3u);
  // Growing from 3 to 5 adds two zero bytes.
  EXPECT_EQ(v3FileTruncate(&file, 5), 0);
  EXPECT_EQ(v3FileClose(&file), 0);
  // The explicit length keeps the zero bytes, which would otherwise end the string at "abc".
  EXPECT_EQ(ReadBytes(path), std::string("abc\0\0", 5));
}

TEST(FileTruncate, OpenWithTruncateEmptiesTheFile) {
  TempDir dir;
  const std::string path = FileWith(dir, "old contents");
  v3File file{};
  ASSERT_EQ(v3FileOpen(&file, path.c_str(), V3_FILE_CREATE | V3_FILE_TRUNCATE | V3_FILE_WRITE,
                       V3_LOCK_EXCLUSIVE),
            0);
  uint64_t count = 0;
  // Three bytes replace twelve, so any remainder of the old contents would show behind "new".
  EXPECT_EQ(v3FileWrite(&file, &count, "new", 3), 0);
  EXPECT_EQ(v3FileClose(&file), 0);
  EXPECT_EQ(ReadBytes(path), "new");
}

TEST(FileDelete, WritesZerosOverTheWholeFileBeforeRemovingIt) {
  TempDir dir;
  const std::string path = dir / "f";
  const std::string keep = dir / "second-link";
  WriteBytes(path, std::string(10000, 'x'));
  // A hard link names the same inode, so the data outlives the removal of the first name and shows
  // what was written to it beforehand.
  ASSERT_EQ(link(path.c_str(), keep.c_str()), 0);  // sees the same bytes after removal
  EXPECT_EQ(v3FileDelete(path.c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(ReadBytes(keep), std::string(10000, '\0'));
}

TEST(FileDelete, SymbolicLinkIsRemovedWithoutTouchingItsTarget) {
  TempDir dir;
  const std::string target = dir / "volunteer-data";
  const std::string link = dir / "f1";
  WriteBytes(target, "keep me");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // Wiping through the link would have zeroed the target, so the link has to be recognised before
  // anything is opened for writing.
  EXPECT_EQ(v3FileDelete(link.c_str()), 0);
  // is_symlink looks at the link itself and does not follow it to the target, which still exists.
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadBytes(target), "keep me");
}

TEST(FileDelete, MissingFileIsNoErrorAndLongPathIsRefused) {
  TempDir dir;
  // A missing file already has the wanted outcome, so deleting can be repeated; v3FileOpen and
  // v3FileRename report the same situation as kV3FileNotFound.
  EXPECT_EQ(v3FileDelete((dir / "none").c_str()), 0);
  EXPECT_EQ(v3FileDelete(std::string(256, 'n').c_str()), kV3FileBadPath);
  EXPECT_EQ(v3FileDelete(dir.path().c_str()), kV3FileFailed);  // a directory is not wiped
  EXPECT_TRUE(std::filesystem::is_directory(dir.path()));
}

// Each row: the lock another process holds, what this process asks for, and
// the answer. A refused request never changes the file.
struct LockCase {
  const char* name;
  uint32_t held;
  uint32_t mode;
  uint32_t lock;
  int expected;
};

TEST(FileLock, LocksHeldByAnotherProcessAreRefusedAtOnce) {
  // The locks are advisory, so a request without one succeeds even under an exclusive holder. Lock
  // value 3 is refused together with write access as if it were shared, yet here it opens where a
  // real shared request is turned away.
  const LockCase cases[] = {
      {"truncate under exclusive", V3_LOCK_EXCLUSIVE,
       V3_FILE_CREATE | V3_FILE_TRUNCATE | V3_FILE_WRITE, V3_LOCK_EXCLUSIVE,
       kV3FileExclusiveRefused},
      {"shared under exclusive", V3_LOCK_EXCLUSIVE, V3_FILE_READ, V3_LOCK_SHARED,
       kV3FileSharedRefused},
      {"exclusive under shared", V3_LOCK_SHARED, V3_FILE_WRITE | V3_FILE_TRUNCATE,
       V3_LOCK_EXCLUSIVE, kV3FileExclusiveRefused},
      {"shared under shared", V3_LOCK_SHARED, V3_FILE_READ, V3_LOCK_SHARED, 0},
      {"no lock under exclusive", V3_LOCK_EXCLUSIVE, V3_FILE_READ, V3_LOCK_NONE, 0},
      {"mode 3 under exclusive", V3_LOCK_EXCLUSIVE, V3_FILE_READ, 3, 0},
  };
  for (const LockCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = FileWith(dir, "precious");
    // The holder's mode follows its lock because a shared lock together with write access is
    // refused as a bad mode.
    const uint32_t holder_mode = c.held == V3_LOCK_SHARED ? V3_FILE_READ : V3_FILE_WRITE;
    LockHolder holder(path, holder_mode, c.held);
    ASSERT_EQ(holder.result(), 0);
    v3File file{};
    EXPECT_EQ(v3FileOpen(&file, path.c_str(), c.mode, c.lock), c.expected);
    // A refused lock must also leave the record closed, so the caller has nothing to release.
    EXPECT_EQ(file.open, c.expected == 0 ? 1u : 0u);
    if (file.open) {
      EXPECT_EQ(v3FileClose(&file), 0);
    }
    // For the truncating rows this shows that the lock is obtained before the file is cut; the
    // other order would empty a file that someone else is using.
    EXPECT_EQ(ReadBytes(path), "precious");
  }
}

TEST(FileLock, FileLockedByAnotherProcessIsNeitherWipedNorDeleted) {
  for (uint32_t held : {V3_LOCK_SHARED, V3_LOCK_EXCLUSIVE}) {
    SCOPED_TRACE(held);
    TempDir dir;
    const std::string path = FileWith(dir, std::string(5000, 'k'));
    LockHolder holder(path, held == V3_LOCK_SHARED ? V3_FILE_READ : V3_FILE_WRITE, held);
    ASSERT_EQ(holder.result(), 0);
    // Deleting asks for an exclusive lock, so even a mere reader blocks it, and the code is the
    // exclusive one in both rounds.
    EXPECT_EQ(v3FileDelete(path.c_str()), kV3FileExclusiveRefused);
    EXPECT_EQ(ReadBytes(path), std::string(5000, 'k'));
  }
}

TEST(FileLock, UnlockAndCloseLetAnotherProcessIn) {
  TempDir dir;
  const std::string path = FileWith(dir, "x");
  v3File file{};
  ASSERT_EQ(v3FileOpen(&file, path.c_str(), V3_FILE_WRITE, V3_LOCK_EXCLUSIVE), 0);
  {
    // Each holder lives in its own block, so it is gone before the next step; the exclusive lock
    // taken again further down would otherwise meet a shared holder.
    LockHolder refused(path, V3_FILE_READ, V3_LOCK_SHARED);
    EXPECT_EQ(refused.result(), kV3FileSharedRefused);
  }
  // Unlocking gives up only the lock. The file stays open and can be locked again through the same
  // record.
  EXPECT_EQ(v3FileUnlock(&file), 0);
  EXPECT_EQ(file.lock, V3_LOCK_NONE);
  {
    LockHolder admitted(path, V3_FILE_READ, V3_LOCK_SHARED);
    EXPECT_EQ(admitted.result(), 0);
  }
  EXPECT_EQ(v3FileLock(&file, V3_LOCK_EXCLUSIVE), 0);
  // The rule from opening holds here too: the record has write access, so a shared lock is refused
  // as a bad mode. The exclusive lock is still in place when the file is closed.
  EXPECT_EQ(v3FileLock(&file, V3_LOCK_SHARED), kV3FileBadMode);  // never shared for a writer
  EXPECT_EQ(v3FileLock(&file, 4), kV3FileBadMode);
  EXPECT_EQ(v3FileClose(&file), 0);
  {
    // No unlock came before the close, so closing alone must have released the exclusive lock.
    LockHolder admitted(path, V3_FILE_WRITE, V3_LOCK_EXCLUSIVE);
    EXPECT_EQ(admitted.result(), 0);
  }
}

TEST(FileInfo, ReportsSizesAndFailures) {
  TempDir dir;
  const std::string path = FileWith(dir, std::string(1234, 'z'));
  v3FileStat info{};
  EXPECT_EQ(v3FileInfo(&info, path.c_str()), 0);
  EXPECT_EQ(info.size, 1234u);
  EXPECT_EQ(v3FileInfo(&info, (dir / "none").c_str()), kV3FileNotFound);
  EXPECT_EQ(v3FileInfo(&info, std::string(300, 'n').c_str()), kV3FileBadPath);
  // A null result record gives the general failure here, not kV3FileNoArgument as the read and
  // write calls do.
  EXPECT_EQ(v3FileInfo(nullptr, path.c_str()), kV3FileFailed);
}

TEST(FilePrintf, WritesTheFormattedTextAndCountsIt) {
  TempDir dir;
  const std::string path = dir / "f";
  v3File file{};
  ASSERT_EQ(v3FileOpen(&file, path.c_str(), V3_FILE_WRITE | V3_FILE_CREATE, V3_LOCK_EXCLUSIVE),
            0);
  // "[settings]" and its newline are 11 characters, and "key=42" with its newline is 7, which
  // makes 18. The star takes its precision of 8 from the arguments, and "keyboard" is cut to three
  // letters.
  EXPECT_EQ(v3FilePrintf(&file, "[%.*s]\n%.3s=%u\n", 8, "settings", "keyboard", 42u), 18u);
  EXPECT_EQ(v3FileClose(&file), 0);
  EXPECT_EQ(ReadBytes(path), "[settings]\nkey=42\n");
  // The return value is a count and not a result code, so a closed or null record shows up as 0
  // characters.
  EXPECT_EQ(v3FilePrintf(&file, "never %u", 1u), 0u);  // closed record
  EXPECT_EQ(v3FilePrintf(nullptr, "never"), 0u);
}

}  // namespace
