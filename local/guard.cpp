// The machine-ID guard file: "f%d" with the machine ID in the guard
// directory, holding the owner's process ID and working directory as two
// text lines. The directory is shared by every user of the machine, so the
// directory is used only when no other user can redirect or replace what is
// kept in it, the file is read, written and removed without following a
// link planted at its path, a guard file of another user is never taken for
// ours, and only a bounded amount of it is ever read. When the shared
// directory cannot be used, this user's clients share one of their own.
#include "local/guard.h"

#include <cstdio>
#include <cstring>

#include "local/log.h"
#include "local/settings.h"

GuardState g_guard;

namespace {

constexpr uint32_t kFirstMachineId = 1;
constexpr uint32_t kLastMachineId = 8;

// What is read of the file: the first line (at most 255 characters), then
// at most 256 characters of the rest.
constexpr size_t kFirstLineMax = 255;
constexpr size_t kRestMax = 256;
constexpr size_t kReadMax = kFirstLineMax + kRestMax;

constexpr int kConflictExitStatus = 1;

bool MachineIdGuarded(uint32_t id) { return id >= kFirstMachineId && id <= kLastMachineId; }

// Guard files are plain records anyone may read; only their writer changes
// them.
constexpr uint32_t kGuardFileBits = 0644;
// The shared directory lets every user's clients add their files and, being
// sticky, remove only their own; the per-user one is for its owner alone.
constexpr uint32_t kSharedDirectoryBits = 01777;
constexpr uint32_t kPrivateDirectoryBits = 0700;
constexpr uint32_t kOthersWrite = 0022;
constexpr uint32_t kWorldWrite = 0002;
constexpr uint32_t kSticky = 01000;
constexpr uint64_t kRootUser = 0;

enum class Sharing { kShared, kPrivate };

// Whether a directory is safe to keep this user's guard file in. A link is
// never followed: whoever planted it would choose where our files go. A
// directory of another user is theirs to empty or fill as they like, so
// only our own counts, or root's when it is laid out for sharing (writable
// by all, sticky). Beside its owner, nobody may write to it unless it is
// sticky, where others cannot remove or replace what we put there.
bool SafeDirectory(const char* directory, Sharing sharing) {
  v3PathInfo info{};
  if (v3PathLinkInfo(&info, directory) != kV3FileOk || info.kind != V3_PATH_DIR) return false;
  const uint64_t user = v3ProcessUser();
  const bool sticky = (info.bits & kSticky) != 0;
  if (sharing == Sharing::kPrivate) return info.owner == user && (info.bits & kOthersWrite) == 0;
  if (info.owner == user) return (info.bits & kOthersWrite) == 0 || sticky;
  return info.owner == kRootUser && sticky && (info.bits & kWorldWrite) != 0;
}

// Creates the directory when missing (a failure, such as an existing one,
// is not one) and judges it.
bool PrepareDirectory(const char* directory, Sharing sharing) {
  v3Dir dir{};
  if (v3DirOpen(&dir, directory, V3_DIR_CREATE) == kV3FileOk) {
    // Created with the layer's bits less the umask: the intended ones are
    // set exactly.
    (void)v3DirSetMode(directory,
                       sharing == Sharing::kShared ? kSharedDirectoryBits : kPrivateDirectoryBits);
  }
  return SafeDirectory(directory, sharing);
}

// "<guard directory without its last '/'>-<user>/": where this user's
// clients keep their guard files when the shared directory cannot be used.
void BuildPrivateDirectory(char* out, size_t size) {
  size_t length = std::strlen(g_guard.directory);
  while (length > 1 && g_guard.directory[length - 1] == '/') --length;
  const int made = std::snprintf(out, size, "%.*s-%llu/", static_cast<int>(length), g_guard.directory,
                                 static_cast<unsigned long long>(v3ProcessUser()));
  if (made < 0 || static_cast<size_t>(made) >= size) out[0] = '\0';
}

// False when the path does not fit.
bool BuildPath(const char* directory, uint32_t machine_id) {
  const int length = std::snprintf(g_guard.path, sizeof g_guard.path, "%sf%d", directory,
                                   static_cast<int>(machine_id));
  if (length < 0 || static_cast<size_t>(length) >= sizeof g_guard.path) {
    g_guard.path[0] = '\0';
    return false;
  }
  return true;
}

// A guard file that another user made (in the shared directory, where they
// may add names) is not ours: it neither ends this client nor takes its
// record.
bool ForeignFileAt(const char* path) {
  v3PathInfo info{};
  return v3PathLinkInfo(&info, path) == kV3FileOk && info.owner != v3ProcessUser();
}

// The recorded process ID: leading blanks, then decimal digits. Anything
// else reads as 0 (no owner); a number too large for a process ID is kept
// large so that the probe refuses it.
uint64_t ParseProcessId(const char* text, size_t length) {
  size_t i = 0;
  while (i < length && (text[i] == ' ' || text[i] == '\t')) ++i;
  uint64_t value = 0;
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (value < (uint64_t{1} << 40)) value = value * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  return value;
}

// Splits what was read into the first line and the other client's
// directory (the rest up to its first line end).
struct GuardRecord {
  uint64_t pid = 0;
  char directory[kRestMax + 1] = {};
};

GuardRecord ParseRecord(const char* bytes, size_t count) {
  GuardRecord record;
  const size_t head = count < kFirstLineMax ? count : kFirstLineMax;
  const void* newline = std::memchr(bytes, '\n', head);
  const size_t first = newline != nullptr ? static_cast<size_t>(static_cast<const char*>(newline) - bytes) + 1 : head;
  record.pid = ParseProcessId(bytes, first);
  const char* rest = bytes + first;
  size_t rest_length = count - first;
  if (rest_length > kRestMax) rest_length = kRestMax;
  size_t keep = 0;
  while (keep < rest_length && rest[keep] != '\n' && rest[keep] != '\0') ++keep;
  std::memcpy(record.directory, rest, keep);
  record.directory[keep] = '\0';
  return record;
}

// False when the file turned out to belong to another user.
bool CheckForConflict(uint64_t own_pid, uint32_t machine_id) {
  char bytes[kReadMax];
  uint64_t count = 0;
  const int read = v3FileReadNoFollow(g_guard.path, bytes, sizeof bytes, &count);
  if (read == kV3FileNotOurs) return false;
  if (read != kV3FileOk) return true;
  const GuardRecord record = ParseRecord(bytes, static_cast<size_t>(count));
  if (record.pid == 0 || record.pid == own_pid) return true;
  // A refused probe (no permission) still means the process exists.
  if (v3ProcessSignal(record.pid, 0) != 0) return true;
  LogRawPrintf("\nA potential conflict was detected:\n");
  LogRawPrintf("\nProcess %u is currently running and may also be a client with Mach. ID %u.\n",
               static_cast<unsigned>(record.pid), machine_id);
  LogRawPrintf(
      "Program will now exit. Upon restart, this check will not be done -- \nyou may wish to check that no "
      "client is currently running in\n%s before restarting.\n\n",
      record.directory);
  (void)v3FileDeleteNoFollow(g_guard.path);
  v3ProcessExit(kConflictExitStatus);
}

// False when the file turned out to belong to another user. Any other
// failure leaves the client unguarded, as a guard file that cannot be
// written always has.
bool WriteRecord(uint64_t own_pid) {
  char text[32 + kV3PathMax + 2];
  int length = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(own_pid));
  char cwd[kV3PathMax];
  if (v3CwdGet(cwd) == kV3FileOk) {
    length += std::snprintf(text + length, sizeof text - static_cast<size_t>(length), "%.256s\n", cwd);
  }
  return v3FileWriteNoFollow(g_guard.path, text, static_cast<uint64_t>(length), kGuardFileBits) !=
         kV3FileNotOurs;
}

// Checks and takes the guard in one directory; false when the directory or
// the guard file in it is not ours to use.
bool TakeIn(const char* directory, Sharing sharing, uint64_t own_pid, uint32_t machine_id) {
  if (!PrepareDirectory(directory, sharing) || !BuildPath(directory, machine_id) ||
      ForeignFileAt(g_guard.path) || !CheckForConflict(own_pid, machine_id) ||
      !WriteRecord(own_pid)) {
    g_guard.path[0] = '\0';
    return false;
  }
  return true;
}

void Take(uint64_t own_pid, uint32_t machine_id) {
  if (TakeIn(g_guard.directory, Sharing::kShared, own_pid, machine_id)) return;
  char private_directory[kV3PathMax];
  BuildPrivateDirectory(private_directory, sizeof private_directory);
  if (private_directory[0] != '\0') {
    if (LogLevel(3)) {
      LogPrintf("+ The machine-ID guard directory %s is not safe to use; using %s instead.\n",
                g_guard.directory, private_directory);
    }
    if (TakeIn(private_directory, Sharing::kPrivate, own_pid, machine_id)) return;
  }
  if (LogLevel(3)) {
    LogPrintf("+ No safe machine-ID guard directory could be used; running without the machine-ID guard.\n");
  }
}

// The file is removed only while it records this process: a client that
// ends before it took the guard (a configuration run, a refused start) must
// not remove the guard of another client that runs with the same machine ID.
void ReleaseOwnRecord(uint64_t own_pid) {
  if (g_guard.path[0] == '\0') return;
  char bytes[kReadMax];
  uint64_t count = 0;
  if (v3FileReadNoFollow(g_guard.path, bytes, sizeof bytes, &count) != kV3FileOk) return;
  if (ParseRecord(bytes, static_cast<size_t>(count)).pid != own_pid) return;
  (void)v3FileDeleteNoFollow(g_guard.path);
}

}  // namespace

void GuardState::Reset() {
  std::snprintf(directory, sizeof directory, "%s", kGuardDirectory);
  path[0] = '\0';
  path_built = false;
}

void GuardMachineId(uint32_t mode) {
  const uint32_t machine_id = g_settings.machine_id;
  if (!MachineIdGuarded(machine_id)) return;
  const uint64_t own_pid = v3ProcessId();
  if (mode == kGuardRelease) {
    ReleaseOwnRecord(own_pid);
    return;
  }
  // The directory is chosen and the path built once per process; a later
  // take checks and writes the same file, and the release removes it.
  if (g_guard.path_built) {
    if (g_guard.path[0] != '\0' && CheckForConflict(own_pid, machine_id)) (void)WriteRecord(own_pid);
    return;
  }
  g_guard.path_built = true;
  Take(own_pid, machine_id);
}
