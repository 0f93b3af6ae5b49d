// Checks a core bundle the way the client will: header fields, a signature
// record that opens with the key record, a signed digest equal to the dual
// digest of the payload (computed here with OpenSSL), and a payload that
// decompresses (with libbz2 directly) to the executable.
#ifndef TVX_TESTS_TOOLS_BUNDLE_CHECK_H
#define TVX_TESTS_TOOLS_BUNDLE_CHECK_H

#include <bzlib.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "crypto/signature.h"

namespace tvxtest {

struct OpenedBundle {
  std::vector<uint8_t> executable;
  int64_t signing_time = 0;
  uint8_t algorithm = 0;
  uint8_t marker = 0;
};

inline v3Digest OpenSSLDualDigest(const uint8_t* data, size_t length) {
  uint8_t md5[EVP_MAX_MD_SIZE];
  uint8_t sha1[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data, length, md5, &n, EVP_md5(), nullptr);
  EVP_Digest(data, length, sha1, &n, EVP_sha1(), nullptr);
  v3Digest d{};
  std::memcpy(d.bytes, md5, 16);
  std::memcpy(d.bytes + 16, sha1, 16);
  return d;
}

// Fails the current test (and returns false) when anything is wrong.
inline bool OpenBundle(const std::vector<uint8_t>& bundle, const std::vector<uint8_t>& key_record,
                       OpenedBundle* opened) {
  EXPECT_GE(bundle.size(), 512u);
  if (bundle.size() < 512) return false;
  uint32_t magic = 0;
  uint64_t payload_length = 0;
  uint64_t signature_length = 0;
  v3LoadBE32(&magic, bundle.data());
  v3LoadBE64(&payload_length, bundle.data() + 16);
  v3LoadBE64(&signature_length, bundle.data() + 24);
  EXPECT_EQ(magic, 0xDEAF0FADu);
  EXPECT_EQ(signature_length, 162u);
  EXPECT_EQ(bundle.size(), 512 + payload_length + signature_length);
  for (size_t i = 4; i < 512; ++i) {
    if (i >= 16 && i < 32) continue;
    EXPECT_EQ(bundle[i], 0) << "ignored header byte " << i;
  }
  if (bundle.size() != 512 + payload_length + signature_length) return false;
  const uint8_t* payload = bundle.data() + 512;

  v3Key key{};
  v3Signature sig{};
  uint64_t consumed = 0;
  EXPECT_EQ(v3KeyLoad(&key, &consumed, key_record.data(), key_record.size()), kV3SignatureOk);
  EXPECT_EQ(v3SignatureLoad(&sig, &consumed, payload + payload_length, signature_length),
            kV3SignatureOk);
  v3Digest signed_digest{};
  v3Time time{};
  const int rc = v3SignatureOpen(&signed_digest, &time, &opened->algorithm, &opened->marker, &sig,
                                 &key);
  v3KeyFree(&key);
  v3SignatureFree(&sig);
  EXPECT_EQ(rc, kV3SignatureOk);
  const v3Digest computed = OpenSSLDualDigest(payload, payload_length);
  EXPECT_EQ(v3HashCompare(&signed_digest, &computed), 1) << "signed digest";
  opened->signing_time = time.seconds;

  // Decompress with room to spare; the test executables are small.
  std::vector<uint8_t> out(16 * 1024 * 1024 + 1);
  unsigned int out_length = static_cast<unsigned int>(out.size());
  const int bz = BZ2_bzBuffToBuffDecompress(
      reinterpret_cast<char*>(out.data()), &out_length,
      const_cast<char*>(reinterpret_cast<const char*>(payload)),
      static_cast<unsigned int>(payload_length), 0, 0);
  EXPECT_EQ(bz, BZ_OK);
  out.resize(out_length);
  opened->executable = std::move(out);
  return rc == kV3SignatureOk && bz == BZ_OK && v3HashCompare(&signed_digest, &computed) == 1;
}

}  // namespace tvxtest

#endif  // TVX_TESTS_TOOLS_BUNDLE_CHECK_H
