// Directories: testing, opening and creating them (with missing parents, up
// to a "|" mark), and the working directory.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/v3.h"

namespace {

int OpenForListing(DIR** handle, const char* system_path) {
  *handle = opendir(system_path);
  if (*handle == nullptr) return errno == ENOENT ? kV3FileNotFound : kV3FileFailed;
  return kV3FileOk;
}

int MakeOne(const char* marked_path) {
  char system_path[kV3PathMax];
  v3PathConvert(system_path, marked_path);  // cannot fail: a prefix of a converted path
  return mkdir(system_path, static_cast<mode_t>(kV3FileCreateBits)) == 0 ? 0 : errno;
}

// Creates the directory and whatever parents it lacks. The copy is cut at a
// "/" to go one level up and the "/" put back to come down again; walking
// back into a "|" mark or to the start of the path means the part that must
// already exist does not.
int CreateWithParents(const char* path) {
  char copy[kV3PathMax];
  std::memcpy(copy, path, std::strlen(path) + 1);
  size_t length = std::strlen(copy);
  if (length > 0 && copy[length - 1] == '/') copy[--length] = '\0';

  size_t cuts[kV3PathMax];  // where a "/" was replaced to go up a level
  size_t depth = 0;
  for (;;) {
    const int error = MakeOne(copy);
    if (error == 0) {
      if (depth == 0) return kV3FileOk;
      copy[cuts[--depth]] = '/';
      continue;
    }
    if (error != ENOENT) return kV3DirCreateFailed;
    size_t i = std::strlen(copy);
    for (;;) {
      if (i == 0) return kV3DirCreateFailed;
      --i;
      if (i == 0 || copy[i] == '|') return kV3DirCreateFailed;
      if (copy[i] == '/') break;
    }
    copy[i] = '\0';
    cuts[depth++] = i;
  }
}

}  // namespace

int v3DirOpen(v3Dir* dir, const char* path, uint32_t mode) {
  if (dir == nullptr) return kV3FileNoRecord;
  if (dir->open) return kV3DirBadState;
  if (mode != V3_DIR_EXISTS && mode != V3_DIR_OPEN && mode != V3_DIR_CREATE) return kV3DirBadMode;
  char system_path[kV3PathMax];
  if (v3PathConvert(system_path, path) != kV3FileOk) return kV3DirBadPath;
  std::memcpy(dir->path, path, std::strlen(path) + 1);

  if (mode == V3_DIR_CREATE) return CreateWithParents(path);

  DIR* handle = nullptr;
  if (const int r = OpenForListing(&handle, system_path); r != kV3FileOk) return r;
  if (mode == V3_DIR_EXISTS) {
    closedir(handle);
    return kV3FileOk;
  }
  dir->handle = handle;
  dir->entry_count = 0;
  dir->open = 1;
  return kV3FileOk;
}

int v3DirClose(v3Dir* dir) {
  if (dir == nullptr) return kV3FileNoRecord;
  if (!dir->open) return kV3DirBadState;
  const int closed = closedir(static_cast<DIR*>(dir->handle));
  std::memset(dir, 0, sizeof *dir);
  return closed == 0 ? kV3FileOk : kV3FileIoFailed;
}

int v3DirNext(v3Dir* dir, char* name) {
  if (dir == nullptr || name == nullptr) return kV3FileNoRecord;
  if (!dir->open) return kV3DirBadState;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(static_cast<DIR*>(dir->handle));
    if (entry == nullptr) return errno == 0 ? kV3FileNotFound : kV3FileIoFailed;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    // A name that does not fit a path of this layer could not be opened
    // through it either.
    const size_t length = std::strlen(entry->d_name);
    if (length >= kV3PathMax) continue;
    std::memcpy(name, entry->d_name, length + 1);
    ++dir->entry_count;
    return kV3FileOk;
  }
}

int v3CwdGet(char* out) {
  if (out == nullptr) return kV3CwdNoDestination;
  char buffer[kV3PathMax] = {};
  const bool known = getcwd(buffer, sizeof buffer) != nullptr;
  if (!known) buffer[0] = '\0';
  std::memcpy(out, buffer, sizeof buffer);
  return known ? kV3FileOk : kV3FileFailed;
}
