// The core's few operating-system services: the signal that asks it to
// stop, the probe of the client's process, its own priority and
// crash-safe file writes. (Random bytes for the secrets of the units
// tvx-mkunit writes come from lib/, which the server shares.)
// Everything else the core does goes through the C++ standard library.
#ifndef TVX_CORES_MD_SYSTEM_H
#define TVX_CORES_MD_SYSTEM_H

#include <cstddef>
#include <string>

namespace tvxcore {

// Installs the handler for SIGTERM and SIGINT (Ctrl-C at the client's
// terminal reaches the core too). Returns false when it cannot.
bool CatchStopSignals();
// True once a stop signal has arrived.
bool StopRequested();

// True while the process exists (also when it belongs to someone else).
bool ProcessExists(long pid);

// The priority the core runs at after LowerPriority.
struct Priority {
  bool idle_class;  // the idle scheduling class: runs only when nothing else wants the processor
  int nice;         // the nice value
};
// Lowers the core's own priority as the client asks: -priority 0 (the
// volunteer's "idle", the default) takes the idle scheduling class where
// the system has it, else nice 19; any other value ("low" is 96) takes nice
// 10. The core never raises the priority it was started with. Returns what
// it runs at now.
Priority LowerPriority(long priority);

// Replaces `path` with `size` bytes as one step: a reader sees the old file
// or the new one, never a part. With `durable` the bytes reach the disk
// before the rename, so a crash cannot leave an empty file in their place.
bool WriteFileAtomically(const std::string& path, const void* data, size_t size, bool durable);

}  // namespace tvxcore

#endif  // TVX_CORES_MD_SYSTEM_H
