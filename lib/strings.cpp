// Bounded string operations and the character classes the number reader
// uses. Sizes and counts are unsigned 64-bit; no operation reads past the
// count it is given or writes through a missing pointer.
#include <array>
#include <cstring>

#include "lib/v3.h"

namespace {

constexpr std::array<signed char, 256> MakeCharClasses() {
  std::array<signed char, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = kV3CharOther;
  for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<signed char>(c - '0');
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = static_cast<signed char>(c - 'A' + 10);
  for (int c = 'a'; c <= 'z'; ++c) table[c] = static_cast<signed char>(c - 'a' + 10);
  for (int c = 8; c <= 13; ++c) table[c] = kV3CharSpace;
  table[' '] = kV3CharSpace;
  table[160] = kV3CharSpace;
  table['+'] = kV3CharSign;
  table['-'] = kV3CharSign;
  table['.'] = kV3CharPoint;
  return table;
}

constexpr std::array<signed char, 256> kCharClasses = MakeCharClasses();

// Length of text, looking at no more than limit characters.
uint64_t BoundedLength(const char* text, uint64_t limit) {
  uint64_t n = 0;
  while (n < limit && text[n] != '\0') ++n;
  return n;
}

}  // namespace

int v3CharClass(unsigned char c) { return kCharClasses[c]; }

uint64_t v3StrLen(const char* text) {
  if (text == nullptr) return 0;
  return std::strlen(text);
}

int v3StrCopy(char* dst, const char* src, uint64_t size) {
  if (dst == nullptr || src == nullptr || size == 0) return -1;
  // A source that does not fit is refused whole: a cut text could turn into
  // a different, valid-looking value.
  const uint64_t length = BoundedLength(src, size);
  if (length >= size) return -1;
  std::memmove(dst, src, length + 1);
  return 0;
}

int v3StrCompare(const char* a, const char* b, uint64_t count) {
  if (a == nullptr || b == nullptr || count == 0) return a == b ? 0 : -1;
  for (uint64_t i = 0; i < count; ++i) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[i]);
    if (ca != cb || ca == 0) return ca - cb;
  }
  return 0;
}

const char* v3StrChar(const char* text, int ch, uint64_t count) {
  if (text == nullptr) return nullptr;
  const char wanted = static_cast<char>(ch);
  for (uint64_t i = 0; i < count; ++i) {
    if (text[i] == wanted) return text + i;
    if (text[i] == '\0') break;
  }
  return nullptr;
}

// The whole occurrence must lie within the first size characters: callers
// hand in received data that need not be zero-terminated at size.
const char* v3StrFind(const char* text, const char* pattern, uint64_t size) {
  if (text == nullptr || pattern == nullptr || pattern[0] == '\0') return nullptr;
  const uint64_t pattern_length = BoundedLength(pattern, size);
  if (pattern_length >= size) return nullptr;
  const uint64_t text_length = BoundedLength(text, size);
  for (uint64_t at = 0; at + pattern_length <= text_length; ++at) {
    if (std::memcmp(text + at, pattern, pattern_length) == 0) return text + at;
  }
  return nullptr;
}
