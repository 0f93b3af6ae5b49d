// The start-up check that the working directory is the volunteer's alone to
// change.
#include "local/own_directory.h"

#include "lib/v3.h"
#include "local/log.h"

namespace {

constexpr uint32_t kGroupWrite = 0020;
constexpr uint32_t kWorldWrite = 0002;
constexpr uint32_t kSticky = 01000;
constexpr uint64_t kRootUser = 0;

constexpr char kWorkingDirectory[] = ".";
constexpr char kWorkDirectory[] = "work";

[[noreturn]] void Refuse(const char* directory) {
  LogRawPrintf(
      "\nThe directory %s can be changed by other users of this machine,\n"
      "who could make Tarvex overwrite files of yours through it.\n"
      "Please run Tarvex from a directory that only you can write to.\n\n",
      directory);
  v3ProcessExit(-1);
}

}  // namespace

// The checks run from the entry's kind to its owner to its write bits, and the first that decides
// ends the test. Only a missing path passes without details; a lookup that fails in another way
// counts as unsafe.
bool DirectorySafeToWriteIn(const char* path) {
  v3PathInfo info{};
  const int r = v3PathLinkInfo(&info, path);
  if (r == kV3FileNotFound) return true;
  if (r != kV3FileOk) return false;
  const uint64_t user = v3ProcessUser();
  if (info.kind == V3_PATH_LINK) return info.owner == user;
  if (info.kind != V3_PATH_DIR) return false;
  if (info.owner != user && info.owner != kRootUser) return false;
  // In a sticky directory, users who own neither an entry nor the directory cannot remove or
  // rename that entry, so write bits no longer matter: root's 01777 passes here, while 0777 fails
  // on the next line.
  if ((info.bits & kSticky) != 0) return true;
  if ((info.bits & kWorldWrite) != 0) return false;
  return (info.bits & kGroupWrite) == 0 || info.group == v3ProcessGroup();
}

void RefuseUnsafeWorkingDirectory() {
  if (!DirectorySafeToWriteIn(kWorkingDirectory)) {
    char directory[kV3PathMax];
    // Without a path to show, the message falls back to ".".
    if (v3CwdGet(directory) != kV3FileOk) directory[0] = '\0';
    Refuse(directory[0] != '\0' ? directory : kWorkingDirectory);
  }
  if (!DirectorySafeToWriteIn(kWorkDirectory)) Refuse("work/");
}
