// The deployment operators are given: nginx, running the shipped site file
// (deploy/nginx/tvx-server.conf), as the front clients reach on 127.0.0.2
// and the static host of a core bundle made offline with tvx-bundle;
// tvx-server on 127.0.0.1 behind it, serving no core itself, advertising
// the front. A real tvx5 works a whole unit through it unchanged.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "e2e/e2e_harness.h"
#include "server/server_harness.h"
#include "support/nginx.h"
#include "support/run_program.h"

namespace {

using tvxtest::InOrder;
using tvxtest::Nginx;
using tvxtest::NginxSite;
using tvxtest::ServerProcess;
using tvxtest::TempDir;
using tvxtest::Volunteer;

constexpr uint32_t kMachineId = 4;
const std::string kFront = "127.0.0.2";

std::string Field(const std::string& text, size_t size) { return text + std::string(size - text.size(), '\0'); }

// A client's address of its own, neither the front's nor the server's.
const std::string kClientAddress = "127.0.0.9";

// One request to the front, as a client at kClientAddress sends it, and
// the whole answer.
tvxtest::Response AskFront(uint16_t port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  tvxtest::Socket socket(fd);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, kClientAddress.c_str(), &from.sin_addr);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  inet_pton(AF_INET, kFront.c_str(), &at.sin_addr);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || !tvxtest::SendAll(fd, request)) {
    return {};
  }
  return tvxtest::ParseResponse(tvxtest::ReadToClose(fd));
}

std::string PostToFront(const std::string& body, const std::string& extra_head = "") {
  return "POST / HTTP/1.1\r\nHost: " + kFront + "\r\nConnection: close\r\n" + extra_head +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The project's side: a bundle signed offline, tvx-server behind nginx.
class NginxFront : public ::testing::Test {
 protected:
  void SetUp() override {
    site_.bundles = dir_ / "cores";
    ASSERT_TRUE(std::filesystem::create_directory(site_.bundles));
    const tvxtest::ProgramResult made =
        tvxtest::RunProgram({TVX_BIN_DIR "/tvx-bundle", TVX_BIN_DIR "/TvxCore",
                             TVX_SOURCE_DIR "/deploy/dev-core-key.pem", site_.bundles + "/Core_78.tvx"});
    ASSERT_EQ(made.status, 0) << made.out;
    nginx_ = std::make_unique<Nginx>(dir_.path());
    // Ports come free from the system; one taken in between by another
    // process is picked again.
    for (int attempt = 0; attempt < 5; ++attempt) {
      ASSERT_TRUE(tvxtest::PickSitePorts(&site_));
      if (!StartServer()) continue;
      if (nginx_->Start(site_)) return;
      if (nginx_->Unavailable()) GTEST_SKIP() << nginx_->Failure();
      server_.Stop();
      if (!nginx_->AddressInUse()) break;
    }
    FAIL() << "the deployment did not start:\n" << server_.Output() << nginx_->Failure();
  }

  bool StartServer() {
    const std::string primary = std::to_string(site_.primary_port);
    const std::string secondary = std::to_string(site_.secondary_port);
    // As the site file's own comment runs it: the front's address
    // advertised, cores from the front, the front trusted to name each
    // client, the per-address connection cap left to it.
    return server_.Start({"--state", dir_ / "state", "--log", dir_ / "server.log", "--listen", "127.0.0.1",
                          "--primary", primary, "--secondary", secondary, "--public-address", kFront,
                          "--core-url", kFront + ":" + secondary + "/cores", "--bundles", site_.bundles,
                          "--key-record", TVX_SOURCE_DIR "/deploy/dev-core-key.pub", "--trusted-front",
                          "127.0.0.1", "--max-per-address", "0"});
  }

  std::string Section() const {
    return "[deployment]\nprimary=" + kFront + ":" + std::to_string(site_.primary_port) + "\nsecondary=" + kFront +
           ":" + std::to_string(site_.secondary_port) + "\n\n";
  }

  TempDir dir_;
  NginxSite site_;
  ServerProcess server_;
  std::unique_ptr<Nginx> nginx_;
};

TEST_F(NginxFront, WholeUnitThroughTheFrontWithTheCoreFromItsStaticHost) {
  Volunteer home;
  home.Write("client.cfg", "[settings]\nusername=Anonymous\nteam=0\nasknet=no\nmachineid=" +
                               std::to_string(kMachineId) +
                               "\nbigpackets=no\n\n[http]\nactive=no\nhost=localhost\nport=8080\nusepasswd=no\n\n" +
                               Section());
  std::string screen;
  ASSERT_EQ(home.Run({"-oneunit", "-verbosity", "9"}, &screen), 0) << screen;
  screen = tvxtest::WithoutStamps(screen);
  const std::string primary = std::to_string(site_.primary_port);
  const std::string secondary = std::to_string(site_.secondary_port);
  EXPECT_TRUE(InOrder(screen, {"Connecting to http://" + kFront + ":" + primary + "/\n", "[T] + Received work.\n",
                               "[T] Core not found.\n",
                               "Downloading core (/cores/Core_78.tvx from " + kFront + ":" + secondary + ")\n",
                               "[T] CoreStatus = 64 (100)\n", "[T] + Starting local stats count at 1\n",
                               "\nTarvex Client Shutdown.\n"}))
      << screen;
  EXPECT_EQ(screen.find("127.0.0.1"), std::string::npos) << screen;
  EXPECT_TRUE(InOrder(tvxtest::Get(server_.admin, "/status").body, {"\"users_issued\":1", "\"results_accepted\":1"}));

  // Every conversation went through the front: the user ID, the
  // assignment, the unit and the result passed on to the server on the
  // port they came in on, the core served by nginx itself from the file
  // tvx-bundle wrote.
  const std::string upstream = " 127.0.0.1:" + primary;
  nginx_->Stop();
  EXPECT_EQ(nginx_->Requests(),
            (std::vector<std::string>{"POST / 200" + upstream, "POST / 200" + upstream, "POST / 200" + upstream,
                                      "GET /cores/Core_78.tvx 200 -", "POST / 200" + upstream}))
      << nginx_->ErrorLog();
  ASSERT_TRUE(server_.Stop()) << server_.Output();
  const std::string log = tvxtest::ReadBytes(dir_ / "server.log");
  EXPECT_EQ(log.find("/cores/"), std::string::npos);
  // nginx kept its connections to the server: at least two of the
  // client's requests came on one of them (the server's log names each
  // request's connection by nginx's port).
  std::map<std::string, int> per_connection;
  static const std::regex kPost("(127\\.0\\.0\\.1:[0-9]+) primary POST / ");
  for (std::sregex_iterator at(log.begin(), log.end(), kPost), end; at != end; ++at) {
    ++per_connection[(*at)[1].str()];
  }
  int most = 0;
  for (const auto& [connection, requests] : per_connection) most = std::max(most, requests);
  EXPECT_GE(most, 2) << log;
}

// What a client is told through the front, byte for byte: the front's
// address as work and collection server, the core at the front's static
// host; and what the site refuses to pass on.
TEST_F(NginxFront, RepliesThroughTheFrontNameTheFront) {
  // The client's own X-Forwarded-For goes along, and is not believed.
  const tvxtest::Response id = AskFront(
      site_.primary_port, PostToFront(tvxtest::AssignmentRequestBytes(11, 0, 0), "X-Forwarded-For: 10.9.9.9\r\n"));
  ASSERT_EQ(id.status, 200) << nginx_->ErrorLog();
  ASSERT_EQ(id.body.size(), 8u);
  const uint64_t user = tvxtest::Get64(id.body, 0);
  const tvxtest::Response a =
      AskFront(site_.primary_port, PostToFront(tvxtest::AssignmentRequestBytes(10, user, 0x12345678)));
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(a.body.size(), 272u);
  EXPECT_EQ(a.body.substr(0, 4), std::string("\x7F\x00\x00\x02", 4));
  EXPECT_EQ(a.body.substr(4, 127), Field(kFront + ":" + std::to_string(site_.secondary_port) + "/cores", 127));

  const std::string get = " HTTP/1.1\r\nHost: " + kFront + "\r\nConnection: close\r\n\r\n";
  const tvxtest::Response core = AskFront(site_.secondary_port, "GET /cores/Core_78.tvx" + get);
  EXPECT_EQ(core.status, 200) << core.head;
  EXPECT_TRUE(core.body == tvxtest::ReadBytes(site_.bundles + "/Core_78.tvx")) << "the bundle came back changed";
  EXPECT_NE(core.head.find("Content-Type: application/octet-stream\r\n"), std::string::npos) << core.head;
  // The admin views are not on the front, nor anything but the protocol,
  // /health and the cores.
  struct Row {
    std::string request;
    int status;
  } rows[] = {
      {"GET /health" + get, 200},
      {"GET /status" + get, 404},
      {"GET /metrics" + get, 404},
      {"GET /cores/" + get, 403},
      {"GET /" + get, 403},
      {"GET /cores/../state" + get, 404},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(AskFront(site_.primary_port, row.request).status, row.status) << row.request;
  }

  // The server counted and logged the requests as the client's, by the
  // address nginx took its connection from.
  nginx_->Stop();
  ASSERT_TRUE(server_.Stop()) << server_.Output();
  const std::string log = tvxtest::ReadBytes(dir_ / "server.log");
  EXPECT_TRUE(InOrder(log, {kClientAddress + " via 127.0.0.1:", " primary POST / userid 200 8 ",
                            kClientAddress + " via 127.0.0.1:", " primary POST / assignment 200 272 ",
                            kClientAddress + " via 127.0.0.1:", " primary GET /health health 200 "}))
      << log;
  EXPECT_EQ(log.find("10.9.9.9"), std::string::npos) << log;
}

}  // namespace
