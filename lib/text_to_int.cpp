// Reads an unsigned number from text: the client's only number reader, used
// for configuration values, command-line arguments and console answers.
#include <cstring>

#include "lib/v3.h"

namespace {

constexpr uint32_t kMax32 = 0xFFFFFFFFu;
constexpr uint64_t kMax64 = ~uint64_t{0};

int ClassOf(const char* p) { return v3CharClass(static_cast<unsigned char>(*p)); }

}  // namespace

int v3TextToInt(void* value, uint32_t width, const char** end, const char* text, uint32_t base) {
  if (value == nullptr || text == nullptr || (width != 4 && width != 8) || base < 2 || base > 36) {
    return -1;
  }
  const char* p = text;
  while (ClassOf(p) == kV3CharSpace) ++p;
  if (*p == '-') return -1;  // only unsigned values are read
  if (*p == '+') ++p;

  // The 4-byte bound is deliberately one digit cautious: it refuses the few
  // values just below 2^32 (4294967290 and up) rather than test each digit.
  const uint64_t bound32 = kMax32 / base;
  uint64_t v = 0;
  bool any_digit = false;
  for (int digit = ClassOf(p); digit >= 0 && static_cast<uint32_t>(digit) < base; digit = ClassOf(++p)) {
    const auto d = static_cast<uint64_t>(digit);
    if (width == 4 ? v >= bound32 : v > (kMax64 - d) / base) return -1;
    v = v * base + d;
    any_digit = true;
  }

  if (width == 4) {
    const auto v32 = static_cast<uint32_t>(v);
    std::memcpy(value, &v32, sizeof v32);
  } else if (any_digit) {
    std::memcpy(value, &v, sizeof v);
  }
  if (!any_digit) return -1;
  if (end != nullptr) *end = p;
  return 0;
}
