// The core bundle header: the magic and both lengths big-endian at their
// offsets, every other header byte written as zero and ignored when read.
#include "wire/core_bundle_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void BE(Bytes* b, size_t at, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
}

TEST(CoreBundleFormat, HeaderEncodesMagicAndLengthsBigEndian) {
  CoreBundleHeader h{};
  h.magic = kCoreBundleMagic;
  h.payload_length = 0x0000000102030405ull;
  h.signature_length = 162;
  std::memset(h.unread_4, 0x77, sizeof h.unread_4);    // never written out
  std::memset(h.unread_32, 0x77, sizeof h.unread_32);

  Bytes want(512, 0);
  want[0] = 0xDE;
  want[1] = 0xAF;
  want[2] = 0x0F;
  want[3] = 0xAD;
  BE(&want, 16, 0x0000000102030405ull, 8);
  BE(&want, 24, 162, 8);

  Bytes out(512, 0xEE);
  EncodeCoreBundleHeader(h, out.data());
  EXPECT_EQ(out, want);
}

TEST(CoreBundleFormat, DecodeReadsOnlyTheNamedFields) {
  Bytes bytes(512, 0x99);  // ignored bytes hold anything
  BE(&bytes, 0, 0xAD0FAFDE, 4);  // the magic in the wrong byte order
  BE(&bytes, 16, 7, 8);
  BE(&bytes, 24, 0xFFFFFFFFFFFFFFFFull, 8);
  CoreBundleHeader h;
  std::memset(&h, 0x5A, sizeof h);
  DecodeCoreBundleHeader(bytes.data(), &h);
  EXPECT_EQ(h.magic, 0xAD0FAFDEu);
  EXPECT_NE(h.magic, kCoreBundleMagic);
  EXPECT_EQ(h.payload_length, 7u);
  EXPECT_EQ(h.signature_length, 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(Bytes(h.unread_4, h.unread_4 + sizeof h.unread_4), Bytes(12, 0));
  EXPECT_EQ(Bytes(h.unread_32, h.unread_32 + sizeof h.unread_32), Bytes(480, 0));
}

}  // namespace
