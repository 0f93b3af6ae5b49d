// Crash-safe replacement of a whole file. Everything the client rewrites
// (settings, work queue, user ID) goes through here, so that a client killed
// or a machine losing power mid-write leaves the old file or the new one,
// never a mixture or an empty file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/file_errors.h"
#include "lib/v3.h"

namespace {

constexpr char kTempSuffix[] = ".tmp-XXXXXX";
constexpr size_t kTempPathMax = kV3PathMax + sizeof kTempSuffix;

// A descriptor closed at the end of its scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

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
      return v3IoFailure(errno);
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

int v3FileReplace(const char* path, const void* data, uint64_t size, uint32_t permission_bits) {
  if (data == nullptr && size != 0) return kV3FileNoArgument;
  if (size >= kV3FileSizeLimit) return kV3FileTooLarge;
  if (permission_bits > 07777) return kV3FileBadMode;
  char target[kV3PathMax];
  if (v3PathConvert(target, path) != kV3FileOk) return kV3FileBadPath;

  // A fresh, exclusively created name in the target's own directory: the
  // rename must not cross file systems, and nobody else's file is reused.
  char temp_path[kTempPathMax];
  std::snprintf(temp_path, sizeof temp_path, "%s%s", target, kTempSuffix);
  Descriptor fd(mkostemp(temp_path, O_CLOEXEC));
  if (fd.get() < 0) return v3OpenFailure(errno);
  TempFile temp(temp_path);

  if (const int r = WriteAll(fd.get(), static_cast<const unsigned char*>(data), size);
      r != kV3FileOk) {
    return r;
  }
  if (fchmod(fd.get(), static_cast<mode_t>(permission_bits)) != 0) return kV3FileFailed;
  if (fsync(fd.get()) != 0) return v3IoFailure(errno);
  if (close(fd.release()) != 0) return kV3FileIoFailed;
  if (rename(temp_path, target) != 0) return kV3FileFailed;
  temp.Commit();
  FlushDirectoryOf(target);
  return kV3FileOk;
}
