// wuinfo_NN.dat, the progress record a running core rewrites and the client
// turns into unitinfo.txt: 512 bytes in the machine's byte order. The client
// reads only the unit's name and the two step counts; the rest belongs to
// the core (the reference core keeps its own fields there).
//
//  off size field            meaning
//    0   4  core_own_0       the core's own
//    4  80  name             the unit's name, NUL-terminated when shorter
//   84   4  total_steps      u32
//   88   4  completed_steps  u32
//   92 420  core_own_92      the core's own
//
// Standard headers only: the reference core, a program of its own, shares it.
#ifndef TVX_WIRE_PROGRESS_RECORD_H
#define TVX_WIRE_PROGRESS_RECORD_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

inline constexpr size_t kProgressRecordSize = 512;

struct UnitProgress {
  uint8_t core_own_0[4];
  char name[80];
  uint32_t total_steps;
  uint32_t completed_steps;
  uint8_t core_own_92[420];
};
static_assert(sizeof(UnitProgress) == kProgressRecordSize);
static_assert(std::is_trivially_copyable_v<UnitProgress>);
static_assert(offsetof(UnitProgress, name) == 4);
static_assert(offsetof(UnitProgress, total_steps) == 84);
static_assert(offsetof(UnitProgress, completed_steps) == 88);
static_assert(offsetof(UnitProgress, core_own_92) == 92);

// The record from the first kProgressRecordSize bytes of the file.
inline UnitProgress LoadUnitProgress(const unsigned char* bytes) {
  UnitProgress progress;
  std::memcpy(&progress, bytes, sizeof progress);
  return progress;
}

#endif  // TVX_WIRE_PROGRESS_RECORD_H
