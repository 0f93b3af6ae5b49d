// The HTTP client against real peers: Python's http.server for large GET and
// POST bodies (length, chunked, until close, kept connections), and
// tinyproxy with Basic authorization in front of it.
#include <gtest/gtest.h>

#include <string>

#include "lib/v3.h"
#include "support/http_body.h"
#include "support/http_server.h"
#include "support/proxy.h"
#include "support/temp_dir.h"

namespace {

using tvxtest::HttpServerScript;
using tvxtest::PatternBytes;
using tvxtest::PythonHttpServer;
using tvxtest::TempDir;
using tvxtest::TinyProxy;

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kLimit = 30000;
constexpr uint64_t kPiece = 10240;

using Client = tvxtest::HttpClient;

// The whole body in pieces of the core download's size.
std::string ReadBody(v3HTTPConnection* c) { return tvxtest::ReadWholeBody(c, kPiece, kLimit); }

std::string ServerUrl(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

class RealServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(server_.port(), 0) << "the Python test server did not start"; }
  PythonHttpServer server_{HttpServerScript()};
};

TEST_F(RealServerTest, LargeBodiesInEveryFramingOverOneKeptConnection) {
  Client client;
  ASSERT_EQ(v3HTTPOpen(&client.c, ServerUrl(server_.port()).c_str(), 0, 0, nullptr, nullptr), 0);
  uint32_t status = 0;
  ASSERT_EQ(v3HTTPGet(&client.c, &status, "/bytes/5000000", kLimit), kV3HTTPOk);
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(client.c.body_mode, kV3HTTPBodyLength);
  EXPECT_EQ(ReadBody(&client.c), PatternBytes(0, 5000000));
  const v3Socket first = client.c.socket;

  ASSERT_EQ(v3HTTPGet(&client.c, &status, "/chunked/1000000/4093", kLimit), kV3HTTPOk);
  EXPECT_EQ(client.c.body_mode, kV3HTTPBodyChunked);
  EXPECT_EQ(ReadBody(&client.c), PatternBytes(0, 1000000));
  // Both bodies came over the same connection.
  EXPECT_EQ(client.c.socket.local_port, first.local_port);
  EXPECT_EQ(client.c.socket.descriptor, first.descriptor);

  ASSERT_EQ(v3HTTPGet(&client.c, &status, "/status/404", kLimit), kV3HTTPOk);
  EXPECT_EQ(status, 404u);
  EXPECT_EQ(ReadBody(&client.c), "");

  ASSERT_EQ(v3HTTPGet(&client.c, &status, "/close/300000", kLimit), kV3HTTPOk);
  EXPECT_EQ(client.c.body_mode, kV3HTTPBodyUntilClose);
  EXPECT_EQ(client.c.reusable, 0u);
  EXPECT_EQ(ReadBody(&client.c), PatternBytes(0, 300000));

  // The closed connection is made again for the next request.
  ASSERT_EQ(v3HTTPGet(&client.c, &status, "/bytes/10", kLimit), kV3HTTPOk);
  EXPECT_EQ(ReadBody(&client.c), PatternBytes(0, 10));
}

TEST_F(RealServerTest, LargePostBodyComesBackWhole) {
  Client client;
  ASSERT_EQ(v3HTTPOpen(&client.c, ServerUrl(server_.port()).c_str(), 0, 0, nullptr, nullptr), 0);
  const std::string body = PatternBytes(17, 3 * 1024 * 1024 + 5);
  uint32_t status = 0;
  ASSERT_EQ(v3HTTPPost(&client.c, &status, "/echo", body.data(), body.size(), kLimit), kV3HTTPOk);
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(ReadBody(&client.c), body);
  ASSERT_EQ(v3HTTPPost(&client.c, &status, "/echo", "again", 5, kLimit), kV3HTTPOk);
  EXPECT_EQ(ReadBody(&client.c), "again");
}

class ProxyTest : public RealServerTest {
 protected:
  void SetUp() override {
    RealServerTest::SetUp();
    ASSERT_NE(proxy_.port(), 0) << "tinyproxy did not start";
  }
  int Open(Client* client, const char* user, const char* password) {
    return v3HTTPOpen(&client->c, ServerUrl(server_.port()).c_str(), kLoopback, proxy_.port(), user,
                      password);
  }
  TempDir dir_;
  TinyProxy proxy_{dir_.path(), "volunteer", "s3cret-pw"};
};

// Each request on a connection of its own, as the client makes them: the
// proxy ends its connection after every response.
TEST_F(ProxyTest, GetAndPostPassThroughTheProxyWithCredentials) {
  uint32_t status = 0;
  {
    Client client;
    ASSERT_EQ(Open(&client, "volunteer", "s3cret-pw"), kV3HTTPOk);
    ASSERT_EQ(v3HTTPGet(&client.c, &status, "/bytes/2000000", kLimit), kV3HTTPOk);
    EXPECT_EQ(status, 200u);
    EXPECT_EQ(ReadBody(&client.c), PatternBytes(0, 2000000));
  }
  {
    Client client;
    ASSERT_EQ(Open(&client, "volunteer", "s3cret-pw"), kV3HTTPOk);
    const std::string body = PatternBytes(5, 2 * 1024 * 1024);
    ASSERT_EQ(v3HTTPPost(&client.c, &status, "/echo", body.data(), body.size(), kLimit), kV3HTTPOk);
    EXPECT_EQ(status, 200u);
    EXPECT_EQ(ReadBody(&client.c), body);
  }
  {
    Client client;
    ASSERT_EQ(Open(&client, "volunteer", "s3cret-pw"), kV3HTTPOk);
    ASSERT_EQ(v3HTTPGet(&client.c, &status, "/chunked/500000/1000", kLimit), kV3HTTPOk);
    EXPECT_EQ(ReadBody(&client.c), PatternBytes(0, 500000));
  }
  // The server sees the request the proxy made from ours: the path and our
  // Host header, and none of the credentials (the server prints the header
  // lines with bare line feeds).
  Client client;
  ASSERT_EQ(Open(&client, "volunteer", "s3cret-pw"), kV3HTTPOk);
  ASSERT_EQ(v3HTTPGet(&client.c, &status, "/request", kLimit), kV3HTTPOk);
  const std::string seen = ReadBody(&client.c);
  const std::string host = "127.0.0.1:" + std::to_string(server_.port());
  EXPECT_EQ(seen, "GET /request HTTP/1.1\r\nHost: " + host + "\nConnection: close\n\n");
}

// The proxy refuses missing credentials with 407 and wrong ones with 401.
TEST_F(ProxyTest, WrongOrMissingCredentialsGetTheProxysRefusal) {
  struct Credentials {
    const char* user;
    const char* password;
    uint32_t status;
  };
  const Credentials cases[] = {{"volunteer", "wrong", 401},
                               {"nobody", "s3cret-pw", 401},
                               {"volunteer", nullptr, 407},
                               {nullptr, nullptr, 407}};
  for (const Credentials& k : cases) {
    Client client;
    ASSERT_EQ(Open(&client, k.user, k.password), kV3HTTPOk);
    uint32_t status = 0;
    ASSERT_EQ(v3HTTPGet(&client.c, &status, "/bytes/10", kLimit), kV3HTTPOk);
    EXPECT_EQ(status, k.status) << (k.user ? k.user : "no user");
    ReadBody(&client.c);
  }
}

}  // namespace
