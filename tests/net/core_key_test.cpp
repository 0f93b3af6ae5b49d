// The key compiled into the client: the bytes of the development key
// record, loading as a 1024-bit public key whose modulus and exponent are
// those of the development private key as OpenSSL reads it.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/signature.h"
#include "net/core_key.h"
#include "support/file_bytes.h"

namespace {

constexpr char kRecordPath[] = TVX_SOURCE_DIR "/deploy/dev-core-key.pub";
constexpr char kPemPath[] = TVX_SOURCE_DIR "/deploy/dev-core-key.pem";

TEST(CoreKey, IsTheDevelopmentKeyRecord) {
  const std::string record = tvxtest::ReadBytes(kRecordPath);
  ASSERT_EQ(record.size(), kCoreKeyRecordSize);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(kCoreKeyRecord), kCoreKeyRecordSize), record);
}

TEST(CoreKey, LoadsAsThePublicHalfOfTheDevelopmentKey) {
  v3Key key{};
  uint64_t consumed = 0;
  ASSERT_EQ(v3KeyLoad(&key, &consumed, kCoreKeyRecord, kCoreKeyRecordSize), kV3SignatureOk);
  EXPECT_EQ(consumed, kCoreKeyRecordSize);
  EXPECT_EQ(key.type, kV3KeyPublic);
  EXPECT_EQ(key.bits, 1024u);
  EXPECT_STREQ(key.name, "tarvex-dev");
  EXPECT_LE(key.valid_from, key.valid_until);
  v3KeyFree(&key);

  const std::string pem = tvxtest::ReadBytes(kPemPath);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  ASSERT_NE(bio, nullptr);
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(pkey, nullptr);
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n), 1);
  ASSERT_EQ(EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e), 1);
  std::vector<uint8_t> modulus(128);
  ASSERT_EQ(BN_bn2binpad(n, modulus.data(), static_cast<int>(modulus.size())), 128);
  EXPECT_EQ(std::memcmp(modulus.data(), kCoreKeyRecord + sizeof(v3KeyRecordHead), modulus.size()), 0);
  EXPECT_EQ(BN_get_word(e), kV3PublicExponent);
  BN_free(n);
  BN_free(e);
  EVP_PKEY_free(pkey);
}

}  // namespace
