// tvx-keygen and tvx-bundle run as real programs in a fresh directory: the
// key record and bundle they write are accepted by the client's own record
// and signature code, the private key file is private, and bad command
// lines or existing outputs are refused. Also checks the committed
// development key pair.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "bundle_check.h"
#include "tool_run.h"
#include "support/temp_dir.h"
#include "tools/signing.h"

namespace {

using Bytes = std::vector<uint8_t>;

using tvxtest::ReadByteVector;
using tvxtest::ReadText;
using tvxtest::RunTool;
using tvxtest::ToolRun;

unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The PEM's modulus and exponent, read with OpenSSL.
void PemPublicNumbers(const std::string& pem, Bytes* modulus, unsigned long* exponent) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(pkey, nullptr);
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n), 1);
  ASSERT_EQ(EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e), 1);
  modulus->assign(static_cast<size_t>(BN_num_bytes(n)), 0);
  BN_bn2bin(n, modulus->data());
  *exponent = BN_get_word(e);
  BN_free(n);
  BN_free(e);
  EVP_PKEY_free(pkey);
}

void ExpectRecordMatchesPem(const Bytes& record, const std::string& pem) {
  tvxtools::KeyIdentity identity;
  std::string error;
  ASSERT_TRUE(tvxtools::ReadKeyRecord(record, &identity, &error)) << error;
  Bytes modulus;
  unsigned long exponent = 0;
  PemPublicNumbers(pem, &modulus, &exponent);
  EXPECT_EQ(modulus, identity.modulus);
  EXPECT_EQ(exponent, 65537u);
}

TEST(ToolsCli, KeygenAndBundleMakeWhatTheClientAccepts) {
  tvxtest::TempDir dir;
  const ToolRun keygen = RunTool("tvx-keygen",
                             {"--name", "cli-test", "--key-id", "1122334455667788", "--valid-from",
                              "2020-01-01", "--valid-until", "2090-06-30T12:00:00",
                              dir / "core.pem", dir / "core.pub"});
  ASSERT_EQ(keygen.status, 0) << keygen.err;
  EXPECT_EQ(keygen.out,
            "key id 1122334455667788, 1024 bits, valid from 631152000 to 2855822400 "
            "(seconds since 2000-01-01 UTC)\n");
  EXPECT_EQ(Mode(dir / "core.pem"), 0600u);
  EXPECT_EQ(Mode(dir / "core.pub"), 0644u);

  const Bytes record = ReadByteVector(dir / "core.pub");
  ASSERT_EQ(record.size(), 176u);
  v3Key key{};
  uint64_t consumed = 0;
  ASSERT_EQ(v3KeyLoad(&key, &consumed, record.data(), record.size()), kV3SignatureOk);
  EXPECT_EQ(consumed, 176u);
  EXPECT_EQ(key.type, kV3KeyPublic);
  EXPECT_EQ(key.key_id, 0x1122334455667788ull);
  EXPECT_EQ(key.valid_from, 631152000);
  EXPECT_EQ(key.valid_until, 2855822400);
  EXPECT_EQ(std::string(key.name), "cli-test");
  v3KeyFree(&key);
  ExpectRecordMatchesPem(record, ReadText(dir / "core.pem"));

  std::string executable = "#!/bin/sh\necho a core\n";
  for (int i = 0; i < 2000; ++i) executable += "line " + std::to_string(i * i) + "\n";
  std::ofstream(dir / "TvxCore", std::ios::binary) << executable;
  const ToolRun bundle = RunTool("tvx-bundle",
                             {"--time", "2026-12-18T17:00:00", dir / "TvxCore", dir / "core.pem",
                              dir / "Core_a0.tvx"});
  ASSERT_EQ(bundle.status, 0) << bundle.err;
  const Bytes bytes = ReadByteVector(dir / "Core_a0.tvx");
  EXPECT_EQ(bundle.out, dir / "Core_a0.tvx" + ": " + std::to_string(bytes.size()) + " bytes\n");

  tvxtest::OpenedBundle opened;
  ASSERT_TRUE(tvxtest::OpenBundle(bytes, record, &opened));
  EXPECT_EQ(std::string(opened.executable.begin(), opened.executable.end()), executable);
  EXPECT_EQ(opened.signing_time, 850928400);
  EXPECT_EQ(opened.algorithm, 5);
  EXPECT_EQ(opened.marker, 0xCC);
}

TEST(ToolsCli, RefusalsLeaveFilesAlone) {
  tvxtest::TempDir dir;
  ASSERT_EQ(RunTool("tvx-keygen", {dir / "k.pem", dir / "k.pub"}).status, 0);
  const std::string pem = ReadText(dir / "k.pem");
  const std::string pub = ReadText(dir / "k.pub");
  std::ofstream(dir / "exe") << "x";

  struct Case {
    const char* name;
    const char* tool;
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {"keygen over existing files", "tvx-keygen", {dir / "k.pem", dir / "k.pub"}, 1},
      {"keygen over an existing record", "tvx-keygen", {dir / "a.pem", dir / "k.pub"}, 1},
      {"keygen over an existing private key", "tvx-keygen", {dir / "k.pem", dir / "b.pub"}, 1},
      {"keygen without paths", "tvx-keygen", {}, 2},
      {"keygen with a bad date", "tvx-keygen", {"--valid-from", "2020-02-30", dir / "a", dir / "b"}, 2},
      {"keygen with an unknown option", "tvx-keygen", {"--colour", dir / "a", dir / "b"}, 2},
      {"bundle over an existing file", "tvx-bundle", {dir / "exe", dir / "k.pem", dir / "k.pub"}, 1},
      {"bundle outside the key's window", "tvx-bundle",
       {"--time", "1999-01-01", dir / "exe", dir / "k.pem", dir / "early.tvx"}, 3},
      {"bundle with a missing executable", "tvx-bundle",
       {dir / "missing", dir / "k.pem", dir / "x.tvx"}, 1},
      {"bundle with a key not ending in .pem", "tvx-bundle", {dir / "exe", dir / "k.pub", dir / "y"}, 2},
      {"bundle with block size 10", "tvx-bundle",
       {"--block-size", "10", dir / "exe", dir / "k.pem", dir / "z"}, 2},
  };
  for (const Case& c : cases) {
    const ToolRun run = RunTool(c.tool, c.args);
    EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
    if (c.status != 0) {
      EXPECT_FALSE(run.err.empty()) << c.name;
    }
  }
  EXPECT_EQ(ReadText(dir / "k.pem"), pem);
  EXPECT_EQ(ReadText(dir / "k.pub"), pub);
  for (const char* name : {"a", "b", "a.pem", "b.pub", "x.tvx", "y", "z", "early.tvx"}) {
    struct stat st {};
    EXPECT_NE(stat((dir / name).c_str(), &st), 0) << name << " was written";
  }
}

// The pair a default build and the reference server use: they must belong
// together, and the window must cover today and years to come.
TEST(DevelopmentKey, RecordMatchesThePrivateKeyAndCoversTheComingYears) {
  const std::string base = std::string(TVX_SOURCE_DIR) + "/deploy/dev-core-key";
  const Bytes record = ReadByteVector(base + ".pub");
  ASSERT_EQ(record.size(), 176u);
  v3Key key{};
  uint64_t consumed = 0;
  ASSERT_EQ(v3KeyLoad(&key, &consumed, record.data(), record.size()), kV3SignatureOk);
  const int64_t now = tvxtools::SecondsSince2000Now();
  constexpr int64_t kFiftyYears = 50ll * 365 * 86400;
  EXPECT_LE(key.valid_from, now);
  EXPECT_GE(key.valid_until, now + kFiftyYears);
  EXPECT_EQ(key.bits, 1024u);
  v3KeyFree(&key);
  ExpectRecordMatchesPem(record, ReadText(base + ".pem"));
}

}  // namespace
