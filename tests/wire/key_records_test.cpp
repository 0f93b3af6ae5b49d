// The heads of key and signature records and the tail of a signed block:
// each field at its offset, big-endian, times as two's complement, and a
// store that writes exactly the head's bytes and nothing behind them.
#include "wire/key_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Expected bytes are built by hand, most significant byte first.
void BE(Bytes* b, size_t at, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
}

constexpr uint8_t kCanary = 0xA5;

TEST(KeyRecords, KeyHeadStoresAndLoadsEveryField) {
  KeyRecordHead head{};
  head.type = kV3KeyPublic;
  head.reserved = 0x0102;
  head.bits = 1024;
  head.valid_from = -2;  // before 2000: stored as two's complement
  head.key_id = 0x0123456789ABCDEFull;
  head.valid_until = 0x7FFFFFFFFFFFFFFFll;
  std::memcpy(head.name, "dev key", 8);

  Bytes want(48, 0);
  BE(&want, 0, 5, 2);
  BE(&want, 2, 0x0102, 2);
  BE(&want, 4, 1024, 4);
  BE(&want, 8, 0xFFFFFFFFFFFFFFFEull, 8);
  BE(&want, 16, 0x0123456789ABCDEFull, 8);
  BE(&want, 24, 0x7FFFFFFFFFFFFFFFull, 8);
  std::memcpy(want.data() + 32, "dev key", 8);

  Bytes out(48 + 4, kCanary);
  StoreKeyRecordHead(head, out.data());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 48), want);
  EXPECT_EQ(Bytes(out.begin() + 48, out.end()), Bytes(4, kCanary));

  KeyRecordHead back;
  std::memset(&back, 0x5A, sizeof back);
  LoadKeyRecordHead(want.data(), &back);
  EXPECT_EQ(std::memcmp(&back, &head, sizeof head), 0);
}

TEST(KeyRecords, SignatureHeadIsThirtyFourBytes) {
  SignatureRecordHead head{};
  head.type = kV3SignatureType;
  head.bits = 2048;
  head.valid_from = 631152000;
  head.key_id = 0xFEDCBA9876543210ull;
  head.signing_time = -1;
  head.algorithm = 5;
  head.marker = kV3MarkerHigh;

  Bytes want(34, 0);
  BE(&want, 0, 80, 2);
  BE(&want, 4, 2048, 4);
  BE(&want, 8, 631152000, 8);
  BE(&want, 16, 0xFEDCBA9876543210ull, 8);
  BE(&want, 24, 0xFFFFFFFFFFFFFFFFull, 8);
  want[32] = 5;
  want[33] = 0xCC;

  // The record's value follows at 34: the store must not touch it, though
  // the host struct is longer than the head.
  Bytes out(34 + 8, kCanary);
  StoreSignatureRecordHead(head, out.data());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 34), want);
  EXPECT_EQ(Bytes(out.begin() + 34, out.end()), Bytes(8, kCanary));

  SignatureRecordHead back{};
  LoadSignatureRecordHead(want.data(), &back);
  EXPECT_EQ(back.type, 80u);
  EXPECT_EQ(back.bits, 2048u);
  EXPECT_EQ(back.valid_from, 631152000);
  EXPECT_EQ(back.key_id, 0xFEDCBA9876543210ull);
  EXPECT_EQ(back.signing_time, -1);
  EXPECT_EQ(back.algorithm, 5u);
  EXPECT_EQ(back.marker, 0xCCu);
  EXPECT_EQ(v3SignatureRecordSize(2048), 34u + 256u);
  EXPECT_EQ(v3KeyRecordSize(2048), 48u + 256u);
}

TEST(KeyRecords, SignedBlockTailIsTheLastFortyTwoBytes) {
  SignedBlockTail tail{};
  tail.signing_time = 0x0102030405060708ll;
  tail.algorithm = 6;
  tail.marker = kV3MarkerLow;
  for (int i = 0; i < 32; ++i) tail.digest[i] = static_cast<uint8_t>(0xE0 + i);

  Bytes want(42, 0);
  BE(&want, 0, 0x0102030405060708ull, 8);
  want[8] = 6;
  want[9] = 0x33;
  for (int i = 0; i < 32; ++i) want[10 + i] = static_cast<uint8_t>(0xE0 + i);

  // A 127-byte block: padding, then the tail flush with the end.
  Bytes block(127, kCanary);
  StoreSignedBlockTail(tail, block.data() + block.size() - 42);
  EXPECT_EQ(Bytes(block.end() - 42, block.end()), want);
  EXPECT_EQ(Bytes(block.begin(), block.end() - 42), Bytes(85, kCanary));

  SignedBlockTail back{};
  LoadSignedBlockTail(want.data(), &back);
  EXPECT_EQ(back.signing_time, 0x0102030405060708ll);
  EXPECT_EQ(back.algorithm, 6u);
  EXPECT_EQ(back.marker, 0x33u);
  EXPECT_EQ(std::memcmp(back.digest, tail.digest, sizeof tail.digest), 0);
}

}  // namespace
