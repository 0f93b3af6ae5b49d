// The bundle writer's bundles are laid out as the client reads them and
// carry a signature over the payload that opens with the key record.
#include "tools/bundle_writer.h"

#include <gtest/gtest.h>

#include <array>
#include <ctime>
#include <random>
#include <string>

#include "bundle_check.h"

namespace {

using tvxtools::Bytes;

const tvxtools::KeyPair& Pair(int which) {
  static const std::array<tvxtools::KeyPair, 2> pairs = [] {
    std::array<tvxtools::KeyPair, 2> made;
    for (auto& pair : made) {
      tvxtools::KeyPairRequest request;
      request.valid_from = 0;
      request.valid_until = 3155759999;
      request.name = "bundle test";
      std::string error;
      EXPECT_TRUE(tvxtools::MakeKeyPair(request, &pair, &error)) << error;
    }
    return made;
  }();
  return pairs[which];
}

Bytes SampleExecutable(size_t length) {
  std::mt19937 random(5);
  Bytes bytes(length);
  // Half text-like, half noise: compressible but not trivially.
  for (size_t i = 0; i < length; ++i) {
    bytes[i] = i % 2 ? static_cast<uint8_t>('a' + random() % 8) : static_cast<uint8_t>(random());
  }
  return bytes;
}

TEST(BundleWriter, BundlesOpenAndUnpackToTheExecutable) {
  for (size_t length : {size_t{0}, size_t{1}, size_t{5000}, size_t{1} << 20}) {
    tvxtools::BundleRequest request;
    request.executable = SampleExecutable(length);
    request.private_key_pem = Pair(0).private_pem;
    request.key_record = Pair(0).key_record;
    request.signing_time_set = true;
    request.signing_time = 851234567;
    Bytes bundle;
    std::string error;
    ASSERT_TRUE(tvxtools::MakeCoreBundle(request, &bundle, &error)) << error;
    tvxtest::OpenedBundle opened;
    ASSERT_TRUE(tvxtest::OpenBundle(bundle, Pair(0).key_record, &opened)) << length << " bytes";
    EXPECT_EQ(opened.executable, request.executable);
    EXPECT_EQ(opened.signing_time, 851234567);
    EXPECT_EQ(opened.algorithm, 5);
    EXPECT_EQ(opened.marker, 0xCC);
  }
}

TEST(BundleWriter, SignsNowByDefault) {
  tvxtools::BundleRequest request;
  request.executable = SampleExecutable(100);
  request.private_key_pem = Pair(0).private_pem;
  request.key_record = Pair(0).key_record;
  const int64_t before = tvxtools::SecondsSince2000Now();
  Bytes bundle;
  std::string error;
  ASSERT_TRUE(tvxtools::MakeCoreBundle(request, &bundle, &error)) << error;
  const int64_t after = tvxtools::SecondsSince2000Now();
  tvxtest::OpenedBundle opened;
  ASSERT_TRUE(tvxtest::OpenBundle(bundle, Pair(0).key_record, &opened));
  EXPECT_GE(opened.signing_time, before);
  EXPECT_LE(opened.signing_time, after);
}

TEST(BundleWriter, RefusesMismatchedOrBrokenInputs) {
  struct Case {
    const char* name;
    const std::string* pem;
    Bytes key_record;
    int block_size;
    const char* error;
  };
  Bytes short_record = Pair(0).key_record;
  short_record.pop_back();
  Bytes long_record = Pair(0).key_record;
  long_record.push_back(0);
  const std::string garbage = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  const Case cases[] = {
      {"key of another record", &Pair(1).private_pem, Pair(0).key_record, 9,
       "the private key does not belong to the key record"},
      {"short key record", &Pair(0).private_pem, short_record, 9, "not a public key record"},
      {"key record with a tail", &Pair(0).private_pem, long_record, 9,
       "the key record has bytes after its end"},
      {"block size 0", &Pair(0).private_pem, Pair(0).key_record, 0,
       "the bzip2 block size must be 1 to 9"},
      {"block size 10", &Pair(0).private_pem, Pair(0).key_record, 10,
       "the bzip2 block size must be 1 to 9"},
  };
  for (const Case& c : cases) {
    tvxtools::BundleRequest request;
    request.executable = SampleExecutable(10);
    request.private_key_pem = *c.pem;
    request.key_record = c.key_record;
    request.block_size = c.block_size;
    Bytes bundle;
    std::string error;
    EXPECT_FALSE(tvxtools::MakeCoreBundle(request, &bundle, &error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_TRUE(bundle.empty()) << c.name;
  }
  tvxtools::BundleRequest request;
  request.executable = SampleExecutable(10);
  request.private_key_pem = garbage;
  request.key_record = Pair(0).key_record;
  Bytes bundle;
  std::string error;
  EXPECT_FALSE(tvxtools::MakeCoreBundle(request, &bundle, &error));
  EXPECT_EQ(error.rfind("cannot read the private key PEM", 0), 0u) << error;
}

TEST(KeyPairs, RecordsCarryTheRequestedFields) {
  tvxtools::KeyPairRequest request;
  request.valid_from = 123;
  request.valid_until = 456789;
  request.key_id = 0xFEEDFACE12345678ull;
  request.name = "fifteen chars!!";
  tvxtools::KeyPair pair;
  std::string error;
  ASSERT_TRUE(tvxtools::MakeKeyPair(request, &pair, &error)) << error;
  ASSERT_EQ(pair.key_record.size(), 176u);
  v3Key key{};
  uint64_t consumed = 0;
  ASSERT_EQ(v3KeyLoad(&key, &consumed, pair.key_record.data(), pair.key_record.size()),
            kV3SignatureOk);
  EXPECT_EQ(key.bits, 1024u);
  EXPECT_EQ(key.valid_from, 123);
  EXPECT_EQ(key.valid_until, 456789);
  EXPECT_EQ(key.key_id, 0xFEEDFACE12345678ull);
  EXPECT_EQ(std::string(key.name), "fifteen chars!!");
  v3KeyFree(&key);

  request.name = "sixteen chars!!!";
  EXPECT_FALSE(tvxtools::MakeKeyPair(request, &pair, &error));
  request.name = "ok";
  request.bits = 1000;
  EXPECT_FALSE(tvxtools::MakeKeyPair(request, &pair, &error));
  request.bits = 1024;
  request.valid_until = 122;
  EXPECT_FALSE(tvxtools::MakeKeyPair(request, &pair, &error));
}

TEST(UtcDates, ParseAgainstTheCLibrary) {
  const char* texts[] = {"2000-01-01", "2020-01-01", "2024-02-29T12:34:56", "2099-12-31T23:59:59",
                         "1999-12-31T23:59:59", "2400-02-29"};
  for (const char* text : texts) {
    int64_t seconds = 0;
    std::string error;
    ASSERT_TRUE(tvxtools::ParseUtcDate(text, &seconds, &error)) << text << ": " << error;
    const time_t unix_time = static_cast<time_t>(seconds + 946684800);
    struct tm parts {};
    ASSERT_NE(gmtime_r(&unix_time, &parts), nullptr);
    char back[32];
    strftime(back, sizeof back, "%Y-%m-%dT%H:%M:%S", &parts);
    const std::string full = std::string(text).size() == 10 ? std::string(text) + "T00:00:00" : text;
    EXPECT_EQ(std::string(back), full);
  }
  for (const char* bad : {"2023-02-29", "2020-13-01", "2020-01-32", "2020-01-01T24:00:00",
                          "2020-1-1", "2020-01-01 00:00:00", "tomorrow", ""}) {
    int64_t seconds = 0;
    std::string error;
    EXPECT_FALSE(tvxtools::ParseUtcDate(bad, &seconds, &error)) << bad;
  }
}

}  // namespace

namespace {

// Noise of `length` bytes: bzip2 cannot shrink it, so the payload length
// moves with the input length.
Bytes Noise(size_t length, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(length);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// The client unpacks in 131072-byte reads and refuses a bundle whose
// signature record spills into the read after the compressed stream's end.
// The writer must never make such a bundle.
TEST(BundleWriter, SignatureSharesTheLastUnpackReadWithTheStreamEnd) {
  const uint64_t signature_length = 162;
  // Find an executable whose block-size-9 stream ends within the last
  // signature_length bytes of a read.
  Bytes executable;
  Bytes payload;
  std::string error;
  for (size_t length = 129000; length < 131072 && executable.empty(); length += 7) {
    Bytes candidate = Noise(length, 11);
    ASSERT_TRUE(tvxtools::Bzip2Compress(candidate, 9, &payload, &error)) << error;
    if (!tvxtools::TailFitsLastRead(payload.size(), signature_length)) executable = candidate;
  }
  ASSERT_FALSE(executable.empty()) << "no awkward length found";

  tvxtools::BundleRequest request;
  request.executable = executable;
  request.private_key_pem = Pair(0).private_pem;
  request.key_record = Pair(0).key_record;
  Bytes bundle;
  ASSERT_TRUE(tvxtools::MakeCoreBundle(request, &bundle, &error)) << error;
  const uint64_t payload_length = bundle.size() - kCoreBundleHeaderSize - signature_length;
  EXPECT_TRUE(tvxtools::TailFitsLastRead(payload_length, signature_length)) << payload_length;
  tvxtest::OpenedBundle opened;
  ASSERT_TRUE(tvxtest::OpenBundle(bundle, Pair(0).key_record, &opened));
  EXPECT_EQ(opened.executable, executable);

  // Asked to keep the block size, the writer makes the awkward bundle.
  request.fit_unpack_reads = false;
  ASSERT_TRUE(tvxtools::MakeCoreBundle(request, &bundle, &error)) << error;
  EXPECT_FALSE(tvxtools::TailFitsLastRead(bundle.size() - kCoreBundleHeaderSize - signature_length,
                                          signature_length));
}

TEST(BundleWriter, TailFitsLastReadRule) {
  struct Case {
    uint64_t payload, signature;
    bool fits;
  };
  for (const Case& c : {Case{1, 162, true}, Case{130910, 162, true}, Case{130911, 162, false},
                        Case{131072, 162, false}, Case{131073, 162, true}, Case{0, 162, true}}) {
    EXPECT_EQ(tvxtools::TailFitsLastRead(c.payload, c.signature), c.fits) << c.payload;
  }
}

}  // namespace
