// Crash-safe replacement of a whole file. Everything the client rewrites
// (settings, work queue, user ID) goes through here, so that a client killed
// or a machine losing power mid-write leaves the old file or the new one,
// never a mixture or an empty file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/descriptor.h"
#include "lib/file_errors.h"
#include "lib/file_replace.h"
#include "lib/v3.h"

namespace {

using file_descriptor::Descriptor;

// "<target>.tmp-<process>-<sequence>": two digit runs of up to 20 each.
constexpr size_t kTempPathMax = kV3PathMax + 64;
constexpr int kTempNameTries = 100;

// Names used by this process; a stale name left by a crashed process with
// the same id is skipped.
std::atomic<uint64_t> g_temp_sequence{0};

// Creates the temporary file exclusively; the system reduces the bits by
// the umask as for any new file.
int CreateTemp(char* temp_path, const char* target, uint32_t permission_bits) {
  for (int attempt = 0; attempt < kTempNameTries; ++attempt) {
    std::snprintf(temp_path, kTempPathMax, "%s.tmp-%llu-%llu", target,
                  static_cast<unsigned long long>(getpid()),
                  static_cast<unsigned long long>(g_temp_sequence.fetch_add(1)));
    const int fd = open(temp_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                        static_cast<mode_t>(permission_bits));
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// The half-made file beside the target, removed again unless it was renamed
// over the target.
class TempFile {
 public:
  explicit TempFile(const char* path) : path_(path) {}
  ~TempFile() {
    if (!committed_) unlink(path_);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  void Commit() { committed_ = true; }

 private:
  const char* path_;
  bool committed_ = false;
};

int WriteAll(int fd, const unsigned char* data, uint64_t size) {
  while (size > 0) {
    const ssize_t put = write(fd, data, static_cast<size_t>(size));
    if (put < 0) {
      if (errno == EINTR) continue;
      return file_errors::IoFailure(errno);
    }
    if (put == 0) return kV3FileIoFailed;
    data += put;
    size -= static_cast<uint64_t>(put);
  }
  return kV3FileOk;
}

// The rename is only durable once the directory holding the name is on
// disk too. Some file systems refuse to flush a directory; the file itself is
// in place by then, so that is not worth a failure.
void FlushDirectoryOf(const char* path) {
  char directory[kV3PathMax];
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    std::memcpy(directory, ".", 2);
  } else if (slash == path) {
    std::memcpy(directory, "/", 2);
  } else {
    const size_t length = static_cast<size_t>(slash - path);
    std::memcpy(directory, path, length);
    directory[length] = '\0';
  }
  const Descriptor fd(open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) fsync(fd.get());
}

}  // namespace

namespace file_replace {

int Replace(const char* path, const void* data, uint64_t size, uint32_t permission_bits,
            Bits how) {
  if (data == nullptr && size != 0) return kV3FileNoArgument;
  if (size >= kV3FileSizeLimit) return kV3FileTooLarge;
  if (permission_bits > 07777) return kV3FileBadMode;
  char target[kV3PathMax];
  if (v3PathConvert(target, path) != kV3FileOk) return kV3FileBadPath;

  // A fresh, exclusively created name in the target's own directory: the
  // rename must not cross file systems, and nobody else's file is reused.
  char temp_path[kTempPathMax];
  Descriptor fd(CreateTemp(temp_path, target, permission_bits));
  if (fd.get() < 0) return file_errors::OpenFailure(errno);
  TempFile temp(temp_path);

  if (const int r = WriteAll(fd.get(), static_cast<const unsigned char*>(data), size);
      r != kV3FileOk) {
    return r;
  }
  if (how == Bits::kExact && fchmod(fd.get(), static_cast<mode_t>(permission_bits)) != 0) {
    return kV3FileFailed;
  }
  if (fsync(fd.get()) != 0) return file_errors::IoFailure(errno);
  if (close(fd.release()) != 0) return kV3FileIoFailed;
  if (rename(temp_path, target) != 0) return kV3FileFailed;
  temp.Commit();
  FlushDirectoryOf(target);
  return kV3FileOk;
}

}  // namespace file_replace

int v3FileReplace(const char* path, const void* data, uint64_t size, uint32_t permission_bits) {
  return file_replace::Replace(path, data, size, permission_bits, file_replace::Bits::kExact);
}

int v3FileReplaceBegin(v3FileReplacement* r, const char* path, uint32_t permission_bits) {
  if (r == nullptr || r->open != 0) return kV3FileNoArgument;
  if (permission_bits > 07777) return kV3FileBadMode;
  if (v3PathConvert(r->target, path) != kV3FileOk) return kV3FileBadPath;
  static_assert(sizeof r->temp == kTempPathMax);
  const int fd = CreateTemp(r->temp, r->target, permission_bits);
  if (fd < 0) return file_errors::OpenFailure(errno);
  r->fd = fd;
  r->permission_bits = permission_bits;
  r->size = 0;
  r->open = 1;
  return kV3FileOk;
}

int v3FileReplaceWrite(v3FileReplacement* r, const void* data, uint64_t size) {
  if (r == nullptr || r->open == 0 || (data == nullptr && size != 0)) return kV3FileNoArgument;
  if (size >= kV3FileSizeLimit - r->size) return kV3FileTooLarge;
  const int written = WriteAll(r->fd, static_cast<const unsigned char*>(data), size);
  if (written == kV3FileOk) r->size += size;
  return written;
}

int v3FileReplaceCommit(v3FileReplacement* r) {
  if (r == nullptr || r->open == 0) return kV3FileNoArgument;
  if (fchmod(r->fd, static_cast<mode_t>(r->permission_bits)) != 0) {
    v3FileReplaceAbort(r);
    return kV3FileFailed;
  }
  if (fsync(r->fd) != 0) {
    const int error = errno;
    v3FileReplaceAbort(r);
    return file_errors::IoFailure(error);
  }
  const int closed = close(r->fd);
  r->fd = -1;
  if (closed != 0 || rename(r->temp, r->target) != 0) {
    v3FileReplaceAbort(r);
    return closed != 0 ? kV3FileIoFailed : kV3FileFailed;
  }
  r->open = 0;
  FlushDirectoryOf(r->target);
  return kV3FileOk;
}

void v3FileReplaceAbort(v3FileReplacement* r) {
  if (r == nullptr || r->open == 0) return;
  if (r->fd >= 0) close(r->fd);
  r->fd = -1;
  unlink(r->temp);
  r->open = 0;
}

int v3FileReplaceCheck(const char* path) {
  char target[kV3PathMax];
  if (v3PathConvert(target, path) != kV3FileOk) return kV3FileBadPath;
  struct stat st {};
  if (stat(target, &st) == 0 && S_ISDIR(st.st_mode)) return kV3FileFailed;
  char temp_path[kTempPathMax];
  const Descriptor fd(CreateTemp(temp_path, target, 0600));
  if (fd.get() < 0) return file_errors::OpenFailure(errno);
  TempFile temp(temp_path);  // removed again on the way out
  return kV3FileOk;
}
