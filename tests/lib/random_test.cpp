// v3RandomBytes: every byte asked for is filled, also past what one read
// of the kernel's source gives, and draws differ.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "lib/v3.h"

namespace {

// One read returns at most 32 MiB - 1: a routine that stops after its first
// read leaves the tail of this buffer as it was (zero).
TEST(RandomBytes, FillsAllOfALargeRequest) {
  constexpr size_t kBlock = 1 << 20;
  std::vector<unsigned char> bytes(33 * kBlock, 0);
  ASSERT_EQ(v3RandomBytes(bytes.data(), bytes.size()), 0);
  const auto nonzero = [](unsigned char b) { return b != 0; };
  for (size_t at = 0; at < bytes.size(); at += kBlock) {
    EXPECT_TRUE(std::any_of(bytes.begin() + at, bytes.begin() + at + kBlock, nonzero)) << "block at " << at;
  }
  EXPECT_TRUE(std::any_of(bytes.end() - 64, bytes.end(), nonzero));
}

TEST(RandomBytes, TwoSecretsDifferAndNothingIsWrittenPastTheEnd) {
  unsigned char a[34] = {};
  unsigned char b[34] = {};
  ASSERT_EQ(v3RandomBytes(a, 32), 0);
  ASSERT_EQ(v3RandomBytes(b, 32), 0);
  EXPECT_NE(std::memcmp(a, b, 32), 0);
  EXPECT_EQ(a[32] | a[33] | b[32] | b[33], 0);
  EXPECT_EQ(v3RandomBytes(nullptr, 0), 0);
}

}  // namespace
