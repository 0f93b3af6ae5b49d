// The machine-ID guard: one small file per machine ID in a directory that
// every client on the machine shares. At start-up a client refuses to run
// when the file of its machine ID names another live process; its shutdown
// paths remove the file again. When the shared directory is not safe to use
// (another user's, a link, writable by others without the sticky bit), the
// client keeps its guard file in a directory of its user's own beside it,
// and says so in the log.
//
// Threads: the main thread takes the guard during start-up; the shutdown
// paths release it later. The path record is written on the first call and
// only read afterwards.
#ifndef TVX_LOCAL_GUARD_H
#define TVX_LOCAL_GUARD_H

#include <cstdint>

#include "lib/v3.h"

enum : uint32_t {
  kGuardTake = 0,     // check for another client, then write the file
  kGuardRelease = 2,  // remove the file
};

inline constexpr char kGuardDirectory[] = "/tmp/tvx/";

struct GuardState {
  // Where the guard files live. The shipped client always uses
  // kGuardDirectory; in-process tests point it at a directory of their own
  // (with its trailing "/") before the first call. The per-user directory
  // is this one's name with "-<user id>" added.
  char directory[kV3PathMax] = "/tmp/tvx/";
  // The guard file's path, built on the first take for a valid machine ID;
  // empty when the client runs unguarded.
  char path[kV3PathMax] = {};
  bool path_built = false;

  void Reset();
};
extern GuardState g_guard;

// Does nothing when the machine ID is outside 1..8. On a conflict it writes
// the conflict message, removes the file and ends the process with status 1.
void GuardMachineId(uint32_t mode);

#endif  // TVX_LOCAL_GUARD_H
