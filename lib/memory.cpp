// Heap blocks and raw byte operations. Lengths arrive as 64-bit values but
// the client's address space is 32 bits wide, so anything that does not fit
// in 32 bits is refused before it reaches the system allocator.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sys/sysinfo.h>

#include "lib/v3.h"

namespace {

constexpr uint64_t kLengthLimit = uint64_t{1} << 32;
constexpr uint64_t kGranule = 16;

bool FitsIn32(uint64_t length) { return length < kLengthLimit; }

// Rounds up to the next multiple of 16; 0 when the rounded size would no
// longer fit in 32 bits.
uint64_t RoundedSize(uint64_t length) {
  if (!FitsIn32(length)) return 0;
  const uint64_t size = (length + kGranule - 1) & ~(kGranule - 1);
  return FitsIn32(size) ? size : 0;
}

}  // namespace

void* v3MemAlloc(uint64_t length, uint32_t kind) {
  if (kind != kV3MemOrdinary || length == 0) return nullptr;
  const uint64_t size = RoundedSize(length);
  if (size == 0) return nullptr;
  return std::calloc(1, static_cast<size_t>(size));
}

void* v3MemRealloc(void* block, uint64_t length, uint32_t kind) {
  if (length == 0) {
    std::free(block);
    return nullptr;
  }
  if (kind == kV3MemSecure) {
    v3Printf("Secure memory requested, but not available.\n");
    return nullptr;
  }
  const uint64_t size = RoundedSize(length);
  if (size == 0) return nullptr;
  // On failure the system leaves the old block untouched; the caller still
  // owns it and must free it.
  return std::realloc(block, static_cast<size_t>(size));
}

void v3MemFree(void* block) { std::free(block); }

int v3MemCopy(void* dst, const void* src, uint64_t length) {
  if (dst == nullptr || src == nullptr || !FitsIn32(length)) return -1;
  if (dst == src || length == 0) return 0;
  std::memmove(dst, src, static_cast<size_t>(length));
  return 0;
}

int v3MemSet(void* block, uint64_t length, uint8_t byte) {
  if (block == nullptr || !FitsIn32(length)) return -1;
  std::memset(block, byte, static_cast<size_t>(length));
  return 0;
}

int v3MemCompare(const void* a, const void* b, uint64_t length) {
  if (a == nullptr || b == nullptr || length == 0 || !FitsIn32(length)) return a == b ? 0 : -1;
  const auto* pa = static_cast<const unsigned char*>(a);
  const auto* pb = static_cast<const unsigned char*>(b);
  for (uint64_t i = 0; i < length; ++i) {
    if (pa[i] != pb[i]) return int{pa[i]} - int{pb[i]};
  }
  return 0;
}

void* v3MemOffset(void* pointer, uint64_t length) {
  if (pointer == nullptr || !FitsIn32(length)) return nullptr;
  const auto base = reinterpret_cast<uintptr_t>(pointer);
  if (length > UINTPTR_MAX - base) return nullptr;
  return reinterpret_cast<void*>(base + static_cast<uintptr_t>(length));
}

int v3MemInfo(uint64_t* total) {
  if (total == nullptr) return -1;
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return -1;
  *total = uint64_t{info.totalram} * uint64_t{info.mem_unit};
  return 0;
}
