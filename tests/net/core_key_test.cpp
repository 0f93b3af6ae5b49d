// The key compiled into the client: the bytes of the development key
// record, loading as a 1024-bit public key.
#include <gtest/gtest.h>

#include <string>

#include "crypto/signature.h"
#include "net/core_key.h"
#include "support/file_bytes.h"

namespace {

constexpr char kRecordPath[] = TVX_SOURCE_DIR "/deploy/dev-core-key.pub";

// The record file's own match with the private key is checked with the
// key tools; here, that the client carries exactly that record and takes it
// as a 1024-bit public key.
TEST(CoreKey, IsTheDevelopmentKeyRecordAndLoads) {
  const std::string record = tvxtest::ReadBytes(kRecordPath);
  ASSERT_EQ(record.size(), kCoreKeyRecordSize);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(kCoreKeyRecord), kCoreKeyRecordSize), record);

  v3Key key{};
  uint64_t consumed = 0;
  ASSERT_EQ(v3KeyLoad(&key, &consumed, kCoreKeyRecord, kCoreKeyRecordSize), kV3SignatureOk);
  EXPECT_EQ(consumed, kCoreKeyRecordSize);
  EXPECT_EQ(key.type, kV3KeyPublic);
  EXPECT_EQ(key.bits, 1024u);
  EXPECT_STREQ(key.name, "tarvex-dev");
  v3KeyFree(&key);
}

}  // namespace
