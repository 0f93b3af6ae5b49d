// Big-endian loads and stores of 16-, 32- and 64-bit integers: every wire and
// signature integer goes through these, never through a cast of the buffer.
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

// Each load reads all its bytes before it writes, so source and destination
// may be the same place.
uint32_t Assemble32(const unsigned char* b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

void Split32(unsigned char* b, uint32_t v) {
  b[0] = static_cast<unsigned char>(v >> 24);
  b[1] = static_cast<unsigned char>(v >> 16);
  b[2] = static_cast<unsigned char>(v >> 8);
  b[3] = static_cast<unsigned char>(v);
}

}  // namespace

void v3LoadBE16(uint16_t* out, const void* src) {
  if (out == nullptr || src == nullptr) return;
  const auto* b = static_cast<const unsigned char*>(src);
  const uint16_t v = static_cast<uint16_t>((b[0] << 8) | b[1]);
  std::memcpy(out, &v, sizeof v);
}

void v3StoreBE16(void* out, const uint16_t* in) {
  if (out == nullptr || in == nullptr) return;
  const uint16_t v = *in;
  const unsigned char b[2] = {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  std::memcpy(out, b, sizeof b);
}

void v3LoadBE32(uint32_t* out, const void* src) {
  if (out == nullptr || src == nullptr) return;
  uint32_t v;
  if (HostIsBigEndian()) {
    std::memcpy(&v, src, sizeof v);
  } else {
    v = Assemble32(static_cast<const unsigned char*>(src));
  }
  std::memcpy(out, &v, sizeof v);
}

void v3StoreBE32(void* out, const uint32_t* in) {
  if (out == nullptr || in == nullptr) return;
  const uint32_t v = *in;
  unsigned char b[4];
  if (HostIsBigEndian()) {
    std::memcpy(b, &v, sizeof b);
  } else {
    Split32(b, v);
  }
  std::memcpy(out, b, sizeof b);
}

void v3LoadBE64(uint64_t* out, const void* src) {
  if (out == nullptr || src == nullptr) return;
  uint64_t v;
  if (HostIsBigEndian()) {
    std::memcpy(&v, src, sizeof v);
  } else {
    const auto* b = static_cast<const unsigned char*>(src);
    v = (uint64_t{Assemble32(b)} << 32) | Assemble32(b + 4);
  }
  std::memcpy(out, &v, sizeof v);
}

void v3StoreBE64(void* out, const uint64_t* in) {
  if (out == nullptr || in == nullptr) return;
  const uint64_t v = *in;
  unsigned char b[8];
  if (HostIsBigEndian()) {
    std::memcpy(b, &v, sizeof b);
  } else {
    Split32(b, static_cast<uint32_t>(v >> 32));
    Split32(b + 4, static_cast<uint32_t>(v));
  }
  std::memcpy(out, b, sizeof b);
}
