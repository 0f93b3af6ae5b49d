// Heap blocks and byte operations: rounding, refusals and the comparison
// and copy rules callers rely on.
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "lib/v3.h"

namespace {

// The smallest length that no longer fits in 32 bits.
constexpr uint64_t k4GiB = uint64_t{1} << 32;

// usable is the length rounded up to a multiple of 16: 17 becomes 32 and 1000 becomes 1008.
struct AllocCase {
  uint64_t length;
  uint64_t usable;
};

TEST(MemAlloc, RoundsUpToSixteenAndZeroFills) {
  const AllocCase cases[] = {{1, 16}, {15, 16}, {16, 16}, {17, 32}, {1000, 1008}};
  for (const AllocCase& c : cases) {
    auto* block = static_cast<unsigned char*>(v3MemAlloc(c.length, kV3MemOrdinary));
    ASSERT_NE(block, nullptr) << c.length;
    // The allocator may hand out more than was asked for, so the size is only checked from below.
    EXPECT_GE(malloc_usable_size(block), c.usable) << c.length;
    // Every byte of the rounded size is ours and starts as zero.
    for (uint64_t i = 0; i < c.usable; ++i) EXPECT_EQ(block[i], 0) << c.length << " at " << i;
    // Writes the full rounded size, so that a sanitizer build reports a block that is shorter.
    std::memset(block, 0xA5, c.usable);
    v3MemFree(block);
  }
}

TEST(MemAlloc, RefusesZeroOtherKindsAndLengthsBeyond32Bits) {
  EXPECT_EQ(v3MemAlloc(0, kV3MemOrdinary), nullptr);
  EXPECT_EQ(v3MemAlloc(16, kV3MemSecure), nullptr);
  EXPECT_EQ(v3MemAlloc(16, 0), nullptr);
  EXPECT_EQ(v3MemAlloc(k4GiB, kV3MemOrdinary), nullptr);
  // Rounding 2^32 - 15 up to 16 would carry past 32 bits.
  EXPECT_EQ(v3MemAlloc(k4GiB - 15, kV3MemOrdinary), nullptr);
  // Freeing null must be harmless.
  v3MemFree(nullptr);
}

TEST(MemRealloc, GrowsKeepingContentsAndRounds) {
  // With a null block the call acts as an allocation, and the 5 bytes are rounded up to 16.
  auto* block = static_cast<char*>(v3MemRealloc(nullptr, 5, kV3MemOrdinary));
  ASSERT_NE(block, nullptr);
  EXPECT_GE(malloc_usable_size(block), 16u);
  std::memcpy(block, "hello", 5);
  // The block may move, so the old pointer is replaced at once. The length 33 rounds up to 48, and
  // the memset below fills the 43 bytes after "hello".
  block = static_cast<char*>(v3MemRealloc(block, 33, kV3MemOrdinary));
  ASSERT_NE(block, nullptr);
  EXPECT_GE(malloc_usable_size(block), 48u);
  EXPECT_EQ(std::string(block, 5), "hello");
  std::memset(block + 5, 'x', 43);
  v3MemFree(block);
}

TEST(MemRealloc, LengthZeroFreesTheBlock) {
  // The leak checker of the sanitizer build reports the block if it survives.
  void* block = v3MemAlloc(64, kV3MemOrdinary);
  ASSERT_NE(block, nullptr);
  // Null is the normal result here, not a failure: the block is gone and must not be freed again.
  EXPECT_EQ(v3MemRealloc(block, 0, kV3MemOrdinary), nullptr);
  EXPECT_EQ(v3MemRealloc(nullptr, 0, kV3MemOrdinary), nullptr);
}

TEST(MemRealloc, SecureMemoryIsRefusedWithAMessage) {
  void* block = v3MemAlloc(32, kV3MemOrdinary);
  ASSERT_NE(block, nullptr);
  testing::internal::CaptureStdout();
  void* secure = v3MemRealloc(block, 32, kV3MemSecure);
  // Pushes out the text still buffered in stdout before the capture is read.
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(secure, nullptr);
  EXPECT_EQ(out, "Secure memory requested, but not available.\n");
  // The refused call did not release the block, so it still belongs to the caller.
  v3MemFree(block);
}

TEST(MemRealloc, RefusesLengthsBeyond32BitsAndKeepsTheBlock) {
  auto* block = static_cast<char*>(v3MemAlloc(16, kV3MemOrdinary));
  ASSERT_NE(block, nullptr);
  block[0] = 'k';
  // On a refusal the old block stays valid, so a caller must not overwrite its only pointer with
  // the result.
  EXPECT_EQ(v3MemRealloc(block, k4GiB, kV3MemOrdinary), nullptr);
  // The length 2^32 - 1 still fits in 32 bits, but rounding it up to a multiple of 16 gives 2^32.
  EXPECT_EQ(v3MemRealloc(block, k4GiB - 1, kV3MemOrdinary), nullptr);
  EXPECT_EQ(block[0], 'k');
  v3MemFree(block);
}

TEST(MemCopy, OverlappingRangesCopyAsIfThroughATemporary) {
  // dst and src are offsets into the same ten letters. In the first case "abcdef" lands at offset
  // 2; a plain forward byte copy would read bytes it had already overwritten and give
  // "ababababij".
  struct Case {
    size_t dst;
    size_t src;
    size_t length;
    const char* expected;
  };
  const Case cases[] = {
      {2, 0, 6, "ababcdefij"},  // destination after source
      {0, 2, 6, "cdefghghij"},  // destination before source
      {3, 3, 4, "abcdefghij"},  // same place
      {0, 5, 0, "abcdefghij"},  // nothing to copy
  };
  for (const Case& c : cases) {
    char text[] = "abcdefghij";
    EXPECT_EQ(v3MemCopy(text + c.dst, text + c.src, c.length), 0);
    EXPECT_STREQ(text, c.expected) << c.dst << " " << c.src;
  }
}

TEST(MemCopy, RefusesMissingPointersAndLengthsBeyond32Bits) {
  char dst[8] = "1234567";
  const char src[8] = "abcdefg";
  EXPECT_EQ(v3MemCopy(nullptr, src, 4), -1);
  EXPECT_EQ(v3MemCopy(dst, nullptr, 4), -1);
  EXPECT_EQ(v3MemCopy(dst, src, k4GiB), -1);
  // A refused copy leaves the destination untouched.
  EXPECT_STREQ(dst, "1234567");
}

TEST(MemSet, FillsAndRefuses) {
  unsigned char block[8] = {};
  EXPECT_EQ(v3MemSet(block, 5, 0xEE), 0);
  const unsigned char expected[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0, 0, 0};
  EXPECT_EQ(std::memcmp(block, expected, 8), 0);
  EXPECT_EQ(v3MemSet(nullptr, 5, 1), -1);
  EXPECT_EQ(v3MemSet(block, k4GiB, 1), -1);
  // The refused fills must not have changed the block, not even in part.
  EXPECT_EQ(std::memcmp(block, expected, 8), 0);
}

TEST(MemCompare, DifferenceOfTheFirstDifferingBytesAsUnsigned) {
  const unsigned char a[] = {1, 2, 3, 0xFF, 9};
  const unsigned char b[] = {1, 2, 3, 0x01, 0};
  const unsigned char c[] = {1, 2, 4, 0x00, 0};
  struct Case {
    const void* a;
    const void* b;
    uint64_t length;
    int expected;
  };
  // Equal pointers give 0 before the other checks, even for null or a length of 2^32. Bytes
  // compare as unsigned, so 0xFF against 0x01 gives 254, not -2. The result -1 is ambiguous: it is
  // the refusal value and also the difference 3 - 4 in the fourth case.
  const Case cases[] = {
      {a, b, 3, 0},
      {a, b, 4, 0xFF - 0x01},
      {b, a, 4, 0x01 - 0xFF},
      {a, c, 5, 3 - 4},
      {a, b, 0, -1},  // nothing to compare, different places
      {a, a, 0, 0},   // nothing to compare, same place
      {a, nullptr, 3, -1},
      {nullptr, b, 3, -1},
      {nullptr, nullptr, 3, 0},
      {a, b, k4GiB, -1},  // longer than any block can be: refused like a missing pointer
      {a, a, k4GiB, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(v3MemCompare(cases[i].a, cases[i].b, cases[i].length), cases[i].expected) << i;
  }
}

TEST(MemOffset, AddsOrRefusesMissingTooLongAndWrapping) {
  char block[32];
  EXPECT_EQ(v3MemOffset(block, 0), block);
  EXPECT_EQ(v3MemOffset(block, 20), block + 20);
  EXPECT_EQ(v3MemOffset(nullptr, 4), nullptr);
  EXPECT_EQ(v3MemOffset(block, k4GiB), nullptr);
  // The address is only computed with, not read. Adding 10 reaches the last address, while 11
  // would wrap around to 0 and is refused.
  auto* top = reinterpret_cast<void*>(UINTPTR_MAX - 10);
  EXPECT_EQ(v3MemOffset(top, 10), reinterpret_cast<void*>(UINTPTR_MAX));
  EXPECT_EQ(v3MemOffset(top, 11), nullptr);
}

TEST(MemInfo, ReportsThePhysicalMemoryOfTheMachine) {
  uint64_t total = 0;
  ASSERT_EQ(v3MemInfo(&total), 0);
  // Both factors are widened before the multiplication, since the byte count can exceed 32 bits on
  // a 32-bit build.
  const uint64_t pages = static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES));
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGE_SIZE));
  EXPECT_EQ(total, pages * page);
  EXPECT_EQ(v3MemInfo(nullptr), -1);
}

}  // namespace
