// The progress record wuinfo_NN.dat that the client reads while the core
// runs (wire/progress_record.h lays out what the client reads), with the
// reference core's own fields in the rest.
#ifndef TVX_CORES_MD_PROGRESS_H
#define TVX_CORES_MD_PROGRESS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "cores/md/unit_format.h"
#include "wire/progress_record.h"

namespace tvxcore {

enum class ProgressState : uint32_t { kRunning = 0, kFinished = 1, kStopped = 2 };

struct ProgressRecord {
  char magic[4];          // "TVXP"
  char name[kNameSize];   // NUL-terminated
  uint32_t total_steps;
  uint32_t completed_steps;
  uint32_t state;         // ProgressState
  uint64_t unit_digest;
  unsigned char reserved[408];
};
inline constexpr size_t kProgressSize = kProgressRecordSize;
static_assert(sizeof(ProgressRecord) == kProgressSize);
// What the client reads lies where the client reads it.
static_assert(offsetof(ProgressRecord, name) == offsetof(UnitProgress, name));
static_assert(sizeof(ProgressRecord::name) == sizeof(UnitProgress::name));
static_assert(offsetof(ProgressRecord, total_steps) == offsetof(UnitProgress, total_steps));
static_assert(offsetof(ProgressRecord, completed_steps) == offsetof(UnitProgress, completed_steps));
static_assert(offsetof(ProgressRecord, state) == 92);
static_assert(offsetof(ProgressRecord, unit_digest) == 96);

// Rewrites the record as a whole; false when it cannot be written.
bool WriteProgress(const std::string& path, const UnitRecord& unit, uint64_t digest,
                   uint32_t completed, ProgressState state);

}  // namespace tvxcore

#endif  // TVX_CORES_MD_PROGRESS_H
