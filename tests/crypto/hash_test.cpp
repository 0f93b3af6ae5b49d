// MD5, SHA-1 and the dual digest against OpenSSL, the published vectors,
// and the calling-order rules of the hash context. SHA-1 is also run on
// each of its block functions that this processor can run, whichever the
// shipped kind chose.
#include "crypto/hash.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "crypto/sha1_blocks.h"

namespace {

using tvxcrypto::SHA1BlocksAccelerated;
using tvxcrypto::SHA1BlocksPortable;
using tvxcrypto::SHA1BlocksVector;
using tvxcrypto::SHA1BlocksVectorBMI;
using tvxcrypto::SHA1EndWith;
using tvxcrypto::SHA1UpdateWith;

// Drives several digest implementations through one path: HashPieces runs a begin, update and end
// triple over a message, and Oracle builds the 32-byte block that OpenSSL's digests imply for the
// same triple. The parameterised cases compare the two for whole and split input, and the vector
// cases reuse HashPieces with fixed answers. The block function case goes below the context and
// compares the raw compression steps on random state. The remaining cases pin the order a context
// needs, which is begin, updates, then an end that zeroes it, and the comparison of whole digest
// blocks.
bool Always() { return true; }

// The SHA-1 variants share v3SHA1Begin and differ only in update and end, which must use the same
// block function. Oracle picks the expected layout from the begin pointer, so a new kind needs a
// begin it recognises, or it is treated as dual. Kinds that leave out `available` run on every
// processor.
struct Kind {
  const char* name;
  v3HashBeginProc begin;
  v3HashUpdateProc update;
  v3HashEndProc end;
  bool (*available)() = Always;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the kind's name;
// otherwise it would dump the struct's raw bytes, pointers included.
void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

constexpr Kind kMD5{"MD5", v3MD5Begin, v3MD5Update, v3MD5End};
constexpr Kind kSHA1{"SHA1", v3SHA1Begin, v3SHA1Update, v3SHA1End};
constexpr Kind kDual{"Dual", v3DualBegin, v3DualUpdate, v3DualEnd};
constexpr Kind kSHA1Portable{"SHA1Portable", v3SHA1Begin, SHA1UpdateWith<SHA1BlocksPortable>,
                             SHA1EndWith<SHA1BlocksPortable>};
constexpr Kind kSHA1Vector{"SHA1Vector", v3SHA1Begin, SHA1UpdateWith<SHA1BlocksVector>,
                           SHA1EndWith<SHA1BlocksVector>, tvxcrypto::SHA1VectorAvailable};
constexpr Kind kSHA1VectorBMI{"SHA1VectorBMI", v3SHA1Begin, SHA1UpdateWith<SHA1BlocksVectorBMI>,
                              SHA1EndWith<SHA1BlocksVectorBMI>, tvxcrypto::SHA1VectorBMIAvailable};
constexpr Kind kSHA1Accelerated{"SHA1Accelerated", v3SHA1Begin,
                                SHA1UpdateWith<SHA1BlocksAccelerated>,
                                SHA1EndWith<SHA1BlocksAccelerated>,
                                tvxcrypto::SHA1AcceleratedAvailable};

std::string Hex(const uint8_t* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    // High half first, so 0xA9 becomes "a9", the order in which digests are published.
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// Hashes `data` fed in the given piece lengths (the rest in one last piece).
v3Digest HashPieces(const Kind& kind, const std::vector<uint8_t>& data,
                    const std::vector<size_t>& pieces) {
  v3Hash hash{};
  EXPECT_EQ(v3HashBegin(&hash, kind.begin, kind.update, kind.end), kV3HashOk);
  size_t at = 0;
  for (size_t piece : pieces) {
    // A piece that would pass the end stops the list, and the last update takes what is left. Ten
    // bytes with pieces 4, 5, 3 are fed as 4, 5, 1. A piece that ends exactly at the end is taken,
    // which leaves a last update of no bytes.
    if (at + piece > data.size()) break;
    EXPECT_EQ(v3HashUpdate(&hash, data.data() + at, piece), kV3HashOk);
    at += piece;
  }
  // An empty vector has no storage; the hash wants a pointer even for no bytes.
  static const uint8_t kNone = 0;
  const uint8_t* rest = data.empty() ? &kNone : data.data() + at;
  EXPECT_EQ(v3HashUpdate(&hash, rest, data.size() - at), kV3HashOk);
  v3Digest digest;
  // The filler shows up in the 32-byte comparisons if the end step leaves any byte of the block
  // unwritten, the zero padding included.
  std::memset(&digest, 0xA5, sizeof digest);
  EXPECT_EQ(v3HashEnd(&digest, &hash), kV3HashOk);
  return digest;
}

// The digest block OpenSSL's digests give for the kind: digest, then zeros.
v3Digest Oracle(const Kind& kind, const std::vector<uint8_t>& data) {
  uint8_t md5[EVP_MAX_MD_SIZE];
  uint8_t sha1[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(data.data(), data.size(), md5, &length, EVP_md5(), nullptr);
  EVP_Digest(data.data(), data.size(), sha1, &length, EVP_sha1(), nullptr);
  // Starts zeroed, so what the copies below leave alone is the expected padding: 16 zero bytes
  // after MD5 and 12 after SHA-1.
  v3Digest block{};
  if (kind.begin == v3MD5Begin) {
    std::memcpy(block.bytes, md5, 16);
  } else if (kind.begin == v3SHA1Begin) {
    std::memcpy(block.bytes, sha1, 20);
  } else {
    std::memcpy(block.bytes, md5, 16);
    // The dual block has room for only the first 16 of SHA-1's 20 bytes; the last four are
    // dropped.
    std::memcpy(block.bytes + 16, sha1, 16);
  }
  return block;
}

std::vector<size_t> TestLengths() {
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  // For 64 this gives 55 to 73. Both digests append one marker byte and an eight-byte length, so
  // 55 bytes still fit one block (55 + 1 + 8 = 64) while 56 need a second. The windows up to 256
  // repeat lengths from the first loop, which does no harm.
  for (size_t block = 64; block <= 1024; block *= 2) {
    for (size_t n = block - 9; n <= block + 9; ++n) lengths.push_back(n);
  }
  for (size_t n : {4095u, 4096u, 65537u, 1000003u}) lengths.push_back(n);
  return lengths;
}

class HashAgainstOpenSSL : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so an instruction the processor lacks is
    // not executed and cannot kill the whole test program.
    if (!GetParam().available()) GTEST_SKIP() << "this processor cannot run " << GetParam().name;
  }
};

TEST_P(HashAgainstOpenSSL, RandomInputsInRandomPieces) {
  const Kind& kind = GetParam();
  // The constant seed gives the same data and pieces on every run, so a failing length can be
  // reproduced.
  std::mt19937_64 random(20261218);
  for (size_t length : TestLengths()) {
    std::vector<uint8_t> data(length);
    for (auto& byte : data) byte = static_cast<uint8_t>(random());
    std::vector<size_t> pieces;
    for (size_t total = 0; total < length;) {
      // Mostly short pieces so that every block position is crossed, with
      // some long ones that take whole blocks at once.
      const size_t piece = random() % 8 == 0 ? random() % 700 : random() % 70;
      pieces.push_back(piece);
      total += piece;
    }
    const v3Digest expected = Oracle(kind, data);
    // With no pieces listed, the whole message goes into a single update.
    const v3Digest whole = HashPieces(kind, data, {});
    const v3Digest split = HashPieces(kind, data, pieces);
    ASSERT_EQ(Hex(whole.bytes, 32), Hex(expected.bytes, 32)) << kind.name << " length " << length;
    ASSERT_EQ(Hex(split.bytes, 32), Hex(expected.bytes, 32)) << kind.name << " length " << length;
  }
}

TEST_P(HashAgainstOpenSSL, ByteByByteEqualsOneUpdate) {
  const Kind& kind = GetParam();
  // 200 bytes are three whole blocks and 8 bytes more, so single-byte updates pass through every
  // fill level of a 64-byte block and complete it three times.
  std::vector<uint8_t> data(200);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  const v3Digest expected = Oracle(kind, data);
  const v3Digest bytewise = HashPieces(kind, data, std::vector<size_t>(data.size(), 1));
  EXPECT_EQ(Hex(bytewise.bytes, 32), Hex(expected.bytes, 32));
}

// GoogleTest accepts only letters, digits and underscores in these generated names and needs them
// to be unique, which binds the `name` of every kind listed here.
INSTANTIATE_TEST_SUITE_P(Kinds, HashAgainstOpenSSL,
                         ::testing::Values(kMD5, kSHA1, kDual, kSHA1Portable, kSHA1Vector,
                                           kSHA1VectorBMI, kSHA1Accelerated),
                         [](const auto& info) { return std::string(info.param.name); });

struct BlockFunction {
  const char* name;
  tvxcrypto::BlockProc blocks;
  bool (*available)();
};

// The faster block functions against the portable one on chaining values
// no message starts from, and on every count of blocks per call up to 40,
// so that the first and last block of a call and the blocks between all
// take their turn.
TEST(SHA1BlockFunctions, AgreeWithThePortableOne) {
  const BlockFunction functions[] = {
      {"vector", SHA1BlocksVector, tvxcrypto::SHA1VectorAvailable},
      {"vector with bit manipulation", SHA1BlocksVectorBMI, tvxcrypto::SHA1VectorBMIAvailable},
      {"accelerated", SHA1BlocksAccelerated, tvxcrypto::SHA1AcceleratedAvailable},
  };
  std::mt19937_64 random(7);
  std::vector<uint8_t> data(64 * 40);
  for (auto& byte : data) byte = static_cast<uint8_t>(random());
  bool any = false;
  for (const BlockFunction& f : functions) {
    if (!f.available()) continue;
    any = true;
    for (size_t blocks = 1; blocks <= 40; ++blocks) {
      uint32_t expected[5];
      for (auto& word : expected) word = static_cast<uint32_t>(random());
      uint32_t actual[5];
      // Block functions update the chaining value in place, so both need their own copy of the
      // same start.
      std::memcpy(actual, expected, sizeof actual);
      // The run is taken from the end of the buffer: one block starts at 64 * 39 = 2496 and ends
      // at 2560, the vector's size. A read past the last block therefore leaves the vector, where
      // a memory checker can see it.
      SHA1BlocksPortable(expected, data.data() + 64 * (40 - blocks), blocks);
      f.blocks(actual, data.data() + 64 * (40 - blocks), blocks);
      // The words are shown in the machine's own byte order, not as a digest would print them;
      // that is enough for an equality check.
      ASSERT_EQ(Hex(reinterpret_cast<const uint8_t*>(actual), 20),
                Hex(reinterpret_cast<const uint8_t*>(expected), 20))
          << f.name << ", " << blocks << " blocks";
    }
  }
  if (!any) GTEST_SKIP() << "this processor runs only the portable block function";
}

struct Vector {
  const Kind* kind;
  const char* message;
  const char* digest_block;  // all 32 bytes, in hexadecimal
};

TEST(HashVectors, PublishedDigestsInTheirBlocks) {
  const Vector vectors[] = {
      {&kMD5, "", "d41d8cd98f00b204e9800998ecf8427e00000000000000000000000000000000"},
      {&kMD5, "abc", "900150983cd24fb0d6963f7d28e17f7200000000000000000000000000000000"},
      {&kMD5, "message digest",
       "f96b697d7cb7938d525a2f31aaf161d000000000000000000000000000000000"},
      {&kSHA1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709000000000000000000000000"},
      {&kSHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d000000000000000000000000"},
      {&kSHA1, "message digest",
       "c12252ceda8be8994d5fa0290a47231c1d16aae3000000000000000000000000"},
      {&kDual, "abc", "900150983cd24fb0d6963f7d28e17f72a9993e364706816aba3e25717850c26c"},
      {&kDual, "message digest",
       "f96b697d7cb7938d525a2f31aaf161d0c12252ceda8be8994d5fa0290a47231c"},
  };
  for (const Vector& v : vectors) {
    const std::string text = v.message;
    // The dual row for "abc" shows the cut: its second half ends at 7850c26c, without the 9cd0d89d
    // that closes the SHA-1 row.
    const v3Digest digest = HashPieces(*v.kind, std::vector<uint8_t>(text.begin(), text.end()), {});
    EXPECT_EQ(Hex(digest.bytes, 32), v.digest_block)
        << v.kind->name << " \"" << v.message << "\"";
  }
}

TEST(HashContext, StepsOnAContextThatIsNotRunningAreRefused) {
  const uint8_t byte = 0;
  v3Digest digest{};
  // A zeroed context counts as not running, the same state that a finished end leaves behind.
  v3Hash never{};
  EXPECT_EQ(v3HashUpdate(&never, &byte, 1), kV3HashBadState);
  EXPECT_EQ(v3HashEnd(&digest, &never), kV3HashBadState);

  v3Hash hash{};
  ASSERT_EQ(v3HashBegin(&hash, v3DualBegin, v3DualUpdate, v3DualEnd), kV3HashOk);
  EXPECT_EQ(hash.status, kV3HashStarted);
  ASSERT_EQ(v3HashUpdate(&hash, &byte, 1), kV3HashOk);
  EXPECT_EQ(hash.status, kV3HashFed);
  ASSERT_EQ(v3HashEnd(&digest, &hash), kV3HashOk);
  const v3Hash zero{};
  EXPECT_EQ(std::memcmp(&hash, &zero, sizeof hash), 0) << "an ended context is zeroed";
  EXPECT_EQ(v3HashEnd(&digest, &hash), kV3HashBadState) << "a second end";
  EXPECT_EQ(v3HashUpdate(&hash, &byte, 1), kV3HashBadState);

  // An ended context may be begun again.
  ASSERT_EQ(v3HashBegin(&hash, v3MD5Begin, v3MD5Update, v3MD5End), kV3HashOk);
  // Ending straight after begin is allowed and gives the digest of the empty message, checked
  // below.
  ASSERT_EQ(v3HashEnd(&digest, &hash), kV3HashOk);
  EXPECT_EQ(Hex(digest.bytes, 16), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(HashContext, MissingArgumentsAreRefused) {
  v3Hash hash{};
  v3Digest digest{};
  EXPECT_EQ(v3HashBegin(nullptr, v3MD5Begin, v3MD5Update, v3MD5End), kV3HashMissing);
  EXPECT_EQ(v3HashBegin(&hash, nullptr, v3MD5Update, v3MD5End), kV3HashMissing);
  EXPECT_EQ(v3HashBegin(&hash, v3MD5Begin, nullptr, v3MD5End), kV3HashMissing);
  EXPECT_EQ(v3HashBegin(&hash, v3MD5Begin, v3MD5Update, nullptr), kV3HashMissing);
  // From here the context is running, and the refused calls that follow must leave it so: the
  // final end succeeds only if neither the null data nor the null digest stopped it.
  ASSERT_EQ(v3HashBegin(&hash, v3MD5Begin, v3MD5Update, v3MD5End), kV3HashOk);
  EXPECT_EQ(v3HashUpdate(&hash, nullptr, 1), kV3HashMissing);
  // The digest serves only as some non-null address, so that the missing context is the one thing
  // wrong.
  EXPECT_EQ(v3HashUpdate(nullptr, &digest, 1), kV3HashMissing);
  EXPECT_EQ(v3HashEnd(nullptr, &hash), kV3HashMissing);
  EXPECT_EQ(v3HashEnd(&digest, nullptr), kV3HashMissing);
  EXPECT_EQ(v3HashEnd(&digest, &hash), kV3HashOk);
}

TEST(HashCompare, EveryByteCountsPaddingIncluded) {
  v3Digest a{};
  // Bytes 0 to 15 become 1 to 16 and the rest stay zero, like an MD5 block with its padding.
  for (size_t i = 0; i < 16; ++i) a.bytes[i] = static_cast<uint8_t>(i + 1);
  // The result is 1 for equal and 0 for different, the reverse of what memcmp users expect.
  EXPECT_EQ(v3HashCompare(&a, &a), 1);
  for (size_t i = 0; i < kV3DigestSize; ++i) {
    v3Digest b = a;
    // One flipped bit per round, so a comparison that skipped a byte, or stopped after the first
    // 16, would fail at that index.
    b.bytes[i] ^= 0x01;
    EXPECT_EQ(v3HashCompare(&a, &b), 0) << "byte " << i;
  }
}

}  // namespace
