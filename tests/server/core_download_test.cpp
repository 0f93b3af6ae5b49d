// The core download host: the bundle built at start from the reference
// core and the development key is served where core_url points, and opens
// the way the client opens it.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "server_fixture.h"
#include "tools/bundle_check.h"

namespace tvxtest {
namespace {

std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

const char kCore[] = TVX_BIN_DIR "/TvxCore";
const char kKey[] = TVX_SOURCE_DIR "/deploy/dev-core-key.pem";
const char kKeyRecord[] = TVX_SOURCE_DIR "/deploy/dev-core-key.pub";

TEST_F(ServerTest, ServesTheSignedReferenceCoreWhereCoreUrlPoints) {
  StartServer({"--core", kCore, "--key", kKey});
  Assignment a = NewAssignment(NewUserId());
  const std::string prefix = "127.0.0.1:" + std::to_string(port());
  ASSERT_EQ(a.core_url.substr(0, prefix.size()), prefix);
  Response r = Get(port(), a.core_url.substr(prefix.size()) + "/Core_78.tvx");
  ASSERT_EQ(r.status, 200);

  OpenedBundle opened;
  ASSERT_TRUE(OpenBundle(std::vector<uint8_t>(r.body.begin(), r.body.end()), FileBytes(kKeyRecord),
                         &opened));
  EXPECT_EQ(opened.executable, FileBytes(kCore));
  EXPECT_EQ(opened.algorithm, 5);
  EXPECT_EQ(opened.marker, 0xCC);
  // The same bundle on the secondary port, as the core host of either.
  EXPECT_EQ(Get(server_.secondary, "/cores/Core_78.tvx").body, r.body);
}

TEST_F(ServerTest, ServesOnlyTheBundleOfItsCoreNumber) {
  StartServer({"--core", kCore, "--key", kKey, "--core-number", "1a2"});
  EXPECT_EQ(Get(port(), "/cores/Core_1a2.tvx").status, 200);
  EXPECT_EQ(Get(port(), "/cores/Core_78.tvx").status, 404);
  EXPECT_EQ(Get(port(), "/cores/Core_1A2.tvx").status, 404);
  EXPECT_EQ(NewUnit(NewUserId()).core_number, 0x1a2u);
}

}  // namespace
}  // namespace tvxtest
