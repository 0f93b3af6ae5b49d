// The admin listener: the operator's views (/status, /metrics) only there,
// the protocol only on the public ports, /health everywhere and telling the
// truth about the state store; an admin address off this machine only when
// asked for in so many words.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "server_fixture.h"

namespace tvxtest {
namespace {

std::string ContentType(const Response& r) {
  const std::string mark = "Content-Type: ";
  size_t at = r.head.find(mark);
  if (at == std::string::npos) return {};
  at += mark.size();
  return r.head.substr(at, r.head.find("\r\n", at) - at);
}

TEST_F(ServerTest, EachListenerServesOnlyItsShare) {
  StartServer({"--core", TVX_BIN_DIR "/TvxCore", "--key", TVX_SOURCE_DIR "/deploy/dev-core-key.pem"});
  const std::string empty_state =
      "{\"users_issued\":0,\"units_issued\":0,\"results_accepted\":0,\"users\":[],\"units\":[]}\n";
  struct Row {
    const char* listener;
    uint16_t port;
    std::string path;  // a GET, or "POST" for a user-ID request
    int status;
    std::string type;  // expected Content-Type
    std::string body;  // expected whole body; "*" for any
  } rows[] = {
      {"primary", server_.primary, "/status", 404, "text/plain", ""},
      {"secondary", server_.secondary, "/status", 404, "text/plain", ""},
      {"primary", server_.primary, "/metrics", 404, "text/plain", ""},
      {"secondary", server_.secondary, "/metrics", 404, "text/plain", ""},
      {"primary", server_.primary, "/health", 200, "text/plain", "ok\n"},
      {"secondary", server_.secondary, "/health", 200, "text/plain", "ok\n"},
      {"admin", server_.admin, "/health", 200, "text/plain", "ok\n"},
      {"admin", server_.admin, "/status", 200, "application/json", empty_state},
      {"admin", server_.admin, "/metrics", 200, "text/plain; version=0.0.4", "*"},
      {"admin", server_.admin, "/cores/Core_78.tvx", 404, "text/plain", ""},
      {"admin", server_.admin, "/nowhere", 404, "text/plain", ""},
      {"admin", server_.admin, "POST", 404, "text/plain", ""},
      {"primary", server_.primary, "/cores/Core_78.tvx", 200, "application/octet-stream", "*"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.listener) + " " + row.path);
    Response r = row.path == "POST" ? Post(row.port, AssignmentRequestBytes(11, 0, 0))
                                    : Get(row.port, row.path);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(ContentType(r), row.type);
    if (row.body != "*") {
      EXPECT_EQ(r.body, row.body);
    }
  }
  // The public ports' refusals leave no trace of the state, and the admin
  // port's views really are there.
  EXPECT_NE(Get(server_.admin, "/metrics").body.find("\n# TYPE tvx_requests_total counter\n"),
            std::string::npos);
  EXPECT_TRUE(server_.WaitForText(" admin GET /status status 200 "));
  EXPECT_TRUE(server_.WaitForText(" primary GET /status status 404 0 no such path"));
}

TEST_F(ServerTest, HealthFailsWhileTheStateDirectoryIsGone) {
  StartServer();
  ASSERT_EQ(Get(server_.primary, "/health").status, 200);
  const std::string state = dir_ / "state";
  const std::string aside = dir_ / "state-aside";
  ASSERT_EQ(std::rename(state.c_str(), aside.c_str()), 0);
  for (uint16_t port : {server_.primary, server_.secondary, server_.admin}) {
    Response r = Get(port, "/health");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "unhealthy: state directory does not take a file: No such file or directory\n");
  }
  ASSERT_EQ(std::rename(aside.c_str(), state.c_str()), 0);
  Response back = Get(server_.primary, "/health");
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(back.body, "ok\n");
  // The probes leave nothing behind in the state directory.
  for (const auto& entry : std::filesystem::directory_iterator(state)) {
    EXPECT_EQ(entry.path().filename().string().find("health"), std::string::npos) << entry.path();
  }
}

TEST_F(ServerTest, AdminAddressOffThisMachineNeedsToBeAskedFor) {
  for (const char* address : {"0.0.0.0", "192.0.2.7", "localhost"}) {
    EXPECT_FALSE(server_.Start({"--state", dir_ / "state", "--admin-address", address}));
    EXPECT_NE(server_.Output().find(std::string("tvx-server: admin address ") + address +
                                    " is not a loopback address (--admin-public allows it)"),
              std::string::npos)
        << server_.Output();
  }
  // Any loopback address is fine without it.
  StartServer({"--admin-address", "127.0.0.2"});
  EXPECT_EQ(server_.Output().find("tvx-server listening on 127.0.0.1 primary "), 0u);
  Socket s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server_.admin);
  addr.sin_addr.s_addr = htonl(0x7F000002);
  ASSERT_EQ(connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_TRUE(SendAll(s.fd(), "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(ParseResponse(ReadToClose(s.fd())).body, "ok\n");
}

TEST_F(ServerTest, AdminListenerCanBeLeftOut) {
  StartServer({"--admin-port", "off", "--ports-file", dir_ / "ports"});
  std::string first;
  ASSERT_TRUE(server_.WaitForLine(0, &first));
  EXPECT_EQ(first, "tvx-server listening on 127.0.0.1 primary " + std::to_string(server_.primary) +
                       " secondary " + std::to_string(server_.secondary) + " admin off");
  EXPECT_EQ(server_.admin, 0);
  std::ifstream in(dir_ / "ports");
  std::string ports((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(ports, std::to_string(server_.primary) + " " + std::to_string(server_.secondary) + " off\n");
  EXPECT_EQ(Get(server_.primary, "/status").status, 404);
  EXPECT_EQ(Get(server_.primary, "/health").status, 200);
}

}  // namespace
}  // namespace tvxtest
