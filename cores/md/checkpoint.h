// The checkpoint wucheckpoint_NN.dat: the whole simulation state as raw
// doubles in the machine's byte order, so that a resumed run continues
// with exactly the bits it stopped with. It is for this machine only and
// never leaves it.
//
// Layout: "TVXC", u32 version, u64 digest of the unit file, u32 particle
// count, u32 steps done, u32 exit instruction done, u32 0, five doubles
// (potential, virial, sum of temperatures, initial total energy, largest
// drift), then origin, positions, velocities and forces (3 doubles per
// particle each), then the FNV-1a of all that.
#ifndef TVX_CORES_MD_CHECKPOINT_H
#define TVX_CORES_MD_CHECKPOINT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "cores/md/simulation.h"
#include "cores/md/unit_format.h"

namespace tvxcore {

struct CheckpointHeader {
  char magic[4];
  uint32_t version;
  uint64_t unit_digest;
  uint32_t particles;
  uint32_t step;
  uint32_t exit_fired;
  uint32_t reserved;
  double potential;
  double virial;
  double sum_temperature;
  double initial_total;
  double max_drift;
};
static_assert(sizeof(CheckpointHeader) == 72);
static_assert(offsetof(CheckpointHeader, unit_digest) == 8 && offsetof(CheckpointHeader, step) == 20);
static_assert(offsetof(CheckpointHeader, potential) == 32 && offsetof(CheckpointHeader, max_drift) == 64);

size_t CheckpointSize(uint32_t particles);

// Durable and atomic: after a crash there is either the old checkpoint or
// the new one.
bool SaveCheckpoint(const std::string& path, const UnitRecord& unit, uint64_t digest,
                    const SimState& state);

enum class CheckpointLoad {
  kLoaded,
  kNone,          // no checkpoint file
  kOtherUnit,     // left by another unit in this slot
  kDamaged,       // wrong size, magic or checksum, or impossible values
};

CheckpointLoad LoadCheckpoint(const std::string& path, const UnitRecord& unit, uint64_t digest,
                              SimState* state);

}  // namespace tvxcore

#endif  // TVX_CORES_MD_CHECKPOINT_H
