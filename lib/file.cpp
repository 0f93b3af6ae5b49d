// Open files on the system's descriptor interface: opening with the
// library's mode bits and an optional advisory lock, reading, writing,
// seeking, cutting (which wipes what it cuts off) and closing.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/file_errors.h"
#include "lib/file_open.h"
#include "lib/v3.h"

namespace {

constexpr uint32_t kAllModeBits = 127;
constexpr uint32_t kLockModeMax = 3;

// Lock modes 1 and 3 both count as shared for the write test.
bool IsSharedRequest(uint32_t lock) { return (lock & V3_LOCK_SHARED) != 0; }

int CheckOpen(const v3File* file) {
  if (file == nullptr) return kV3FileNoRecord;
  if (!file->open) return kV3FileBadState;
  return kV3FileOk;
}

// The checks before one read or write; the count starts at 0 whatever the
// outcome.
int CheckTransfer(const v3File* file, uint64_t* count, const void* bytes, uint64_t size) {
  if (file == nullptr || count == nullptr) return kV3FileNoArgument;
  *count = 0;
  if (!file->open) return kV3FileBadState;
  if (size >= kV3FileSizeLimit) return kV3FileTooLarge;
  if (bytes == nullptr && size != 0) return kV3FileNoArgument;
  return kV3FileOk;
}

int Descriptor(const v3File* file) { return static_cast<int>(file->descriptor); }

// The system access for the mode bits, or -1 when they name none.
int AccessFlags(uint32_t mode) {
  const bool writes = (mode & (V3_FILE_WRITE | V3_FILE_APPEND)) != 0;
  int flags;
  if (mode & V3_FILE_READ) {
    flags = writes ? O_RDWR : O_RDONLY;
  } else if (writes) {
    flags = O_WRONLY;
  } else {
    return -1;
  }
  if (mode & V3_FILE_APPEND) flags |= O_APPEND;
  if (mode & V3_FILE_CREATE) flags |= O_CREAT;
  if (mode & V3_FILE_SYNC) flags |= O_SYNC;
  // The client starts cores as child processes; an inherited descriptor
  // would keep our advisory locks alive inside the core.
  return flags | O_CLOEXEC;
}

// Takes the lock on a descriptor; the record is updated by the callers.
int LockDescriptor(int fd, uint32_t lock) {
  if (lock == V3_LOCK_SHARED) {
    return flock(fd, LOCK_SH | LOCK_NB) == 0 ? kV3FileOk : kV3FileSharedRefused;
  }
  if (lock == V3_LOCK_EXCLUSIVE) {
    return flock(fd, LOCK_EX | LOCK_NB) == 0 ? kV3FileOk : kV3FileExclusiveRefused;
  }
  return kV3FileOk;  // none, or the accepted mode 3 that takes no lock
}

uint32_t LockHeld(uint32_t lock) {
  return (lock == V3_LOCK_SHARED || lock == V3_LOCK_EXCLUSIVE) ? lock : V3_LOCK_NONE;
}

// A regular file of the effective user that no other name shares: one that
// somebody else planted, or a hard link to a file elsewhere, is not ours to
// cut or overwrite.
bool IsOwnPlainFile(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid();
}

// A zero buffer that is always there: wiping never depends on memory.
constexpr uint64_t kWipeChunk = 4096;
constexpr unsigned char kZeros[kWipeChunk] = {};

}  // namespace

namespace file_open {

int Open(v3File* file, const char* path, uint32_t mode, uint32_t lock, Links links) {
  if (file == nullptr) return kV3FileNoRecord;
  if (file->open) return kV3FileBadState;
  if (mode > kAllModeBits || lock > kLockModeMax) return kV3FileBadMode;
  if (IsSharedRequest(lock) && (mode & V3_FILE_WRITE)) return kV3FileBadMode;
  if ((mode & V3_FILE_TRUNCATE) && !(mode & V3_FILE_WRITE)) return kV3FileBadMode;

  char system_path[kV3PathMax];
  if (v3PathConvert(system_path, path) != kV3FileOk) return kV3FileBadPath;
  std::memcpy(file->path, path, std::strlen(path) + 1);  // fits: the conversion checked the length
  file->mode = mode;
  file->lock = V3_LOCK_NONE;

  if (mode & V3_FILE_EXISTS) {
    struct stat st;
    if (stat(system_path, &st) == 0) return kV3FileOk;
    return errno == ENOENT ? kV3FileNotFound : kV3FileFailed;
  }

  const int flags = AccessFlags(mode);
  if (flags < 0) return kV3FileBadMode;
  // O_NONBLOCK keeps a FIFO planted at the path from holding us in open();
  // it is cleared again once the file is known to be a plain one.
  const int no_follow = links != Links::kFollow ? O_NOFOLLOW | O_NONBLOCK : 0;
  const int fd = open(system_path, flags | no_follow, static_cast<mode_t>(kV3FileCreateBits));
  if (fd < 0) {
    if (no_follow != 0 && errno == ELOOP) return kSymbolicLink;
    return file_errors::OpenFailure(errno);
  }
  if (no_follow != 0) {
    // Checked before any lock or cut: a file that is not ours alone is
    // left exactly as it was.
    if (links == Links::kOwnPlainFile && !IsOwnPlainFile(fd)) {
      close(fd);
      return kNotPlainFile;
    }
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  file->descriptor = fd;

  // The lock comes before the cut: a file another process holds stays
  // intact.
  const int locked = LockDescriptor(fd, lock);
  if (locked != kV3FileOk) {
    close(fd);
    file->descriptor = 0;
    return locked;
  }
  file->lock = LockHeld(lock);
  file->open = 1;

  if (mode & V3_FILE_TRUNCATE) {
    const int cut = v3FileTruncate(file, 0);
    if (cut != kV3FileOk) {
      close(fd);
      std::memset(file, 0, sizeof *file);
      return cut;
    }
  }
  return kV3FileOk;
}

}  // namespace file_open

int v3FileOpen(v3File* file, const char* path, uint32_t mode, uint32_t lock) {
  return file_open::Open(file, path, mode, lock, file_open::Links::kFollow);
}

int v3FileOpenNoFollow(v3File* file, const char* path, uint32_t mode, uint32_t lock) {
  const int r = file_open::Open(file, path, mode, lock, file_open::Links::kOwnPlainFile);
  if (r == file_open::kSymbolicLink || r == file_open::kNotPlainFile) return kV3FileFailed;
  return r;
}

int v3FileRead(void* buffer, uint64_t* count, v3File* file, uint64_t size) {
  if (const int r = CheckTransfer(file, count, buffer, size); r != kV3FileOk) return r;
  const ssize_t got = read(Descriptor(file), buffer, static_cast<size_t>(size));
  if (got < 0) return file_errors::IoFailure(errno);
  *count = static_cast<uint64_t>(got);
  return kV3FileOk;
}

int v3FileWrite(v3File* file, uint64_t* count, const void* data, uint64_t size) {
  if (const int r = CheckTransfer(file, count, data, size); r != kV3FileOk) return r;
  const ssize_t put = write(Descriptor(file), data, static_cast<size_t>(size));
  if (put < 0) return file_errors::IoFailure(errno);
  *count = static_cast<uint64_t>(put);
  // A flush that fails means the bytes may not be on disk: that is reported,
  // not hidden behind the count.
  if ((file->mode & V3_FILE_SYNC) && fsync(Descriptor(file)) != 0) return file_errors::IoFailure(errno);
  return kV3FileOk;
}

int v3FileSeek(v3File* file, uint64_t offset) {
  if (const int state = CheckOpen(file); state != kV3FileOk) return state;
  if (file->mode & V3_FILE_APPEND) return kV3FileSeekOnAppend;
  if (offset >= kV3FileSizeLimit) return kV3FileTooLarge;
  if (lseek(Descriptor(file), static_cast<off_t>(offset), SEEK_SET) < 0) return kV3FileSeekFailed;
  return kV3FileOk;
}

int v3FileLength(uint64_t* length, v3File* file) {
  if (length == nullptr) return kV3FileNoRecord;
  if (const int state = CheckOpen(file); state != kV3FileOk) return state;
  struct stat st;
  if (fstat(Descriptor(file), &st) != 0) return kV3FileLengthFailed;
  *length = static_cast<uint64_t>(st.st_size);
  return kV3FileOk;
}

int v3FileWipe(v3File* file, uint64_t offset) {
  uint64_t length = 0;
  if (const int r = v3FileLength(&length, file); r != kV3FileOk) return r;
  if (const int r = v3FileSeek(file, offset); r != kV3FileOk) return r;
  // Nothing lies beyond the end: wiping from there writes nothing rather
  // than growing the file.
  uint64_t remaining = offset < length ? length - offset : 0;
  for (;;) {
    const uint64_t piece = remaining < kWipeChunk ? remaining : kWipeChunk;
    uint64_t written = 0;
    v3FileWrite(file, &written, kZeros, piece);
    if (written == 0) break;
    remaining -= written;
  }
  return kV3FileOk;
}

int v3FileTruncate(v3File* file, uint64_t length) {
  if (const int state = CheckOpen(file); state != kV3FileOk) return state;
  if (length >= kV3FileSizeLimit) return kV3FileTooLarge;
  v3FileWipe(file, length);  // best effort: the cut goes ahead regardless
  if (ftruncate(Descriptor(file), static_cast<off_t>(length)) != 0) {
    if (errno == EBADF) return kV3FileIoFailed;
    if (errno == EINVAL) return kV3FileBadLength;
  }
  lseek(Descriptor(file), static_cast<off_t>(length), SEEK_SET);
  return kV3FileOk;
}

int v3FileLock(v3File* file, uint32_t lock) {
  if (const int state = CheckOpen(file); state != kV3FileOk) return state;
  if (lock > kLockModeMax) return kV3FileBadMode;
  if (IsSharedRequest(lock) && (file->mode & V3_FILE_WRITE)) return kV3FileBadMode;
  const int r = LockDescriptor(Descriptor(file), lock);
  if (r == kV3FileOk && LockHeld(lock) != V3_LOCK_NONE) file->lock = lock;
  return r;
}

int v3FileUnlock(v3File* file) {
  if (const int state = CheckOpen(file); state != kV3FileOk) return state;
  if (flock(Descriptor(file), LOCK_UN) != 0) return kV3FileUnlockFailed;
  file->lock = V3_LOCK_NONE;
  return kV3FileOk;
}

int v3FileClose(v3File* file) {
  if (file == nullptr) return kV3FileNoRecord;
  if (!file->open) return kV3FileBadState;
  v3FileUnlock(file);
  const int closed = close(Descriptor(file));
  std::memset(file, 0, sizeof *file);
  return closed == 0 ? kV3FileOk : kV3FileIoFailed;
}
