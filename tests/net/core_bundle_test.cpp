// Verifying core bundles: every way a bundle is refused, with its whole log
// output, and the damage a bundle may carry (truncations, bit flips, length
// fields at their limits) refused without reading or allocating beyond what
// the file holds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core_bundle_fixture.h"
#include "net/core_bundle.h"
#include "support/temp_dir.h"
#include "tools/bundle_writer.h"

namespace {

using tvxtest::BundleOf;
using tvxtest::CapturedLog;
using tvxtest::PutBE;
using tvxtest::ReadBytes;
using tvxtest::SignedBundle;
using tvxtest::Signing;
using tvxtest::WriteBytes;

constexpr char kOpenFailed[] = "[T] Error opening compressed core file\n";
constexpr char kShort[] = "[T] Could not read compressed core for verification.\n";
constexpr char kBadFormat[] = "[T] Bad file format for downloaded core bundle.\n";
constexpr char kNoSignature[] = "[T] Error reading signature from downloaded core file.\n";
constexpr char kBadRecord[] = "[T] Invalid signature in downloaded core file.\n";
constexpr char kUndecodable[] = "[T] Unable to decode signature from downloaded core file.\n";
constexpr char kNotValid[] = "[T] Signature is _NOT_ valid on given file.\n";
constexpr char kValid[] = "[T] Signature is VALID\n";

constexpr size_t kHeader = 512;
constexpr size_t kPayloadLengthAt = 16;
constexpr size_t kSignatureLengthAt = 24;

const std::string& Executable() {
  static const std::string bytes = tvxtest::ProgramBytes(6000, 7);
  return bytes;
}
const std::string& Payload() {
  static const std::string bytes = tvxtest::Bzip2(Executable());
  return bytes;
}
const std::string& GoodBundle() {
  static const std::string bytes = SignedBundle(Payload());
  return bytes;
}
size_t SignatureAt() { return kHeader + Payload().size(); }

class CoreBundleTest : public ::testing::Test {
 protected:
  std::string Verify(const std::string& bundle) {
    WriteBytes(bundle_path_, bundle);
    log_.Clear();
    result_ = VerifyCoreBundle(bundle_path_.c_str());
    return log_.Text();
  }

  tvxtest::TempDir dir_;
  std::string bundle_path_ = dir_ / "Core_78.tvx";
  CapturedLog log_{dir_ / "log.txt"};
  int result_ = 99;
};

struct RefusalCase {
  const char* name;
  std::function<std::string()> bundle;
  const char* log;
  int result;
};

std::string Changed(const std::string& bundle, const std::function<void(std::string*)>& change) {
  std::string out = bundle;
  change(&out);
  return out;
}

TEST_F(CoreBundleTest, EachBundleGetsItsVerdict) {
  const RefusalCase cases[] = {
      {"good", [] { return GoodBundle(); }, kValid, 0},
      {"empty file", [] { return std::string(); }, kShort, -1},
      {"header cut short", [] { return GoodBundle().substr(0, kHeader - 1); }, kShort, -1},
      {"header only", [] { return GoodBundle().substr(0, kHeader); }, kNoSignature, -1},
      {"magic in little-endian order",
       [] { return Changed(GoodBundle(), [](std::string* b) { PutBE(b, 0, 0xAD0FAFDE, 4); }); },
       kBadFormat, -1},
      {"payload cut short", [] { return GoodBundle().substr(0, kHeader + Payload().size() / 2); },
       kNoSignature, -1},
      {"signature cut short", [] { return GoodBundle().substr(0, GoodBundle().size() - 1); },
       kNoSignature, -1},
      {"one payload byte changed",
       [] { return Changed(GoodBundle(), [](std::string* b) { (*b)[kHeader + 40] ^= 0x10; }); },
       kNotValid, -1},
      {"ignored header bytes changed",
       [] {
         return Changed(GoodBundle(), [](std::string* b) {
           for (size_t i = 4; i < 16; ++i) (*b)[i] = static_cast<char>(0xA5);
           for (size_t i = 32; i < kHeader; ++i) (*b)[i] = static_cast<char>(i);
         });
       },
       kValid, 0},
      {"bytes after the signature", [] { return GoodBundle() + std::string(300, 'x'); }, kValid, 0},
      {"empty payload", [] { return SignedBundle(""); }, kValid, 0},
      {"signed block with algorithm 6",
       [] {
         Signing s;
         s.block_algorithm = 6;
         return SignedBundle(Payload(), s);
       },
       kNotValid, -1},
      {"signed block with marker 0x33",
       [] {
         Signing s;
         s.block_marker = 0x33;
         return SignedBundle(Payload(), s);
       },
       kNotValid, -1},
      {"algorithm 6 in record and block",
       [] {
         Signing s;
         s.record_algorithm = s.block_algorithm = 6;
         return SignedBundle(Payload(), s);
       },
       kNotValid, -1},
      {"algorithm 0 in the record cannot be opened",
       [] {
         Signing s;
         s.record_algorithm = 0;
         return SignedBundle(Payload(), s);
       },
       kUndecodable, -1},
      {"signed before the key's validity",
       [] {
         Signing s;
         s.time = 631151999;  // one second before 2020-01-01
         return SignedBundle(Payload(), s);
       },
       kUndecodable, -1},
      {"signed after the key's validity",
       [] {
         Signing s;
         s.time = 3155760000;  // one second after 2099-12-31 23:59:59
         return SignedBundle(Payload(), s);
       },
       kUndecodable, -1},
      {"signed on the last moment of validity",
       [] {
         Signing s;
         s.time = 3155759999;
         return SignedBundle(Payload(), s);
       },
       kValid, 0},
      {"signature over another payload",
       [] {
         return BundleOf(Payload(),
                         tvxtest::SignatureRecord(tvxtest::DualDigest(Payload() + "x"), Signing{}));
       },
       kNotValid, -1},
      {"signature record of the wrong type",
       [] { return Changed(GoodBundle(), [](std::string* b) { PutBE(b, SignatureAt(), 81, 2); }); },
       kBadRecord, -1},
      {"signature length one short",
       [] {
         return Changed(GoodBundle(), [](std::string* b) { PutBE(b, kSignatureLengthAt, 161, 8); });
       },
       kBadRecord, -1},
      {"signature length one long",
       [] {
         return Changed(GoodBundle(), [](std::string* b) { PutBE(b, kSignatureLengthAt, 163, 8); });
       },
       kNoSignature, -1},
      {"signature length 2^60",
       [] {
         return Changed(GoodBundle(),
                        [](std::string* b) { PutBE(b, kSignatureLengthAt, uint64_t{1} << 60, 8); });
       },
       kNoSignature, -1},
      {"signature length 2^64 - 1",
       [] {
         return Changed(GoodBundle(), [](std::string* b) { PutBE(b, kSignatureLengthAt, ~0ull, 8); });
       },
       kNoSignature, -1},
      {"signature length 0",
       [] {
         return Changed(GoodBundle(), [](std::string* b) { PutBE(b, kSignatureLengthAt, 0, 8); });
       },
       kBadRecord, -1},
      {"payload length 2^64 - 1",
       [] {
         return Changed(GoodBundle(), [](std::string* b) { PutBE(b, kPayloadLengthAt, ~0ull, 8); });
       },
       kNoSignature, -1},
      {"payload length one past the file",
       [] {
         return Changed(GoodBundle(), [](std::string* b) {
           PutBE(b, kPayloadLengthAt, b->size() - kHeader + 1, 8);
         });
       },
       kNoSignature, -1},
      {"payload length 0 over a signed payload",
       [] {
         return Changed(GoodBundle(), [](std::string* b) { PutBE(b, kPayloadLengthAt, 0, 8); });
       },
       kBadRecord, -1},
  };
  for (const RefusalCase& c : cases) {
    EXPECT_EQ(Verify(c.bundle()), c.log) << c.name;
    EXPECT_EQ(result_, c.result) << c.name;
  }
}

// Every truncation of a good bundle is refused by a read check.
TEST_F(CoreBundleTest, EveryTruncationIsRefused) {
  const std::string& good = GoodBundle();
  for (size_t length = 0; length < good.size(); ++length) {
    EXPECT_EQ(Verify(good.substr(0, length)), length < kHeader ? kShort : kNoSignature) << length;
    EXPECT_EQ(result_, -1) << length;
  }
}

// A single flipped bit is harmless only in the bytes nobody reads: the
// ignored header bytes and the signature record's copy of the signing time
// (the time that counts is the one inside the signed block). Anywhere else
// it is refused with one of the verification messages.
TEST_F(CoreBundleTest, FlippedBitsAreRefusedUnlessTheByteIsIgnored) {
  const std::string& good = GoodBundle();
  std::vector<size_t> positions;
  for (size_t i = 0; i < 32; ++i) positions.push_back(i);
  for (size_t i = SignatureAt(); i < SignatureAt() + 34; ++i) positions.push_back(i);
  // Each flip below costs an RSA operation; a sample of them is enough.
  std::mt19937 random(11);
  for (int i = 0; i < 8; ++i) positions.push_back(32 + random() % (kHeader - 32));
  for (int i = 0; i < 16; ++i) positions.push_back(kHeader + random() % Payload().size());
  for (int i = 0; i < 16; ++i) positions.push_back(SignatureAt() + 34 + random() % 128);

  const auto ignored = [](size_t at) {
    return (at >= 4 && at < 16) || (at >= 32 && at < kHeader) ||
           (at >= SignatureAt() + 24 && at < SignatureAt() + 32);
  };
  const std::set<std::string> refusals = {kBadFormat, kNoSignature, kBadRecord, kUndecodable,
                                          kNotValid};
  for (const size_t at : positions) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string bundle = good;
      bundle[at] = static_cast<char>(bundle[at] ^ (1 << bit));
      const std::string log = Verify(bundle);
      if (ignored(at)) {
        EXPECT_EQ(log, kValid) << at << " bit " << bit;
        EXPECT_EQ(result_, 0) << at << " bit " << bit;
      } else {
        EXPECT_TRUE(refusals.count(log) == 1) << at << " bit " << bit << ": " << log;
        EXPECT_EQ(result_, -1) << at << " bit " << bit;
      }
    }
  }
}

TEST_F(CoreBundleTest, MissingBundleCannotBeOpened) {
  log_.Clear();
  EXPECT_EQ(VerifyCoreBundle((dir_ / "missing.tvx").c_str()), -1);
  EXPECT_EQ(log_.Text(), kOpenFailed);
}

TEST_F(CoreBundleTest, BundlesOfTheToolAreAcceptedOnlyForTheBuiltInKey) {
  tvxtools::BundleRequest request;
  request.executable.assign(Executable().begin(), Executable().end());
  request.private_key_pem = ReadBytes(tvxtest::kDevKeyPem);
  const std::string record = ReadBytes(tvxtest::kDevKeyRecord);
  request.key_record.assign(record.begin(), record.end());
  tvxtools::Bytes bundle;
  std::string error;
  ASSERT_TRUE(tvxtools::MakeCoreBundle(request, &bundle, &error)) << error;
  EXPECT_EQ(Verify(std::string(bundle.begin(), bundle.end())), kValid);
  EXPECT_EQ(result_, 0);

  // The same core signed with a key of the same shape that is not built in.
  tvxtools::KeyPairRequest other;
  other.valid_from = 631152000;
  other.valid_until = 3155759999;
  other.name = "not-ours";
  tvxtools::KeyPair pair;
  ASSERT_TRUE(tvxtools::MakeKeyPair(other, &pair, &error)) << error;
  request.private_key_pem = pair.private_pem;
  request.key_record = pair.key_record;
  ASSERT_TRUE(tvxtools::MakeCoreBundle(request, &bundle, &error)) << error;
  EXPECT_EQ(Verify(std::string(bundle.begin(), bundle.end())), kUndecodable);
  EXPECT_EQ(result_, -1);
}

}  // namespace
