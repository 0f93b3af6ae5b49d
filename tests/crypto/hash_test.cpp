// MD5, SHA-1 and the dual digest against OpenSSL, the published vectors,
// and the calling-order rules of the hash context.
#include "crypto/hash.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

struct Kind {
  const char* name;
  v3HashBeginProc begin;
  v3HashUpdateProc update;
  v3HashEndProc end;
};

constexpr Kind kMD5{"MD5", v3MD5Begin, v3MD5Update, v3MD5End};
constexpr Kind kSHA1{"SHA-1", v3SHA1Begin, v3SHA1Update, v3SHA1End};
constexpr Kind kDual{"dual", v3DualBegin, v3DualUpdate, v3DualEnd};

std::string Hex(const uint8_t* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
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
    if (at + piece > data.size()) break;
    EXPECT_EQ(v3HashUpdate(&hash, data.data() + at, piece), kV3HashOk);
    at += piece;
  }
  // An empty vector has no storage; the hash wants a pointer even for no bytes.
  static const uint8_t kNone = 0;
  const uint8_t* rest = data.empty() ? &kNone : data.data() + at;
  EXPECT_EQ(v3HashUpdate(&hash, rest, data.size() - at), kV3HashOk);
  v3Digest digest;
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
  v3Digest block{};
  if (kind.begin == v3MD5Begin) {
    std::memcpy(block.bytes, md5, 16);
  } else if (kind.begin == v3SHA1Begin) {
    std::memcpy(block.bytes, sha1, 20);
  } else {
    std::memcpy(block.bytes, md5, 16);
    std::memcpy(block.bytes + 16, sha1, 16);
  }
  return block;
}

std::vector<size_t> TestLengths() {
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (size_t block = 64; block <= 1024; block *= 2) {
    for (size_t n = block - 9; n <= block + 9; ++n) lengths.push_back(n);
  }
  for (size_t n : {4095u, 4096u, 65537u, 1000003u}) lengths.push_back(n);
  return lengths;
}

class HashAgainstOpenSSL : public ::testing::TestWithParam<Kind> {};

TEST_P(HashAgainstOpenSSL, RandomInputsInRandomPieces) {
  const Kind& kind = GetParam();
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
    const v3Digest whole = HashPieces(kind, data, {});
    const v3Digest split = HashPieces(kind, data, pieces);
    ASSERT_EQ(Hex(whole.bytes, 32), Hex(expected.bytes, 32)) << kind.name << " length " << length;
    ASSERT_EQ(Hex(split.bytes, 32), Hex(expected.bytes, 32)) << kind.name << " length " << length;
  }
}

TEST_P(HashAgainstOpenSSL, ByteByByteEqualsOneUpdate) {
  const Kind& kind = GetParam();
  std::vector<uint8_t> data(200);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  const v3Digest expected = Oracle(kind, data);
  const v3Digest bytewise = HashPieces(kind, data, std::vector<size_t>(data.size(), 1));
  EXPECT_EQ(Hex(bytewise.bytes, 32), Hex(expected.bytes, 32));
}

INSTANTIATE_TEST_SUITE_P(Kinds, HashAgainstOpenSSL, ::testing::Values(kMD5, kSHA1, kDual),
                         [](const auto& info) {
                           return std::string(info.param.begin == v3MD5Begin    ? "MD5"
                                              : info.param.begin == v3SHA1Begin ? "SHA1"
                                                                                : "Dual");
                         });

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
    const v3Digest digest = HashPieces(*v.kind, std::vector<uint8_t>(text.begin(), text.end()), {});
    EXPECT_EQ(Hex(digest.bytes, 32), v.digest_block)
        << v.kind->name << " \"" << v.message << "\"";
  }
}

TEST(HashContext, StepsOnAContextThatIsNotRunningAreRefused) {
  const uint8_t byte = 0;
  v3Digest digest{};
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
  ASSERT_EQ(v3HashBegin(&hash, v3MD5Begin, v3MD5Update, v3MD5End), kV3HashOk);
  EXPECT_EQ(v3HashUpdate(&hash, nullptr, 1), kV3HashMissing);
  EXPECT_EQ(v3HashUpdate(nullptr, &digest, 1), kV3HashMissing);
  EXPECT_EQ(v3HashEnd(nullptr, &hash), kV3HashMissing);
  EXPECT_EQ(v3HashEnd(&digest, nullptr), kV3HashMissing);
  EXPECT_EQ(v3HashEnd(&digest, &hash), kV3HashOk);
}

TEST(HashCompare, EveryByteCountsPaddingIncluded) {
  v3Digest a{};
  for (size_t i = 0; i < 16; ++i) a.bytes[i] = static_cast<uint8_t>(i + 1);
  EXPECT_EQ(v3HashCompare(&a, &a), 1);
  for (size_t i = 0; i < kV3DigestSize; ++i) {
    v3Digest b = a;
    b.bytes[i] ^= 0x01;
    EXPECT_EQ(v3HashCompare(&a, &b), 0) << "byte " << i;
  }
}

}  // namespace
