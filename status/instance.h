// What tvx5-status knows of one client instance, read from the instance's
// own files without writing any of them: the machine ID (client.cfg), the
// guard file's process and whether it lives, the current unit of queue.dat
// with its progress, run time and deadline, the results waiting to be sent
// and the last complete line of the log.
#ifndef TVX_STATUS_INSTANCE_H
#define TVX_STATUS_INSTANCE_H

#include <cstdint>
#include <string>

#include "lib/v3.h"

struct InstanceStatus {
  std::string dir;
  // Set when the directory could not be read as an instance; nothing else
  // is then meaningful.
  std::string error;

  uint32_t machine_id = 0;
  bool guard_found = false;  // a guard file of this instance's owner
  uint64_t pid = 0;          // the process the guard file records
  bool running = false;      // that process exists

  bool has_unit = false;  // the current slot holds a unit
  uint32_t slot = 0;
  bool unit_done = false;  // finished, its result not yet returned
  std::string unit_name;   // from the progress record or unitinfo.txt; may be empty
  std::string core_name;
  int64_t progress = -1;     // percent; -1 when unknown
  int64_t run_seconds = -1;  // since the download, or download to finish; -1 unknown
  bool has_deadline = false;
  v3Time deadline{};

  uint32_t results_waiting = 0;  // DONE slots
  bool has_log_line = false;
  std::string log_line;
};

struct StatusOptions {
  std::string guard_dir = "/tmp/tvx/";
  int64_t now_seconds = 0;  // the current time, seconds since 2000-01-01 UTC
};

// Reads the instance in `dir`. Never fails: what cannot be read is said in
// `error` or left unknown.
InstanceStatus ReadInstance(const std::string& dir, const StatusOptions& options);

#endif  // TVX_STATUS_INSTANCE_H
