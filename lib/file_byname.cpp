// Operations on files by name: wiping deletion, size queries, renaming and
// permission bits.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "lib/file_open.h"
#include "lib/v3.h"

int v3FileDelete(const char* path) {
  char system_path[kV3PathMax];
  if (v3PathConvert(system_path, path) != kV3FileOk) return kV3FileBadPath;
  // The exclusive lock keeps us from wiping a file another process is using:
  // that file is left as it is and the refusal returned. A symbolic link is
  // removed without following it: in a shared directory such as the guard's
  // under /tmp, anyone could point our name at a file of the volunteer's,
  // and the wipe would destroy it.
  v3File file{};
  const int opened = file_open::Open(&file, path, V3_FILE_WRITE | V3_FILE_SYNC,
                                     V3_LOCK_EXCLUSIVE, file_open::Links::kRefuse);
  if (opened == kV3FileNotFound) return kV3FileOk;
  if (opened == file_open::kSymbolicLink) {
    return unlink(system_path) == 0 || errno == ENOENT ? kV3FileOk : kV3FileFailed;
  }
  if (opened != kV3FileOk) return opened;
  const int wiped = v3FileWipe(&file, 0);
  v3FileClose(&file);
  if (wiped != kV3FileOk) return wiped;
  if (std::remove(system_path) != 0 && errno != ENOENT) return kV3FileFailed;
  return kV3FileOk;
}

int v3FileDeleteOwn(const char* path) {
  char system_path[kV3PathMax];
  if (v3PathConvert(system_path, path) != kV3FileOk) return kV3FileBadPath;
  v3File file{};
  const int opened = file_open::Open(&file, path, V3_FILE_WRITE | V3_FILE_SYNC,
                                     V3_LOCK_EXCLUSIVE, file_open::Links::kOwnPlainFile);
  if (opened == kV3FileNotFound) return kV3FileOk;
  // Whatever the name leads to is not ours alone: the name goes, the data
  // it shares with another name or another user stays as it is.
  if (opened == file_open::kSymbolicLink || opened == file_open::kNotPlainFile) {
    return unlink(system_path) == 0 || errno == ENOENT ? kV3FileOk : kV3FileFailed;
  }
  if (opened != kV3FileOk) return opened;
  const int wiped = v3FileWipe(&file, 0);
  v3FileClose(&file);
  if (wiped != kV3FileOk) return wiped;
  if (std::remove(system_path) != 0 && errno != ENOENT) return kV3FileFailed;
  return kV3FileOk;
}

int v3FileInfo(v3FileStat* info, const char* path) {
  if (info == nullptr) return kV3FileFailed;
  char system_path[kV3PathMax];
  if (v3PathConvert(system_path, path) != kV3FileOk) return kV3FileBadPath;
  struct stat st;
  if (stat(system_path, &st) != 0) return errno == ENOENT ? kV3FileNotFound : kV3FileFailed;
  info->size = static_cast<uint64_t>(st.st_size);
  return kV3FileOk;
}

int v3FileRename(const char* from, const char* to) {
  char system_from[kV3PathMax];
  char system_to[kV3PathMax];
  if (v3PathConvert(system_from, from) != kV3FileOk) return kV3FileBadPath;
  if (v3PathConvert(system_to, to) != kV3FileOk) return kV3FileBadPath;
  if (std::rename(system_from, system_to) != 0) {
    return errno == ENOENT ? kV3FileNotFound : kV3FileFailed;
  }
  return kV3FileOk;
}

int v3FileSetMode(const char* path, uint32_t permission_bits) {
  char system_path[kV3PathMax];
  if (v3PathConvert(system_path, path) != kV3FileOk) return kV3FileBadPath;
  if (permission_bits > 07777) return kV3FileBadMode;
  if (chmod(system_path, static_cast<mode_t>(permission_bits)) != 0) {
    return errno == ENOENT ? kV3FileNotFound : kV3FileFailed;
  }
  return kV3FileOk;
}
