// What a path itself is (file, directory, link), who owns it and its bits,
// without following a link at its last part; and setting a directory's bits
// exactly. The client judges with these whether a directory other users can
// reach is safe to keep its files in.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/descriptor.h"
#include "lib/v3.h"

namespace {

uint32_t KindOf(mode_t mode) {
  if (S_ISREG(mode)) return V3_PATH_FILE;
  if (S_ISDIR(mode)) return V3_PATH_DIR;
  if (S_ISLNK(mode)) return V3_PATH_LINK;
  return V3_PATH_OTHER;
}

// A trailing "/" would make the system follow a link at the last part, so
// it is dropped (a path of "/" alone stays as it is).
int ConvertWithoutTrailingSlash(char* out, const char* path) {
  if (v3PathConvert(out, path) != kV3FileOk) return kV3FileBadPath;
  size_t length = 0;
  while (out[length] != '\0') ++length;
  while (length > 1 && out[length - 1] == '/') out[--length] = '\0';
  return kV3FileOk;
}

}  // namespace

int v3PathLinkInfo(v3PathInfo* info, const char* path) {
  if (info == nullptr || path == nullptr) return kV3FileFailed;
  char system_path[kV3PathMax];
  if (ConvertWithoutTrailingSlash(system_path, path) != kV3FileOk) return kV3FileBadPath;
  struct stat st;
  if (lstat(system_path, &st) != 0) return errno == ENOENT ? kV3FileNotFound : kV3FileFailed;
  info->kind = KindOf(st.st_mode);
  info->bits = static_cast<uint32_t>(st.st_mode & 07777);
  info->owner = static_cast<uint64_t>(st.st_uid);
  info->group = static_cast<uint64_t>(st.st_gid);
  return kV3FileOk;
}

int v3DirSetMode(const char* path, uint32_t permission_bits) {
  if (path == nullptr || permission_bits > 07777) return kV3FileFailed;
  char system_path[kV3PathMax];
  if (ConvertWithoutTrailingSlash(system_path, path) != kV3FileOk) return kV3FileBadPath;
  // The bits go to the directory that was opened, never to whatever a link
  // swapped in at the name points to.
  const file_descriptor::Descriptor fd(
      open(system_path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT ? kV3FileNotFound : kV3FileFailed;
  return fchmod(fd.get(), static_cast<mode_t>(permission_bits)) == 0 ? kV3FileOk : kV3FileFailed;
}
