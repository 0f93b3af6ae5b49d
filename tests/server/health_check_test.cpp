// What the assignment server's health check takes for a healthy work
// server: only a 200 within its time and size bounds. Each work server's
// health address (health=ADDR:PORT) is a scripted peer that answers one
// way; with an hour between checks only the first check at start runs,
// so each peer plays exactly one script.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.h"
#include "support/proxy.h"
#include "support/scripted_server.h"

namespace tvxtest {
namespace {

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n";

TEST_F(ServerTest, OnlyATimelyBoundedOkKeepsAWorkServerInTheRound) {
  struct Row {
    const char* what;
    const char* ip;  // the work server the assignments would name
    Script script;   // its health peer's answer; empty: nobody listens
    int up;
  } rows[] = {
      {"200 ok", "192.0.2.1", {ReadRequest(), Send(kOk)}, 1},
      {"503", "192.0.2.2",
       {ReadRequest(), Send("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 10\r\n\r\nunhealthy\n")}, 0},
      {"no answer within the time limit", "192.0.2.3", {ReadRequest(), AwaitClose()}, 0},
      {"a reply over the size limit", "192.0.2.4",
       {ReadRequest(), Send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'k'))},
       0},
      {"closed before the head ends", "192.0.2.5", {ReadRequest(), Send("HTTP/1.1 200 OK\r\nContent-")}, 0},
      {"not HTTP", "192.0.2.6", {ReadRequest(), Send("ok\n")}, 0},
      {"nobody listening", "192.0.2.7", {}, 0},
  };
  std::vector<std::unique_ptr<ScriptedServer>> peers;
  std::vector<std::string> args = {"--role", "assignment", "--core-url", "127.0.0.1:1/cores",
                                   "--health-interval", "3600"};
  for (const Row& row : rows) {
    uint16_t health_port = 0;
    if (!row.script.empty()) {
      peers.push_back(std::make_unique<ScriptedServer>(std::vector<Script>{row.script}));
      health_port = peers.back()->port();
      ASSERT_NE(health_port, 0);
    } else {
      health_port = FreeLoopbackPort();
    }
    args.insert(args.end(), {"--work-server", std::string(row.ip) + ",health=127.0.0.1:" +
                                                  std::to_string(health_port)});
  }
  StartServer(args);
  // Every peer has played its script once the first round is over; the
  // gauges are then the round's verdicts.
  for (auto& peer : peers) peer->WaitDone();
  std::string metrics;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string line =
        "tvx_work_server_up{server=\"" + std::string(row.ip) + "\"} " + std::to_string(row.up) + "\n";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((metrics = Get(server_.admin, "/metrics").body).find(line) == std::string::npos &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(metrics.find(line), std::string::npos) << metrics;
  }
  // The check asked for /health as a client would, naming the peer.
  const std::vector<std::string> asked = peers.front()->Requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].rfind("GET /health HTTP/1.1\r\n", 0), 0u) << asked[0];
  EXPECT_NE(asked[0].find("\r\nHost: 127.0.0.1:" + std::to_string(peers.front()->port()) + "\r\n"),
            std::string::npos)
      << asked[0];

  // Only the healthy one is named.
  const uint64_t user = NewUserId();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(NewAssignment(user).work_server_ip, 0xC0000201u);
}

}  // namespace
}  // namespace tvxtest
