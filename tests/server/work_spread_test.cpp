// An assignment server spreading its clients over three work servers of
// weights 1, 2 and 3, each a real tvx-server with the work role listening
// on an address of its own (127.0.0.2, .3, .4) on the assignment server's
// port, as clients will reach it. The counts follow the weights exactly;
// the tickets check (against OpenSSL's HMAC, and by the named work server
// taking the work request); a work server that stops is skipped from the
// next health check on, and named again once it is back; with none left,
// assignments are refused with 503.
//
// The four processes share one user and one ticket key through the state
// an older server left (imported at the first start), which is what lets
// separate state directories agree without a shared database.
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.h"
#include "support/proxy.h"
#include "support/file_bytes.h"

namespace tvxtest {
namespace {

constexpr uint64_t kUser = 0x1001;
const std::string kTicketKey = "spread-test-ticket-key-32-bytes!";
static_assert(sizeof "spread-test-ticket-key-32-bytes!" == 33);

struct WorkServer {
  const char* address;
  uint32_t ip;
  unsigned weight;
};
constexpr std::array<WorkServer, 3> kWorkServers{{
    {"127.0.0.2", 0x7F000002, 1},
    {"127.0.0.3", 0x7F000003, 2},
    {"127.0.0.4", 0x7F000004, 3},
}};

// The state an older server left: the user and the ticket key.
void PlantSharedState(const std::string& state_dir) {
  std::filesystem::create_directories(state_dir + "/users");
  WriteBytes(state_dir + "/users/" + Hex16(kUser), "id=" + Hex16(kUser) + "\nissued_at=1700000000\n");
  WriteBytes(state_dir + "/ticket.key", kTicketKey);
}

// The ticket the work server must find: the first four bytes of
// HMAC-SHA-1 over (user, work server, ticket1), all big-endian.
uint32_t ExpectedTicket2(uint32_t ip, uint32_t ticket1) {
  std::string message(16, '\0');
  Put64(&message, 0, kUser);
  Put32(&message, 8, ip);
  Put32(&message, 12, ticket1);
  unsigned char mac[20];
  unsigned size = 0;
  HMAC(EVP_sha1(), kTicketKey.data(), static_cast<int>(kTicketKey.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &size);
  return Get32(std::string(reinterpret_cast<char*>(mac), 4), 0);
}

class WorkSpreadTest : public ServerTest {
 protected:
  void TearDown() override {
    for (auto& w : work_) {
      if (w->running()) {
        EXPECT_TRUE(w->Stop()) << w->Output();
      }
    }
    ServerTest::TearDown();
  }

  void StartWorkServer(size_t i) {
    const std::string state = dir_ / ("work" + std::to_string(i));
    ASSERT_TRUE(work_[i]->Start({"--state", state, "--threads", "2", "--role", "work",
                                 "--collection-server", "127.0.0.1", "--listen",
                                 kWorkServers[i].address, "--primary", std::to_string(port_)}))
        << work_[i]->Output();
  }

  std::string Metrics() { return Get(server_.admin, "/metrics").body; }

  // Waits until the assignment server's health gauges read as given (a
  // check has seen each server so); false after twenty seconds.
  bool WaitForHealth(const std::array<int, 3>& up) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      const std::string metrics = Metrics();
      bool all = true;
      for (size_t i = 0; i < kWorkServers.size(); ++i) {
        const std::string line = "tvx_work_server_up{server=\"" +
                                 std::string(kWorkServers[i].address) + "\"} " +
                                 std::to_string(up[i]) + "\n";
        all = all && metrics.find(line) != std::string::npos;
      }
      if (all) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Asks for n assignments and counts the work servers they name; every
  // reply is authentic and its tickets check for the server it names.
  std::map<uint32_t, unsigned> Assign(unsigned n) {
    std::map<uint32_t, unsigned> named;
    for (unsigned i = 0; i < n; ++i) {
      const uint32_t challenge = 0x1000 + i;
      const Response r = Post(port_, AssignmentRequestBytes(10, kUser, challenge));
      EXPECT_EQ(r.status, 200);
      if (r.body.size() != 272) {
        ADD_FAILURE() << "assignment " << i << ": " << r.head << r.body;
        break;
      }
      const Assignment a = ParseAssignment(r.body);
      EXPECT_TRUE(AnswerAuthentic(challenge, a.answer));
      EXPECT_EQ(a.ticket2, ExpectedTicket2(a.work_server_ip, a.ticket1)) << i;
      ++named[a.work_server_ip];
    }
    return named;
  }

  // What weights say n assignments over these servers give.
  static std::map<uint32_t, unsigned> Shares(unsigned rounds, const std::vector<size_t>& servers) {
    std::map<uint32_t, unsigned> shares;
    for (size_t i : servers) shares[kWorkServers[i].ip] = rounds * kWorkServers[i].weight;
    return shares;
  }

  uint16_t port_ = 0;
  std::array<std::unique_ptr<ServerProcess>, 3> work_{
      std::make_unique<ServerProcess>(), std::make_unique<ServerProcess>(),
      std::make_unique<ServerProcess>()};
};

TEST_F(WorkSpreadTest, AssignmentsFollowWeightsOverHealthyWorkServers) {
  port_ = FreeLoopbackPort();
  ASSERT_NE(port_, 0);
  PlantSharedState(dir_ / "state");
  for (size_t i = 0; i < kWorkServers.size(); ++i) {
    PlantSharedState(dir_ / ("work" + std::to_string(i)));
    StartWorkServer(i);
  }
  std::vector<std::string> args = {"--role", "assignment", "--core-url", "127.0.0.1:1/cores",
                                   "--primary", std::to_string(port_), "--health-interval", "1"};
  for (const WorkServer& w : kWorkServers) {
    args.insert(args.end(), {"--work-server", std::string(w.address) + ",weight=" + std::to_string(w.weight)});
  }
  StartServer(args);
  ASSERT_EQ(server_.primary, port_);
  ASSERT_TRUE(WaitForHealth({1, 1, 1})) << Metrics();

  // Over whole rounds (six assignments) each server is named by its weight.
  EXPECT_EQ(Assign(600), Shares(100, {0, 1, 2}));
  const std::string metrics = Metrics();
  for (const WorkServer& w : kWorkServers) {
    EXPECT_NE(metrics.find("tvx_assignments_total{server=\"" + std::string(w.address) + "\"} " +
                           std::to_string(100 * w.weight) + "\n"),
              std::string::npos)
        << metrics;
  }

  // Each work server takes the tickets minted for it, hands out a unit that
  // names itself and the collection server, and takes its result.
  for (size_t i = 0; i < kWorkServers.size(); ++i) {
    SCOPED_TRACE(kWorkServers[i].address);
    // Within one round (six assignments) every server is named.
    Assignment a;
    for (int turn = 0; turn < 6 && a.work_server_ip != kWorkServers[i].ip; ++turn) {
      a = ParseAssignment(Post(port_, AssignmentRequestBytes(10, kUser, 7)).body);
    }
    ASSERT_EQ(a.work_server_ip, kWorkServers[i].ip);
    const Response w = PostTo(kWorkServers[i].address, port_, WorkRequestBytes(kUser, 1, a));
    ASSERT_EQ(w.status, 200);
    const WorkUnit unit = ParseWorkUnit(w.body);
    EXPECT_EQ(unit.type, 200u) << work_[i]->Output();
    EXPECT_EQ(unit.ws_ip, kWorkServers[i].ip);
    EXPECT_EQ(unit.ws_port, port_);
    EXPECT_EQ(unit.cs_ip, 0x7F000001u);
    const Response ack = PostTo(kWorkServers[i].address, port_,
                                ResultUploadBytes(300, unit.core_number, kUser, 1, unit.ws_ip,
                                                  ReferenceResultFor(unit.data)));
    ASSERT_EQ(ack.body.size(), 512u);
    EXPECT_EQ(Get32(ack.body, 0), 400u);
  }

  // One work server stops: from the next check on it is never named, and
  // the others share by their weights.
  ASSERT_TRUE(work_[1]->Stop()) << work_[1]->Output();
  ASSERT_TRUE(WaitForHealth({1, 0, 1})) << Metrics();
  EXPECT_EQ(Assign(400), Shares(100, {0, 2}));

  // Back again, it is named again.
  StartWorkServer(1);
  ASSERT_TRUE(WaitForHealth({1, 1, 1})) << Metrics();
  EXPECT_EQ(Assign(60), Shares(10, {0, 1, 2}));

  // None left: the client is told to come back later.
  for (auto& w : work_) ASSERT_TRUE(w->Stop()) << w->Output();
  ASSERT_TRUE(WaitForHealth({0, 0, 0})) << Metrics();
  const Response refused = Post(port_, AssignmentRequestBytes(10, kUser, 9));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "no healthy work server\n");
}

}  // namespace
}  // namespace tvxtest
