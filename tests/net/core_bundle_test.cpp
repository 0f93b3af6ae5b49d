// Verifying and unpacking core bundles: every way a bundle is refused, with
// the whole log output and the old core left exactly as it was; good bundles
// installed as a runnable core with bits 0750; and the damage a bundle may
// carry (truncations, bit flips, length fields at their limits) refused
// without reading or allocating beyond what the file holds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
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
constexpr char kNoDecompress[] = "[T] UnzipCore: Couldn't v3Decompress\n";

constexpr size_t kHeader = 512;
constexpr size_t kPayloadLengthAt = 16;
constexpr size_t kSignatureLengthAt = 24;
constexpr size_t kSignatureSize = 162;
constexpr size_t kUnzipPiece = 131072;

// A core that runs: a shell script that prints a line and exits before the
// binary bytes that make up the rest of it.
const std::string& Executable() {
  static const std::string bytes =
      "#!/bin/sh\necho unpacked core ran\nexit 0\n" + tvxtest::ProgramBytes(6000, 7);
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

const std::string kOldCore = "#!/bin/sh\necho old core\n";
constexpr mode_t kOldCoreBits = 0700;

mode_t PermissionBits(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

std::string Changed(const std::string& bundle, const std::function<void(std::string*)>& change) {
  std::string out = bundle;
  change(&out);
  return out;
}

class CoreBundleTest : public ::testing::Test {
 protected:
  // Puts a working old core in place, runs UnzipCore on the bundle and
  // returns the whole log it wrote.
  std::string Unzip(const std::string& bundle) {
    WriteBytes(bundle_path_, bundle);
    WriteBytes(core_path_, kOldCore);
    chmod(core_path_.c_str(), kOldCoreBits);
    log_.Clear();
    result_ = UnzipCore(bundle_path_.c_str(), core_path_.c_str());
    return log_.Text();
  }

  std::string Verifying() const { return "[T] Verifying core " + bundle_path_ + "...\n"; }
  std::string Refused(const std::string& reason) const {
    return Verifying() + reason + "[T] Failed to verify core\n";
  }
  std::string Unpacking() const {
    return Verifying() + kValid + "[T] \n[T] Trying to unzip core " + core_path_ + "\n";
  }
  std::string Unpacked(size_t size) const {
    return Unpacking() + "[T] Decompressed " + core_path_ + " (" + std::to_string(size) +
           " bytes) successfully\n";
  }

  // After a failure: the old core byte for byte with its bits, and nothing
  // left behind beside it.
  void ExpectOldCore(const std::string& what) const {
    EXPECT_EQ(result_, -1) << what;
    EXPECT_EQ(ReadBytes(core_path_), kOldCore) << what;
    EXPECT_EQ(PermissionBits(core_path_), kOldCoreBits) << what;
    EXPECT_EQ(Entries(dir_.path()), Files()) << what;
  }
  void ExpectCore(const std::string& bytes, const std::string& what) const {
    EXPECT_EQ(result_, 0) << what;
    EXPECT_TRUE(ReadBytes(core_path_) == bytes) << what;
    EXPECT_EQ(PermissionBits(core_path_), 0750u) << what;
    EXPECT_EQ(Entries(dir_.path()), Files()) << what;
  }
  std::set<std::string> Files() const { return {"Core_78.tvx", "TvxCore_78.exe", "log.txt"}; }

  tvxtest::TempDir dir_;
  std::string bundle_path_ = dir_ / "Core_78.tvx";
  std::string core_path_ = dir_ / "TvxCore_78.exe";
  CapturedLog log_{dir_ / "log.txt"};
  int result_ = 99;
};

// How one bundle ends: refused by verification with its message, verified
// but failing to unpack with its message, or installed as a core.
struct VerdictCase {
  const char* name;
  std::function<std::string()> bundle;
  const char* refusal;        // verification's message, or kValid
  const char* unpack_error;   // when verification passed: the unpacking message, or null
  std::function<std::string()> core;  // when installed: the core's bytes
};

std::string Nothing() { return {}; }

// A signed payload of exactly one read: a bzip2 stream padded with bytes the
// signature also covers, so the signature record lands in the next read.
std::string PayloadOfOneRead() {
  std::string payload = Payload();
  payload.resize(kUnzipPiece, '\0');
  return payload;
}

Signing SignedAt(int64_t time) {
  Signing s;
  s.time = time;
  return s;
}

TEST_F(CoreBundleTest, EachBundleGetsItsVerdict) {
  const auto good = [] { return GoodBundle(); };
  const auto executable = [] { return Executable(); };
  const auto with_length = [](size_t at, uint64_t value) {
    return [at, value] {
      return Changed(GoodBundle(), [at, value](std::string* b) { PutBE(b, at, value, 8); });
    };
  };
  const auto signed_with = [](const Signing& s) { return [s] { return SignedBundle(Payload(), s); }; };
  Signing block_algorithm_6;
  block_algorithm_6.block_algorithm = 6;
  Signing block_marker_33;
  block_marker_33.block_marker = 0x33;
  Signing algorithm_6;
  algorithm_6.record_algorithm = algorithm_6.block_algorithm = 6;
  Signing record_algorithm_0;
  record_algorithm_0.record_algorithm = 0;

  const VerdictCase cases[] = {
      {"good", good, kValid, nullptr, executable},
      {"empty file", Nothing, kShort, nullptr, nullptr},
      {"header cut short", [] { return GoodBundle().substr(0, kHeader - 1); }, kShort, nullptr,
       nullptr},
      {"header only", [] { return GoodBundle().substr(0, kHeader); }, kNoSignature, nullptr,
       nullptr},
      {"magic in little-endian order",
       [] { return Changed(GoodBundle(), [](std::string* b) { PutBE(b, 0, 0xAD0FAFDE, 4); }); },
       kBadFormat, nullptr, nullptr},
      {"payload cut short", [] { return GoodBundle().substr(0, kHeader + Payload().size() / 2); },
       kNoSignature, nullptr, nullptr},
      {"signature cut short", [] { return GoodBundle().substr(0, GoodBundle().size() - 1); },
       kNoSignature, nullptr, nullptr},
      {"one payload byte changed",
       [] { return Changed(GoodBundle(), [](std::string* b) { (*b)[kHeader + 40] ^= 0x10; }); },
       kNotValid, nullptr, nullptr},
      {"ignored header bytes changed",
       [] {
         return Changed(GoodBundle(), [](std::string* b) {
           for (size_t i = 4; i < 16; ++i) (*b)[i] = static_cast<char>(0xA5);
           for (size_t i = 32; i < kHeader; ++i) (*b)[i] = static_cast<char>(i);
         });
       },
       kValid, nullptr, executable},
      {"bytes after the signature in the same read",
       [] { return GoodBundle() + std::string(300, 'x'); }, kValid, nullptr, executable},
      {"bytes after the signature in a later read",
       [] { return GoodBundle() + std::string(kUnzipPiece, 'x'); }, kValid, kNoDecompress, nullptr},
      {"payload of exactly one read", [] { return SignedBundle(PayloadOfOneRead()); }, kValid,
       kNoDecompress, nullptr},
      {"payload length 0 with a signature of no data", [] { return SignedBundle(""); }, kValid,
       kNoDecompress, nullptr},
      {"payload that decompresses to nothing", [] { return SignedBundle(tvxtest::Bzip2("")); },
       kValid, nullptr, Nothing},
      {"signed payload that is not bzip2", [] { return SignedBundle(Executable()); }, kValid,
       kNoDecompress, nullptr},
      {"signed block with algorithm 6", signed_with(block_algorithm_6), kNotValid, nullptr, nullptr},
      {"signed block with marker 0x33", signed_with(block_marker_33), kNotValid, nullptr, nullptr},
      {"algorithm 6 in record and block", signed_with(algorithm_6), kNotValid, nullptr, nullptr},
      {"algorithm 0 in the record", signed_with(record_algorithm_0), kUndecodable, nullptr, nullptr},
      // The development key is valid from 2020-01-01 to 2099-12-31 23:59:59.
      {"signed one second before the key's validity", signed_with(SignedAt(631151999)),
       kUndecodable, nullptr, nullptr},
      {"signed one second after the key's validity", signed_with(SignedAt(3155760000)),
       kUndecodable, nullptr, nullptr},
      {"signed on the first moment of validity", signed_with(SignedAt(631152000)), kValid, nullptr,
       executable},
      {"signed on the last moment of validity", signed_with(SignedAt(3155759999)), kValid, nullptr,
       executable},
      {"signature over another payload",
       [] {
         return BundleOf(Payload(),
                         tvxtest::SignatureRecord(tvxtest::DualDigest(Payload() + "x"), Signing{}));
       },
       kNotValid, nullptr, nullptr},
      {"signature record of the wrong type",
       [] { return Changed(GoodBundle(), [](std::string* b) { PutBE(b, SignatureAt(), 81, 2); }); },
       kBadRecord, nullptr, nullptr},
      {"signature length one short", with_length(kSignatureLengthAt, kSignatureSize - 1), kBadRecord,
       nullptr, nullptr},
      {"signature length one long", with_length(kSignatureLengthAt, kSignatureSize + 1),
       kNoSignature, nullptr, nullptr},
      {"signature length 0", with_length(kSignatureLengthAt, 0), kBadRecord, nullptr, nullptr},
      {"signature length 2^60", with_length(kSignatureLengthAt, uint64_t{1} << 60), kNoSignature,
       nullptr, nullptr},
      {"signature length 2^64 - 1", with_length(kSignatureLengthAt, ~uint64_t{0}), kNoSignature,
       nullptr, nullptr},
      {"payload length 0 over a signed payload", with_length(kPayloadLengthAt, 0), kBadRecord,
       nullptr, nullptr},
      {"payload length one past the file",
       with_length(kPayloadLengthAt, Payload().size() + kSignatureSize + 1), kNoSignature, nullptr,
       nullptr},
      {"payload length 2^64 - 1", with_length(kPayloadLengthAt, ~uint64_t{0}), kNoSignature, nullptr,
       nullptr},
  };
  for (const VerdictCase& c : cases) {
    const std::string log = Unzip(c.bundle());
    if (c.refusal != kValid) {
      EXPECT_EQ(log, Refused(c.refusal)) << c.name;
      ExpectOldCore(c.name);
    } else if (c.unpack_error != nullptr) {
      EXPECT_EQ(log, Unpacking() + c.unpack_error) << c.name;
      ExpectOldCore(c.name);
    } else {
      const std::string core = c.core();
      EXPECT_EQ(log, Unpacked(core.size())) << c.name;
      ExpectCore(core, c.name);
    }
  }
}

TEST_F(CoreBundleTest, UnpackedCoreRuns) {
  EXPECT_EQ(Unzip(GoodBundle()), Unpacked(Executable().size()));
  ExpectCore(Executable(), "good bundle");
  std::FILE* run = popen(core_path_.c_str(), "r");
  ASSERT_NE(run, nullptr);
  char line[64] = {};
  const bool read = std::fgets(line, sizeof line, run) != nullptr;
  EXPECT_EQ(pclose(run), 0);
  EXPECT_TRUE(read);
  EXPECT_STREQ(line, "unpacked core ran\n");
}

// Every message of verifying and unpacking is of level 3: below it the log
// stays empty and the results are the same.
TEST_F(CoreBundleTest, NothingIsLoggedBelowVerbosity3) {
  const std::string bundles[] = {GoodBundle(), GoodBundle().substr(0, 100)};
  const int results[] = {0, -1};
  for (int i = 0; i < 2; ++i) {
    WriteBytes(bundle_path_, bundles[i]);
    log_.Clear();
    g_options.verbosity = 2;
    EXPECT_EQ(UnzipCore(bundle_path_.c_str(), core_path_.c_str()), results[i]) << i;
    EXPECT_EQ(log_.Text(), "") << i;
  }
  EXPECT_EQ(ReadBytes(core_path_), Executable());
}

// A core several reads long, in a directory without an earlier core.
TEST_F(CoreBundleTest, LargeCoreIsCreatedWhereNoneWas) {
  const std::string executable = tvxtest::ProgramBytes(2000000, 3);
  const std::string payload = tvxtest::Bzip2(executable);
  ASSERT_GT(payload.size(), 2 * kUnzipPiece);
  // The signature record must end in the read that holds the end of the
  // stream, or the decompressor refuses the read after it.
  ASSERT_LE(payload.size() % kUnzipPiece + kSignatureSize, kUnzipPiece);
  WriteBytes(bundle_path_, SignedBundle(payload));
  log_.Clear();
  result_ = UnzipCore(bundle_path_.c_str(), core_path_.c_str());
  EXPECT_EQ(log_.Text(), Unpacked(executable.size()));
  ExpectCore(executable, "large core");
}

TEST_F(CoreBundleTest, RefusedBundleCreatesNoCore) {
  WriteBytes(bundle_path_, GoodBundle().substr(0, 600));
  log_.Clear();
  EXPECT_EQ(UnzipCore(bundle_path_.c_str(), core_path_.c_str()), -1);
  EXPECT_EQ(log_.Text(), Refused(kNoSignature));
  EXPECT_EQ(Entries(dir_.path()), (std::set<std::string>{"Core_78.tvx", "log.txt"}));
}

TEST_F(CoreBundleTest, MissingBundleCannotBeOpened) {
  log_.Clear();
  EXPECT_EQ(UnzipCore(bundle_path_.c_str(), core_path_.c_str()), -1);
  EXPECT_EQ(log_.Text(), Refused(kOpenFailed));
  EXPECT_EQ(Entries(dir_.path()), std::set<std::string>{"log.txt"});
}

// A core path that cannot be written is refused before anything is
// unpacked: one too long for the file layer, one in a missing directory,
// one that names a directory. None creates anything.
TEST_F(CoreBundleTest, UnusableCorePathsAreRefused) {
  WriteBytes(bundle_path_, GoodBundle());
  struct Case {
    std::string core;
    std::string tail;
  };
  // A path too long for the file layer is also too long for one log line:
  // both lines are cut to 255 characters, so the second one gets no stamp.
  const std::string too_long = dir_ / std::string(300, 'c');
  const std::string no_dir = dir_ / "missing/TvxCore_78.exe";
  const std::string a_dir = dir_ / "TvxCore_79.exe";
  ASSERT_TRUE(std::filesystem::create_directory(a_dir));
  const Case cases[] = {
      {too_long, ("[T] Trying to unzip core " + too_long + "\n").substr(0, 4 + 255) +
                     ("- Couldn't open file " + too_long + " \n").substr(0, 255)},
      {no_dir, "[T] Trying to unzip core " + no_dir + "\n[T] - Couldn't open file " + no_dir + " \n"},
      {a_dir, "[T] Trying to unzip core " + a_dir + "\n[T] - Couldn't open file " + a_dir + " \n"},
  };
  for (const Case& c : cases) {
    log_.Clear();
    EXPECT_EQ(UnzipCore(bundle_path_.c_str(), c.core.c_str()), -1) << c.core;
    EXPECT_EQ(log_.Text(), Verifying() + kValid + "[T] \n" + c.tail) << c.core;
    EXPECT_EQ(Entries(dir_.path()), (std::set<std::string>{"Core_78.tvx", "TvxCore_79.exe", "log.txt"}));
    EXPECT_TRUE(std::filesystem::is_empty(a_dir)) << c.core;
  }
}

// Every truncation of a good bundle is refused by a read check.
TEST_F(CoreBundleTest, EveryTruncationIsRefused) {
  const std::string& good = GoodBundle();
  for (size_t length = 0; length < good.size(); ++length) {
    const std::string what = "cut to " + std::to_string(length);
    EXPECT_EQ(Unzip(good.substr(0, length)), Refused(length < kHeader ? kShort : kNoSignature))
        << what;
    ExpectOldCore(what);
  }
}

// A single flipped bit is harmless only in the bytes nobody reads: the
// ignored header bytes and the signature record's copy of the signing time
// (the time that counts is the one inside the signed block). Anywhere else
// the bundle is refused by verification.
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
  std::set<std::string> refusals;
  for (const char* reason : {kBadFormat, kNoSignature, kBadRecord, kUndecodable, kNotValid}) {
    refusals.insert(Refused(reason));
  }
  for (const size_t at : positions) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string bundle = good;
      bundle[at] = static_cast<char>(bundle[at] ^ (1 << bit));
      const std::string what = std::to_string(at) + " bit " + std::to_string(bit);
      const std::string log = Unzip(bundle);
      if (ignored(at)) {
        EXPECT_EQ(log, Unpacked(Executable().size())) << what;
        ExpectCore(Executable(), what);
      } else {
        EXPECT_EQ(refusals.count(log), 1u) << what << ": " << log;
        ExpectOldCore(what);
      }
    }
  }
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
  EXPECT_EQ(Unzip(std::string(bundle.begin(), bundle.end())), Unpacked(Executable().size()));
  ExpectCore(Executable(), "development key");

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
  EXPECT_EQ(Unzip(std::string(bundle.begin(), bundle.end())), Refused(kUndecodable));
  ExpectOldCore("another key");
}

}  // namespace
