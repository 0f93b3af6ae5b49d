// The number reader: bounds at both widths and bases, signs, white space,
// end positions, and what is stored when reading fails.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/v3.h"

namespace {

constexpr int64_t kNoEnd = -1;

struct Case {
  const char* text;
  uint32_t width;
  uint32_t base;
  int result;
  uint64_t value;     // what the value holds afterwards (it starts as kUntouched)
  int64_t end;        // offset of the end position, or kNoEnd when not stored
};

constexpr uint64_t kUntouched = 0x5A5A5A5A5A5A5A5Aull;
constexpr uint64_t kUntouched32 = 0x5A5A5A5Au;

const Case kCases[] = {
    {"42", 4, 10, 0, 42, 2},
    {" 42abc", 4, 10, 0, 42, 3},
    {"\t\n\v\f\r 7", 4, 10, 0, 7, 7},
    {"\xA0" "9", 4, 10, 0, 9, 2},  // byte 160 is white space too
    {"+15", 4, 10, 0, 15, 3},
    {"0", 8, 10, 0, 0, 1},
    {"00000000000000000000042", 4, 10, 0, 42, 23},
    {"4294967289", 4, 10, 0, 4294967289u, 10},
    {"4294967290", 4, 10, -1, kUntouched32, kNoEnd},
    {"4294967295", 4, 10, -1, kUntouched32, kNoEnd},
    {"FFFFFFEF", 4, 16, 0, 0xFFFFFFEFu, 8},
    {"ffffffef", 4, 16, 0, 0xFFFFFFEFu, 8},
    {"FFFFFFF0", 4, 16, -1, kUntouched32, kNoEnd},
    {"FFFFFFFFFFFFFFFF", 8, 16, 0, ~uint64_t{0}, 16},
    {"FFFFFFFFFFFFFFFFF", 8, 16, -1, kUntouched, kNoEnd},
    {"18446744073709551615", 8, 10, 0, ~uint64_t{0}, 20},
    {"18446744073709551616", 8, 10, -1, kUntouched, kNoEnd},
    {"99999999999999999999", 8, 10, -1, kUntouched, kNoEnd},
    {"0x1F", 8, 16, 0, 0, 1},  // no prefix: reads 0, stops at the x
    {"1fg", 4, 16, 0, 0x1F, 2},
    {"19a", 4, 10, 0, 19, 2},
    {"12.5", 4, 10, 0, 12, 2},
    {"-1", 4, 10, -1, kUntouched32, kNoEnd},
    {"-1", 8, 10, -1, kUntouched, kNoEnd},
    {"+-1", 8, 10, -1, kUntouched, kNoEnd},
    // With no digit a 4-byte value is still stored, as 0; an 8-byte one is not.
    {"", 4, 10, -1, 0, kNoEnd},
    {"abc", 4, 10, -1, 0, kNoEnd},
    {"   ", 4, 10, -1, 0, kNoEnd},
    {"+", 4, 10, -1, 0, kNoEnd},
    {"", 8, 10, -1, kUntouched, kNoEnd},
    {"abc", 8, 10, -1, kUntouched, kNoEnd},
    // Widths and bases the reader does not handle.
    {"42", 2, 10, -1, kUntouched, kNoEnd},
    {"42", 4, 0, -1, kUntouched, kNoEnd},
    {"42", 4, 1, -1, kUntouched, kNoEnd},
    {"42", 4, 37, -1, kUntouched, kNoEnd},
};

TEST(TextToInt, Table) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << "\" width " << c.width << " base " << c.base);
    // The value sits in an 8-byte slot so that a 4-byte read that wrote too
    // much would show in the upper half.
    uint64_t slot = kUntouched;
    const char* end = nullptr;
    EXPECT_EQ(v3TextToInt(&slot, c.width, &end, c.text, c.base), c.result);
    if (c.width == 4) {
      uint32_t low;
      std::memcpy(&low, &slot, sizeof low);
      uint32_t high;
      std::memcpy(&high, reinterpret_cast<const char*>(&slot) + 4, sizeof high);
      EXPECT_EQ(low, static_cast<uint32_t>(c.value));
      EXPECT_EQ(high, kUntouched32);
    } else {
      EXPECT_EQ(slot, c.value);
    }
    if (c.end == kNoEnd) {
      EXPECT_EQ(end, nullptr);
    } else {
      EXPECT_EQ(end, c.text + c.end);
    }
  }
}

TEST(TextToInt, EndPositionIsOptional) {
  uint32_t v = 0;
  EXPECT_EQ(v3TextToInt(&v, 4, nullptr, "123", 10), 0);
  EXPECT_EQ(v, 123u);
}

TEST(TextToInt, MissingArgumentsFail) {
  uint64_t v = kUntouched;
  const char* end = nullptr;
  EXPECT_EQ(v3TextToInt(nullptr, 8, &end, "1", 10), -1);
  EXPECT_EQ(v3TextToInt(&v, 8, &end, nullptr, 10), -1);
  EXPECT_EQ(v, kUntouched);
  EXPECT_EQ(end, nullptr);
}

// Values up to the smaller of the two bounds read back in both bases.
TEST(TextToInt, RoundTripsThroughTheFormatter) {
  const uint32_t samples[] = {0, 1, 9, 10, 255, 65535, 429496729, 4000000000u, 0xFFFFFFEFu};
  for (uint32_t n : samples) {
    for (uint32_t base : {10u, 16u}) {
      char text[32];
      v3Snprintf(text, sizeof text, base == 10 ? "%u" : "%X", n);
      uint32_t v = 0;
      const char* end = nullptr;
      EXPECT_EQ(v3TextToInt(&v, 4, &end, text, base), 0) << text;
      EXPECT_EQ(v, n);
      EXPECT_EQ(end, text + std::strlen(text));
    }
  }
}

}  // namespace
