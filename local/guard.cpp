// The machine-ID guard file: "f%d" with the machine ID in the guard
// directory, holding the owner's process ID and working directory as two
// text lines. The directory is shared by every user of the machine, so the
// file is read, written and removed without following a link planted at its
// path, and only a bounded amount of it is ever read.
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

// False when the path does not fit: the client then runs unguarded, as it
// does whenever the guard file cannot be used.
bool BuildPath(uint32_t machine_id) {
  if (g_guard.path_built) return g_guard.path[0] != '\0';
  g_guard.path_built = true;
  const int length = std::snprintf(g_guard.path, sizeof g_guard.path, "%sf%d", g_guard.directory,
                                   static_cast<int>(machine_id));
  if (length < 0 || static_cast<size_t>(length) >= sizeof g_guard.path) {
    g_guard.path[0] = '\0';
    return false;
  }
  v3Dir dir{};
  (void)v3DirOpen(&dir, g_guard.directory, V3_DIR_CREATE);  // an existing directory is fine
  return true;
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

void CheckForConflict(uint64_t own_pid, uint32_t machine_id) {
  char bytes[kReadMax];
  uint64_t count = 0;
  if (v3FileReadNoFollow(g_guard.path, bytes, sizeof bytes, &count) != kV3FileOk) return;
  const GuardRecord record = ParseRecord(bytes, static_cast<size_t>(count));
  if (record.pid == 0 || record.pid == own_pid) return;
  // A refused probe (no permission) still means the process exists.
  if (v3ProcessSignal(record.pid, 0) != 0) return;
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

void WriteRecord(uint64_t own_pid) {
  char text[32 + kV3PathMax + 2];
  int length = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(own_pid));
  char cwd[kV3PathMax];
  if (v3CwdGet(cwd) == kV3FileOk) {
    length += std::snprintf(text + length, sizeof text - static_cast<size_t>(length), "%.256s\n", cwd);
  }
  (void)v3FileWriteNoFollow(g_guard.path, text, static_cast<uint64_t>(length));
}

// The file is removed only while it records this process: a client that
// ends before it took the guard (a configuration run, a refused start) must
// not remove the guard of another client that runs with the same machine ID.
void ReleaseOwnRecord(uint64_t own_pid) {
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
  if (!BuildPath(machine_id)) return;
  const uint64_t own_pid = v3ProcessId();
  if (mode == kGuardRelease) {
    ReleaseOwnRecord(own_pid);
    return;
  }
  CheckForConflict(own_pid, machine_id);
  WriteRecord(own_pid);
}
