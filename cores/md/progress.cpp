// Writing the progress record.
#include "cores/md/progress.h"

#include <cstring>

#include "cores/md/system.h"

namespace tvxcore {

bool WriteProgress(const std::string& path, const UnitRecord& unit, uint64_t digest,
                   uint32_t completed, ProgressState state) {
  ProgressRecord record{};
  std::memcpy(record.magic, "TVXP", 4);
  std::memcpy(record.name, unit.name, kNameSize);
  record.total_steps = unit.steps;
  record.completed_steps = completed;
  record.state = static_cast<uint32_t>(state);
  record.unit_digest = digest;
  // Progress is rewritten often and lost work is not at stake, so it is
  // replaced atomically but not forced to the disk.
  return WriteFileAtomically(path, &record, sizeof(record), false);
}

}  // namespace tvxcore
