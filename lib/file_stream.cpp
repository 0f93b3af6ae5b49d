// Buffered streams on files of the client's own directory, opened without
// following a link planted at the name. The log and the small text files the
// client writes go through here: in a directory somebody else can add names
// to, a link or a FIFO at one of those names must not turn our writes into
// writes to their target.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "lib/descriptor.h"
#include "lib/v3.h"

namespace {

using file_descriptor::Descriptor;

struct StreamMode {
  bool cut = false;     // "w": cut to nothing once the file is known to be ours
  bool append = false;  // "a"
  bool read = false;    // "+"
};

bool ParseMode(const char* mode, StreamMode* out) {
  if (mode == nullptr) return false;
  if (mode[0] == 'w') {
    out->cut = true;
  } else if (mode[0] == 'a') {
    out->append = true;
  } else {
    return false;
  }
  for (const char* c = mode + 1; *c != '\0'; ++c) {
    if (*c == '+') {
      out->read = true;
    } else if (*c != 't' && *c != 'b') {
      return false;
    }
  }
  return true;
}

// A regular file must be ours alone: not another user's, not sharing its
// data with a name elsewhere. A FIFO or socket is refused, as its reader
// could hold our writes up for good; a device, which only the administrator
// can make, is written as it is.
bool Writable(const struct stat& st) {
  if (S_ISCHR(st.st_mode)) return true;
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid();
}

}  // namespace

std::FILE* v3FileStreamNoFollow(const char* path, const char* mode) {
  StreamMode parsed;
  if (path == nullptr || !ParseMode(mode, &parsed)) return nullptr;
  char system_path[kV3PathMax];
  if (v3PathConvert(system_path, path) != kV3FileOk) return nullptr;
  int flags = (parsed.read ? O_RDWR : O_WRONLY) | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  if (parsed.append) flags |= O_APPEND;
  // No O_TRUNC: the file is cut only once it is known to be ours to cut.
  Descriptor fd(open(system_path, flags, static_cast<mode_t>(kV3FileCreateBits)));
  if (fd.get() < 0) return nullptr;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !Writable(st)) return nullptr;
  const int status = fcntl(fd.get(), F_GETFL);
  if (status < 0 || fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return nullptr;
  if (parsed.cut && S_ISREG(st.st_mode) && ftruncate(fd.get(), 0) != 0) return nullptr;
  const char* stream_mode = parsed.append ? (parsed.read ? "a+" : "a") : (parsed.read ? "w+" : "w");
  std::FILE* stream = fdopen(fd.get(), stream_mode);
  if (stream != nullptr) (void)fd.release();
  return stream;
}
