// Big-endian loads and stores: fixed byte patterns, round trips, conversion
// in place, and missing pointers.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "lib/v3.h"

namespace {

using Bytes8 = std::array<unsigned char, 8>;

TEST(ByteOrder, Load32ReadsMostSignificantByteFirst) {
  const unsigned char bytes[4] = {0xDE, 0xAF, 0x0F, 0xAD};
  uint32_t v = 0;
  v3LoadBE32(&v, bytes);
  EXPECT_EQ(v, 0xDEAF0FADu);
}

TEST(ByteOrder, Store32WritesMostSignificantByteFirst) {
  const uint32_t v = 0xDEAF0FADu;
  // Six bytes for a four-byte store: the 1 at either end shows a write outside the target.
  unsigned char bytes[6] = {1, 1, 1, 1, 1, 1};
  v3StoreBE32(bytes + 1, &v);
  const unsigned char want[6] = {1, 0xDE, 0xAF, 0x0F, 0xAD, 1};
  EXPECT_EQ(std::memcmp(bytes, want, sizeof want), 0);
}

TEST(ByteOrder, Load64Of512) {
  // Just the second lowest byte is set, 2 * 256 = 512. Read in the opposite order, the same bytes
  // would give 2 * 2^48.
  const Bytes8 bytes = {0, 0, 0, 0, 0, 0, 0x02, 0};
  uint64_t v = 0;
  v3LoadBE64(&v, bytes.data());
  EXPECT_EQ(v, 512u);
}

TEST(ByteOrder, SixtyFourBitRoundTripAndLayout) {
  const uint64_t v = 0x0123456789ABCDEFull;
  Bytes8 bytes{};
  v3StoreBE64(bytes.data(), &v);
  // The eight bytes all differ, so swapping any two of them is noticed; the round trip alone would
  // pass with a wrong but symmetric order.
  EXPECT_EQ(bytes, (Bytes8{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}));
  uint64_t back = 0;
  v3LoadBE64(&back, bytes.data());
  EXPECT_EQ(back, v);
}

TEST(ByteOrder, SixteenBitRoundTripAndLayout) {
  const uint16_t v = 0xBEEF;
  unsigned char bytes[2] = {};
  v3StoreBE16(bytes, &v);
  EXPECT_EQ(bytes[0], 0xBE);
  EXPECT_EQ(bytes[1], 0xEF);
  uint16_t back = 0;
  v3LoadBE16(&back, bytes);
  EXPECT_EQ(back, 0xBEEF);
}

// Loads and stores read unaligned places: a wire buffer has no alignment.
TEST(ByteOrder, UnalignedPlaces) {
  unsigned char buffer[16] = {};
  const uint64_t v = 0xFEDCBA9876543210ull;
  v3StoreBE64(buffer + 3, &v);
  uint64_t back = 0;
  v3LoadBE64(&back, buffer + 3);
  EXPECT_EQ(back, v);
  uint32_t half = 0;
  // The value starts at offset 3 with its high half, so offset 7 is the start of its low half,
  // 0x76543210.
  v3LoadBE32(&half, buffer + 7);
  EXPECT_EQ(half, 0x76543210u);
}

// Source and destination are the same memory, so each function has to read its whole input before
// it writes the first byte. On a little-endian host w32 holds 0xAD0FAFDE before the load.
TEST(ByteOrder, InPlaceConversion) {
  // A word holding the wire bytes becomes the host value and back again.
  uint32_t w32;
  const unsigned char b32[4] = {0xDE, 0xAF, 0x0F, 0xAD};
  // Copying the bytes gives the word the wire layout on a host of either byte order.
  std::memcpy(&w32, b32, 4);
  v3LoadBE32(&w32, &w32);
  EXPECT_EQ(w32, 0xDEAF0FADu);
  v3StoreBE32(&w32, &w32);
  EXPECT_EQ(std::memcmp(&w32, b32, 4), 0);

  uint64_t w64;
  const Bytes8 b64 = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  std::memcpy(&w64, b64.data(), 8);
  v3LoadBE64(&w64, &w64);
  EXPECT_EQ(w64, 0x0123456789ABCDEFull);
  v3StoreBE64(&w64, &w64);
  EXPECT_EQ(std::memcmp(&w64, b64.data(), 8), 0);

  uint16_t w16;
  const unsigned char b16[2] = {0x12, 0x34};
  std::memcpy(&w16, b16, 2);
  v3LoadBE16(&w16, &w16);
  EXPECT_EQ(w16, 0x1234);
  v3StoreBE16(&w16, &w16);
  EXPECT_EQ(std::memcmp(&w16, b16, 2), 0);
}

TEST(ByteOrder, MissingPointersDoNothing) {
  const unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The 7s are markers: a load without a source must leave its destination as it was, not set it
  // to zero.
  uint16_t v16 = 7;
  uint32_t v32 = 7;
  uint64_t v64 = 7;
  v3LoadBE16(&v16, nullptr);
  v3LoadBE32(&v32, nullptr);
  v3LoadBE64(&v64, nullptr);
  EXPECT_EQ(v16, 7);
  EXPECT_EQ(v32, 7u);
  EXPECT_EQ(v64, 7u);
  // These calls have no result to compare; the test passes if they return.
  v3LoadBE16(nullptr, bytes);
  v3LoadBE32(nullptr, bytes);
  v3LoadBE64(nullptr, bytes);

  unsigned char out[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  v3StoreBE16(out, nullptr);
  v3StoreBE32(out, nullptr);
  v3StoreBE64(out, nullptr);
  const unsigned char untouched[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  EXPECT_EQ(std::memcmp(out, untouched, 8), 0);
  // With no destination there is nothing to write to, and again returning is the whole check.
  v3StoreBE16(nullptr, &v16);
  v3StoreBE32(nullptr, &v32);
  v3StoreBE64(nullptr, &v64);
}

}  // namespace
