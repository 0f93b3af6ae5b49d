// The number reader on any text, width and base. The first input byte picks
// the width (bit 0) and the base (the rest, refused bases included); the
// other bytes are the text, up to its first zero byte. Every accepted read is
// checked against a model that adds the digits up in 128 bits.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "lib/v3.h"

namespace {

constexpr uint64_t kUntouched = 0xA5A5A5A5A5A5A5A5ull;

struct Model {
  bool accepted = false;
  unsigned __int128 value = 0;
  size_t end = 0;
};

// What the reader must do: blanks, then an optional "+", then at least one
// digit of the base; a value too wide is refused. The 4-byte width refuses a
// value whose digits before the last already reach (2^32 - 1) / base.
Model Expected(const char* text, uint32_t width, uint32_t base) {
  Model m;
  if ((width != 4 && width != 8) || base < 2 || base > 36) return m;
  size_t i = 0;
  while (v3CharClass(static_cast<unsigned char>(text[i])) == kV3CharSpace) ++i;
  if (text[i] == '-') return m;
  if (text[i] == '+') ++i;
  const unsigned __int128 too_big = static_cast<unsigned __int128>(1) << 70;
  bool any = false;
  bool overflow = false;
  for (;; ++i) {
    const int d = v3CharClass(static_cast<unsigned char>(text[i]));
    if (d < 0 || static_cast<uint32_t>(d) >= base) break;
    any = true;
    if (m.value >= too_big) overflow = true;  // the reader refuses long before this
    if (!overflow) m.value = m.value * base + static_cast<unsigned>(d);
  }
  if (!any || overflow) return m;
  const unsigned __int128 limit = width == 8 ? ~uint64_t{0} : 0xFFFFFFFFu;
  if (m.value > limit) return m;
  if (width == 4 && m.value / base >= 0xFFFFFFFFu / base) return m;
  m.accepted = true;
  m.end = i;
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tvxfuzz::InputReader in(data, size);
  const uint8_t control = in.Byte();
  const uint32_t width = (control & 1) != 0 ? 8 : 4;
  const uint32_t base = control >> 1;     // 0..127
  const std::string text(in.RestText());  // ends at the first zero byte for the reader

  uint64_t value = kUntouched;
  const char* end = nullptr;
  const int r = v3TextToInt(&value, width, &end, text.c_str(), base);
  const Model m = Expected(text.c_str(), width, base);

  tvxfuzz::Expect((r == 0) == m.accepted, "accepted exactly when the model accepts");
  if (r != 0) {
    tvxfuzz::Expect(end == nullptr, "a refused read leaves the end alone");
    return 0;
  }
  tvxfuzz::Expect(end == text.c_str() + m.end, "the end is just past the last digit");
  if (width == 8) {
    tvxfuzz::Expect(value == static_cast<uint64_t>(m.value), "the 8-byte value");
  } else {
    tvxfuzz::Expect(static_cast<uint32_t>(value) == static_cast<uint32_t>(m.value),
                    "the 4-byte value");
    tvxfuzz::Expect(value >> 32 == kUntouched >> 32, "a 4-byte read writes 4 bytes only");
  }
  return 0;
}
