// A real tvx5 works a whole unit for a server that listens on one address
// and sends clients to another: tvx-server on the wildcard address of a
// network of the test's own, advertising 127.0.0.3, while the client is set
// up with 127.0.0.1. The client follows the reply to 127.0.0.3 for the
// work, the core and the result; a server naming its socket address would
// have kept it on 127.0.0.1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/e2e_harness.h"
#include "server/server_harness.h"
#include "support/network_namespace.h"

namespace {

using tvxtest::Deployment;
using tvxtest::InOrder;
using tvxtest::Volunteer;

constexpr uint32_t kMachineId = 3;

// A text field as the reply holds it: the text, then NULs to its size.
std::string Field(const std::string& text, size_t size) { return text + std::string(size - text.size(), '\0'); }

TEST(PublicAddressE2eTest, UnitCompletesThroughTheAdvertisedAddressOfAWildcardListener) {
  tvxtest::PrivateNetwork network;
  if (!network.available()) GTEST_SKIP() << network.Failure();
  Deployment deployment;
  ASSERT_TRUE(deployment.Start({"--listen", "0.0.0.0", "--public-address", "127.0.0.3"}));
  Volunteer home;
  home.Write("client.cfg", tvxtest::ConfiguredSettings(kMachineId, deployment));

  std::string screen;
  ASSERT_EQ(home.Run({"-oneunit", "-verbosity", "9"}, &screen), 0) << screen;
  screen = tvxtest::WithoutStamps(screen);
  const std::string port = std::to_string(deployment.primary());
  const std::string advertised = "Connecting to http://127.0.0.3:" + port + "/\n";
  // The user ID and the assignment from the configured address; the unit,
  // the core and the result from the advertised one.
  EXPECT_TRUE(InOrder(screen, {"Connecting to http://127.0.0.1:" + port + "/\n", "Connecting to http://127.0.0.1:" +
                                   port + "/\n", advertised, "[T] + Received work.\n",
                               "from 127.0.0.3:" + port + ")\n", "[T] CoreStatus = 64 (100)\n", advertised,
                               "\nTarvex Client Shutdown.\n"}))
      << screen;
  EXPECT_EQ(screen.find("http://127.0.0.1:" + port + "/\n", screen.find(advertised)), std::string::npos) << screen;
  EXPECT_TRUE(InOrder(deployment.Status(), {"\"users_issued\":1", "\"results_accepted\":1"}));

  // The assignment reply itself, byte for byte where it names the server.
  const std::vector<std::string> ids = deployment.IssuedIds();
  ASSERT_EQ(ids.size(), 1u);
  const uint64_t user = std::stoull(ids[0], nullptr, 16);
  const tvxtest::Response reply = tvxtest::Post(deployment.primary(), tvxtest::AssignmentRequestBytes(10, user, 7));
  ASSERT_EQ(reply.status, 200);
  ASSERT_EQ(reply.body.size(), 272u);
  EXPECT_EQ(reply.body.substr(0, 4), std::string("\x7F\x00\x00\x03", 4));
  EXPECT_EQ(reply.body.substr(4, 127), Field("127.0.0.3:" + port + "/cores", 127));
  EXPECT_TRUE(deployment.Stop());
}

}  // namespace
