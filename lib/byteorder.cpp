// Big-endian loads and stores of 16-, 32- and 64-bit integers: every wire and
// signature integer goes through these, never through a cast of the buffer.
#include <cstddef>
#include <cstring>

#include "lib/v3.h"

namespace {

// Decided at run time: "ABCD" read as one 32-bit word equals 0x41424344 only
// on a big-endian host, where the 32- and 64-bit forms are plain copies.
// The compiler folds the test, so it is made at every call rather than kept
// in a global that a static initialiser elsewhere might read too early.
bool HostIsBigEndian() {
  static constexpr char kProbe[4] = {'A', 'B', 'C', 'D'};
  uint32_t word;
  std::memcpy(&word, kProbe, sizeof word);
  return word == 0x41424344u;
}

template <typename T>
T Assemble(const unsigned char* b) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | b[i]);
  return v;
}

template <typename T>
void Split(unsigned char* b, T v) {
  for (size_t i = sizeof(T); i-- > 0;) {
    b[i] = static_cast<unsigned char>(v);
    v = static_cast<T>(v >> 8);
  }
}

// Each reads its whole source before it writes, so source and destination
// may be the same place. Destinations are written with memcpy: a wire buffer
// has no alignment to offer.
template <typename T>
void Load(T* out, const void* src, bool plain_copy) {
  if (out == nullptr || src == nullptr) return;
  T v;
  if (plain_copy) {
    std::memcpy(&v, src, sizeof v);
  } else {
    v = Assemble<T>(static_cast<const unsigned char*>(src));
  }
  std::memcpy(out, &v, sizeof v);
}

template <typename T>
void Store(void* out, const T* in, bool plain_copy) {
  if (out == nullptr || in == nullptr) return;
  const T v = *in;
  unsigned char b[sizeof(T)];
  if (plain_copy) {
    std::memcpy(b, &v, sizeof b);
  } else {
    Split<T>(b, v);
  }
  std::memcpy(out, b, sizeof b);
}

}  // namespace

// The 16-bit forms always go byte by byte.
void v3LoadBE16(uint16_t* out, const void* src) { Load(out, src, false); }
void v3StoreBE16(void* out, const uint16_t* in) { Store(out, in, false); }
void v3LoadBE32(uint32_t* out, const void* src) { Load(out, src, HostIsBigEndian()); }
void v3StoreBE32(void* out, const uint32_t* in) { Store(out, in, HostIsBigEndian()); }
void v3LoadBE64(uint64_t* out, const void* src) { Load(out, src, HostIsBigEndian()); }
void v3StoreBE64(void* out, const uint64_t* in) { Store(out, in, HostIsBigEndian()); }
