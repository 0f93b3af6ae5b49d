// Signatures made with OpenSSL by the signing tools open with the client's
// own big-integer code; each rule of opening gives its result code.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "crypto/signature.h"
#include "tools/signing.h"

namespace {

using tvxtools::Bytes;

constexpr int64_t kFrom = 800000000;
constexpr int64_t kUntil = 900000000;

struct TestKey {
  tvxtools::KeyPair pair;
  tvxtools::KeyIdentity identity;
};

// One key pair for the whole program: generating keys is slow.
const TestKey& Key() {
  static const TestKey key = [] {
    TestKey k;
    tvxtools::KeyPairRequest request;
    request.valid_from = kFrom;
    request.valid_until = kUntil;
    request.name = "open test";
    std::string error;
    EXPECT_TRUE(tvxtools::MakeKeyPair(request, &k.pair, &error)) << error;
    EXPECT_TRUE(tvxtools::ReadKeyRecord(k.pair.key_record, &k.identity, &error)) << error;
    return k;
  }();
  return key;
}

v3Digest SampleDigest() {
  v3Digest d{};
  for (size_t i = 0; i < sizeof d.bytes; ++i) d.bytes[i] = static_cast<uint8_t>(0xA0 + i);
  return d;
}

struct OpenCase {
  const char* name;
  int64_t time;
  uint8_t algorithm;  // in the signed block
  uint8_t marker;     // in the signed block
  std::function<void(Bytes& block)> change_block;
  std::function<void(v3Signature& sig, v3Key& key)> change_records;
  int expected;
  bool outputs_written;
};

void Keep(Bytes&) {}
void KeepRecords(v3Signature&, v3Key&) {}

TEST(SignatureOpen, RulesAndResultCodes) {
  const OpenCase cases[] = {
      {"valid", 850000000, 5, 0xCC, Keep, KeepRecords, kV3SignatureOk, true},
      {"time at valid_from", kFrom, 5, 0xCC, Keep, KeepRecords, kV3SignatureOk, true},
      {"time at valid_until", kUntil, 5, 0xCC, Keep, KeepRecords, kV3SignatureOk, true},
      {"one second before", kFrom - 1, 5, 0xCC, Keep, KeepRecords, kV3SignatureInvalid, true},
      {"one second after", kUntil + 1, 5, 0xCC, Keep, KeepRecords, kV3SignatureInvalid, true},
      {"negative time", -1, 5, 0xCC, Keep, KeepRecords, kV3SignatureInvalid, true},
      // Which algorithm and marker to accept is the caller's decision.
      {"algorithm 6, marker 0x33", 850000000, 6, 0x33, Keep, KeepRecords, kV3SignatureOk, true},
      {"block algorithm 0", 850000000, 0, 0xCC, Keep, KeepRecords, kV3SignatureOk, true},
      {"block algorithm 7", 850000000, 7, 0xCC, Keep, KeepRecords, kV3SignatureInvalid, true},
      {"block marker 0x34", 850000000, 5, 0x34, Keep, KeepRecords, kV3SignatureInvalid, true},
      {"block first byte not zero", 850000000, 5, 0xCC, [](Bytes& b) { b[0] = 0x01; },
       KeepRecords, kV3SignatureArithmetic, false},
      {"key id differs", 850000000, 5, 0xCC, Keep,
       [](v3Signature& s, v3Key&) { s.key_id ^= 1; }, kV3SignatureInvalid, false},
      {"valid_from differs", 850000000, 5, 0xCC, Keep,
       [](v3Signature& s, v3Key&) { s.valid_from += 1; }, kV3SignatureInvalid, false},
      {"bits differ", 850000000, 5, 0xCC, Keep,
       [](v3Signature& s, v3Key&) { s.bits = 1040; }, kV3SignatureInvalid, false},
      {"record algorithm 0", 850000000, 5, 0xCC, Keep,
       [](v3Signature& s, v3Key&) { s.algorithm = 0; }, kV3SignatureRefused, false},
      {"key not public", 850000000, 5, 0xCC, Keep,
       [](v3Signature&, v3Key& k) { k.type = kV3KeyPrivate; }, kV3SignatureRefused, false},
      {"key below 512 bits", 850000000, 5, 0xCC, Keep,
       [](v3Signature&, v3Key& k) { k.bits = 504; }, kV3SignatureRefused, false},
  };
  const TestKey& key = Key();
  for (const OpenCase& c : cases) {
    tvxtools::SignedBlockFields fields;
    fields.signing_time = c.time;
    fields.algorithm = c.algorithm;
    fields.marker = c.marker;
    fields.digest = SampleDigest();
    Bytes block = tvxtools::BuildSignedBlock(key.identity.bits, fields);
    c.change_block(block);
    Bytes value;
    std::string error;
    ASSERT_TRUE(tvxtools::SignBlockRaw(key.pair.private_pem, key.identity, block, &value, &error))
        << c.name << ": " << error;
    const Bytes record = tvxtools::SignatureRecord(key.identity, c.time, 5, 0xCC, value);

    v3Key k{};
    v3Signature s{};
    uint64_t consumed = 0;
    ASSERT_EQ(v3KeyLoad(&k, &consumed, key.pair.key_record.data(), key.pair.key_record.size()),
              kV3SignatureOk);
    ASSERT_EQ(v3SignatureLoad(&s, &consumed, record.data(), record.size()), kV3SignatureOk);
    ASSERT_EQ(consumed, 162u);
    c.change_records(s, k);

    v3Digest digest{};
    v3Time time{-7, 7};
    uint8_t algorithm = 0x77;
    uint8_t marker = 0x77;
    EXPECT_EQ(v3SignatureOpen(&digest, &time, &algorithm, &marker, &s, &k), c.expected) << c.name;
    if (c.outputs_written) {
      const v3Digest expected_digest = SampleDigest();
      EXPECT_EQ(v3HashCompare(&digest, &expected_digest), 1) << c.name;
      EXPECT_EQ(time.seconds, c.time) << c.name;
      EXPECT_EQ(time.fraction, 0u) << c.name;
      EXPECT_EQ(algorithm, c.algorithm) << c.name;
      EXPECT_EQ(marker, c.marker) << c.name;
    }
    v3KeyFree(&k);
    v3SignatureFree(&s);
  }
}

TEST(SignatureOpen, MissingArgumentsAreRefused) {
  v3Digest digest{};
  v3Time time{};
  uint8_t algorithm = 0;
  uint8_t marker = 0;
  v3Signature s{};
  v3Key k{};
  k.bits = 1024;
  k.type = kV3KeyPublic;
  s.algorithm = 5;
  EXPECT_EQ(v3SignatureOpen(nullptr, &time, &algorithm, &marker, &s, &k), kV3SignatureRefused);
  EXPECT_EQ(v3SignatureOpen(&digest, nullptr, &algorithm, &marker, &s, &k), kV3SignatureRefused);
  EXPECT_EQ(v3SignatureOpen(&digest, &time, nullptr, &marker, &s, &k), kV3SignatureRefused);
  EXPECT_EQ(v3SignatureOpen(&digest, &time, &algorithm, nullptr, &s, &k), kV3SignatureRefused);
  EXPECT_EQ(v3SignatureOpen(&digest, &time, &algorithm, &marker, nullptr, &k), kV3SignatureRefused);
  EXPECT_EQ(v3SignatureOpen(&digest, &time, &algorithm, &marker, &s, nullptr), kV3SignatureRefused);
}

TEST(SigningTools, RefuseAPrivateKeyThatIsNotTheRecordsKey) {
  const TestKey& key = Key();
  tvxtools::KeyIdentity other = key.identity;
  other.modulus[5] ^= 0x10;
  Bytes value;
  std::string error;
  const Bytes block = tvxtools::BuildSignedBlock(1024, tvxtools::SignedBlockFields{});
  EXPECT_FALSE(tvxtools::SignBlockRaw(key.pair.private_pem, other, block, &value, &error));
  EXPECT_EQ(error, "the private key does not belong to the key record");
  EXPECT_FALSE(tvxtools::SignBlockRaw("not a key", key.identity, block, &value, &error));
  EXPECT_EQ(error.rfind("cannot read the private key PEM", 0), 0u) << error;
}

}  // namespace
