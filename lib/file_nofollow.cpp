// Whole-file reads, writes and deletions that never follow a symbolic link
// and touch only a regular file of the effective user with a single link. They serve files in
// directories that every user of the machine can write to, where somebody
// else may have planted a link at the path to make us read, overwrite or
// wipe a file of theirs choosing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/descriptor.h"
#include "lib/file_errors.h"
#include "lib/v3.h"

namespace {

using file_descriptor::Descriptor;

// O_NONBLOCK keeps a FIFO planted at the path from holding us in open().
constexpr int kCommonFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

int OpenFailure(int error) { return error == ENOENT ? kV3FileNotFound : kV3FileFailed; }

// Only a plain file that no other name shares is ours to change; one that
// another user owns is neither read nor changed, whatever its bits allow.
int CheckPlainFile(int fd, bool single_link) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return kV3FileFailed;
  if (single_link && st.st_nlink != 1) return kV3FileFailed;
  return st.st_uid == geteuid() ? kV3FileOk : kV3FileNotOurs;
}

bool WriteAll(int fd, const unsigned char* data, uint64_t size) {
  while (size > 0) {
    const ssize_t put = write(fd, data, static_cast<size_t>(size));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    size -= static_cast<uint64_t>(put);
  }
  return true;
}

constexpr uint64_t kWipeChunk = 4096;
constexpr unsigned char kZeros[kWipeChunk] = {};

}  // namespace

int v3FileReadNoFollow(const char* path, void* buffer, uint64_t capacity, uint64_t* count) {
  if (count == nullptr || (buffer == nullptr && capacity > 0)) return kV3FileFailed;
  *count = 0;
  char system_path[kV3PathMax];
  if (v3PathConvert(system_path, path) != kV3FileOk) return kV3FileBadPath;
  const Descriptor fd(open(system_path, O_RDONLY | kCommonFlags));
  if (fd.get() < 0) return OpenFailure(errno);
  if (const int r = CheckPlainFile(fd.get(), false); r != kV3FileOk) return r;
  auto* out = static_cast<unsigned char*>(buffer);
  while (*count < capacity) {
    const ssize_t got = read(fd.get(), out + *count, static_cast<size_t>(capacity - *count));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return file_errors::IoFailure(errno);
    if (got == 0) break;
    *count += static_cast<uint64_t>(got);
  }
  return kV3FileOk;
}

int v3FileWriteNoFollow(const char* path, const void* data, uint64_t size,
                        uint32_t permission_bits) {
  if (data == nullptr && size > 0) return kV3FileFailed;
  if (permission_bits > 0777) return kV3FileFailed;
  char system_path[kV3PathMax];
  if (v3PathConvert(system_path, path) != kV3FileOk) return kV3FileBadPath;
  // No O_TRUNC: the file is cut only once it is known to be ours to cut.
  const Descriptor fd(open(system_path, O_WRONLY | O_CREAT | kCommonFlags,
                           static_cast<mode_t>(kV3FileCreateBits)));
  if (fd.get() < 0) return OpenFailure(errno);
  if (const int r = CheckPlainFile(fd.get(), true); r != kV3FileOk) return r;
  if (fchmod(fd.get(), static_cast<mode_t>(permission_bits)) != 0) return kV3FileFailed;
  if (ftruncate(fd.get(), 0) != 0) return kV3FileFailed;
  return WriteAll(fd.get(), static_cast<const unsigned char*>(data), size) ? kV3FileOk
                                                                           : kV3FileFailed;
}

int v3FileDeleteNoFollow(const char* path) {
  char system_path[kV3PathMax];
  if (v3PathConvert(system_path, path) != kV3FileOk) return kV3FileBadPath;
  {
    const Descriptor fd(open(system_path, O_WRONLY | kCommonFlags));
    if (fd.get() < 0) return errno == ENOENT ? kV3FileOk : kV3FileFailed;
    if (const int r = CheckPlainFile(fd.get(), true); r != kV3FileOk) return r;
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return kV3FileFailed;
    uint64_t left = static_cast<uint64_t>(st.st_size);
    while (left > 0) {
      const uint64_t piece = left < kWipeChunk ? left : kWipeChunk;
      if (!WriteAll(fd.get(), kZeros, piece)) break;
      left -= piece;
    }
    fsync(fd.get());
  }
  // unlink() removes the name itself: had the file been swapped for a link
  // meanwhile, only that link would go, never what it points at.
  if (unlink(system_path) != 0 && errno != ENOENT) return kV3FileFailed;
  return kV3FileOk;
}
