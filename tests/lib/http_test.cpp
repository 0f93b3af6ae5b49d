// The HTTP client against a scripted loopback server: URL checks, the exact
// request bytes, every body framing (length, chunked, until close, raw),
// keep-alive phases and reuse, and the faults a server can commit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/v3.h"
#include "support/http_body.h"
#include "support/refusing_port.h"
#include "support/scripted_server.h"

namespace {

using tvxtest::AwaitClose;
using tvxtest::ReadRequest;
using tvxtest::Script;
using tvxtest::ScriptedServer;
using tvxtest::Send;

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kLimit = 5000;

using Client = tvxtest::HttpClient;

std::string Url(uint16_t port, const std::string& path = "/") {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

std::string ReadBody(v3HTTPConnection* c, uint64_t piece, uint32_t limit = kLimit) {
  return tvxtest::ReadWholeBody(c, piece, limit);
}

// Opens a connection to the loopback port and makes a GET of "/".
::testing::AssertionResult OpenAndGet(Client* client, uint16_t port, uint32_t* status = nullptr,
                                      uint32_t limit = kLimit) {
  uint32_t ignored = 0;
  if (const int r = v3HTTPOpen(&client->c, Url(port).c_str(), 0, 0, nullptr, nullptr); r != 0) {
    return ::testing::AssertionFailure() << "open gave " << r;
  }
  if (const int r = v3HTTPGet(&client->c, status ? status : &ignored, "/", limit); r != 0) {
    return ::testing::AssertionFailure() << "GET gave " << r;
  }
  return ::testing::AssertionSuccess();
}

struct UrlCase {
  const char* url;
  bool proxy;
  int result;
};

TEST(HttpTest, OpenAcceptsOnlyHttpUrlsWithASafeHostAndAPort) {
  const std::string long_host(287, 'h'), too_long_host(288, 'h');
  const std::string fits = "http://" + long_host + "/x", too_long = "http://" + too_long_host;
  const UrlCase cases[] = {
      {"http://a", false, kV3HTTPBadURL},
      {"http://", false, kV3HTTPBadURL},
      {"ftp://127.0.0.1/", false, kV3HTTPBadURL},
      {"http:/127.0.0.1/", false, kV3HTTPBadURL},
      {"httpx://127.0.0.1/", false, kV3HTTPBadURL},
      {"http://127.0.0.1:65536/", false, kV3HTTPBadURL},
      {"http://127.0.0.1:port/", false, kV3HTTPBadURL},
      {"http://no-such-host.invalid/", false, kV3HTTPBadURL},
      {"http:///nohost", true, kV3HTTPBadURL},
      {"http://evil.example\r\nX-Injected: 1/", true, kV3HTTPBadURL},
      {"http://evil.example\nX: 1/", true, kV3HTTPBadURL},
      {"http://evil .example/", true, kV3HTTPBadURL},
      {"http://evil\t.example/", true, kV3HTTPBadURL},
      {too_long.c_str(), true, kV3HTTPBadURL},
      {fits.c_str(), true, kV3HTTPOk},
      {"HtTp://127.0.0.1/", false, kV3HTTPOk},
      {"http://127.0.0.1:65535", false, kV3HTTPOk},
      {"http://no-such-host.invalid:8080/", true, kV3HTTPOk},
  };
  for (const UrlCase& u : cases) {
    Client client;
    EXPECT_EQ(
        v3HTTPOpen(&client.c, u.url, u.proxy ? kLoopback : 0, u.proxy ? 3128 : 0, nullptr, nullptr),
        u.result)
        << u.url;
    EXPECT_EQ(client.c.phase, u.result == kV3HTTPOk ? kV3HTTPPhaseOpened : kV3HTTPPhaseNotOpen);
  }
}

TEST(HttpTest, OpenKeepsHostPortAndProxyAndBuildsTheAuthorizationLineOnlyForAProxy) {
  // Straight to the server: the proxy's credentials are not the server's to see.
  Client direct;
  ASSERT_EQ(v3HTTPOpen(&direct.c, "http://localhost:8080/cgi", 0, 0, "tvx", "secret"), kV3HTTPOk);
  EXPECT_STREQ(direct.c.host, "localhost:8080");
  EXPECT_EQ(direct.c.server_port, 8080);
  EXPECT_EQ(direct.c.server_address, kLoopback);
  EXPECT_EQ(direct.c.proxy_address, 0u);
  EXPECT_EQ(direct.c.proxy_port, 0);
  EXPECT_EQ(direct.c.body_mode, kV3HTTPBodyLength);
  EXPECT_EQ(direct.c.proxy_authorization, nullptr);
  EXPECT_EQ(v3HTTPOpen(&direct.c, "http://localhost/", 0, 0, nullptr, nullptr), kV3HTTPWrongPhase);

  // A proxy address without a port is no proxy either.
  Client half;
  ASSERT_EQ(v3HTTPOpen(&half.c, "http://localhost/", 0x0A000001, 0, "tvx", "secret"), kV3HTTPOk);
  EXPECT_EQ(half.c.proxy_address, 0u);
  EXPECT_EQ(half.c.proxy_authorization, nullptr);

  Client authorized;
  ASSERT_EQ(v3HTTPOpen(&authorized.c, "http://localhost:8080/cgi", 0x0A000001, 3128, "tvx", "secret"),
            kV3HTTPOk);
  EXPECT_STREQ(authorized.c.proxy_authorization, "Proxy-Authorization: Basic dHZ4OnNlY3JldA==\r\n");

  // With a proxy the name is left to the proxy: never resolved here.
  Client proxied;
  ASSERT_EQ(v3HTTPOpen(&proxied.c, "http://work.tarvex.invalid/", 0x0A000001, 3128, "tvx", nullptr),
            kV3HTTPOk);
  EXPECT_STREQ(proxied.c.host, "work.tarvex.invalid");
  EXPECT_EQ(proxied.c.server_port, 80);
  EXPECT_EQ(proxied.c.server_address, 0u);
  EXPECT_EQ(proxied.c.proxy_address, 0x0A000001u);
  EXPECT_EQ(proxied.c.proxy_port, 3128);
  EXPECT_EQ(proxied.c.proxy_authorization, nullptr);

  EXPECT_EQ(v3HTTPOpen(nullptr, "http://localhost/", 0, 0, nullptr, nullptr), kV3HTTPBadArgument);
  EXPECT_EQ(v3HTTPOpen(&proxied.c, nullptr, 0, 0, nullptr, nullptr), kV3HTTPBadArgument);
}

TEST(HttpTest, CloseZeroesTheRecordSoItCanBeOpenedAgain) {
  Client client;
  ASSERT_EQ(v3HTTPOpen(&client.c, "http://127.0.0.1/", 0, 0, "u", "p"), kV3HTTPOk);
  EXPECT_EQ(v3HTTPClose(&client.c), kV3HTTPOk);
  const v3HTTPConnection zero{};
  EXPECT_EQ(std::memcmp(&client.c, &zero, sizeof zero), 0);
  EXPECT_EQ(v3HTTPClose(nullptr), kV3HTTPBadArgument);
  EXPECT_EQ(v3HTTPOpen(&client.c, "http://127.0.0.1/", 0, 0, nullptr, nullptr), kV3HTTPOk);
}

TEST(HttpTest, GetAndPostSendTheAbsoluteUriHostAndFramingHeaders) {
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  ScriptedServer server({{ReadRequest(), Send(reply), ReadRequest(), Send(reply)}});
  Client client;
  ASSERT_EQ(v3HTTPOpen(&client.c, Url(server.port()).c_str(), 0, 0, nullptr, nullptr), kV3HTTPOk);
  uint32_t status = 7;
  ASSERT_EQ(v3HTTPGet(&client.c, &status, "/cores/Core_78.tvx", kLimit), kV3HTTPOk);
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(ReadBody(&client.c, 100), "ok");
  ASSERT_EQ(v3HTTPPost(&client.c, &status, "/", "hello\0world", 11, kLimit), kV3HTTPOk);
  EXPECT_EQ(ReadBody(&client.c, 100), "ok");
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  server.WaitDone();
  EXPECT_EQ(server.Requests(), (std::vector<std::string>{
                                   "GET http://" + host + "/cores/Core_78.tvx HTTP/1.1\r\nHost: " +
                                       host + "\r\nConnection: Keep-Alive\r\n\r\n",
                                   "POST http://" + host + "/ HTTP/1.1\r\nHost: " + host +
                                       "\r\nConnection: Keep-Alive\r\nContent-Length: 11\r\n\r\n" +
                                       std::string("hello\0world", 11),
                               }));
  EXPECT_EQ(server.Connections(), 1);
}

TEST(HttpTest, ThroughAProxyTheRequestNamesTheServerAndCarriesTheAuthorization) {
  ScriptedServer proxy({{ReadRequest(), Send("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n")}});
  Client client;
  ASSERT_EQ(v3HTTPOpen(&client.c, "http://assign.tarvex.invalid:8080", kLoopback, proxy.port(),
                       "volunteer", "pa:ss"),
            kV3HTTPOk);
  uint32_t status = 0;
  ASSERT_EQ(v3HTTPGet(&client.c, &status, "/", kLimit), kV3HTTPOk);
  proxy.WaitDone();
  EXPECT_EQ(proxy.Requests(),
            std::vector<std::string>{"GET http://assign.tarvex.invalid:8080/ HTTP/1.1\r\n"
                                     "Host: assign.tarvex.invalid:8080\r\n"
                                     "Proxy-Authorization: Basic dm9sdW50ZWVyOnBhOnNz\r\n"
                                     "Connection: Keep-Alive\r\n\r\n"});
}

struct FramingCase {
  const char* name;
  std::string reply;  // everything the server sends before it closes
  uint64_t piece;     // the reads' count
  uint32_t status;
  std::string body;
  uint32_t mode;
  uint32_t reusable;
};

TEST(HttpTest, BodiesAreFramedByLengthChunksOrTheServerClosing) {
  const std::string big(70000, 'b');
  const FramingCase cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 2, 200, "hello",
       kV3HTTPBodyLength, 1},
      {"length with a stray CR LF in front",
       "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n\r\nhello", 100, 200, "\r\nhello",
       kV3HTTPBodyLength, 1},
      {"length, server closes after",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nby", 10, 200, "by",
       kV3HTTPBodyLength, 0},
      {"HTTP/1.0 length", "HTTP/1.0 404 Not Found\r\nContent-Length: 3\r\n\r\nno!", 10, 404, "no!",
       kV3HTTPBodyLength, 0},
      {"lower-case version", "http/1.0 201 Created\r\nContent-Length: 1\r\n\r\nx", 10, 201, "x",
       kV3HTTPBodyLength, 0},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n",
       3, 200, "helloabc", kV3HTTPBodyChunked, 1},
      {"chunked, stray CR LF in front",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 4, 200,
       "hello", kV3HTTPBodyChunked, 1},
      {"chunked, upper-case sizes",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1A\r\n" + std::string(26, 'z') +
           "\r\n0\r\n\r\n",
       7, 200, std::string(26, 'z'), kV3HTTPBodyChunked, 1},
      {"until close", "HTTP/1.1 200 OK\r\nServer: t\r\n\r\nuntil the end", 5, 200, "until the end",
       kV3HTTPBodyUntilClose, 0},
      {"large until close", "HTTP/1.1 200 OK\r\n\r\n" + big, 10240, 200, big, kV3HTTPBodyUntilClose,
       0},
      {"raw", "plain bytes, no head at all", 4, 200, "plain bytes, no head at all", kV3HTTPBodyRaw,
       0},
      {"raw, short", "HTT", 100, 200, "HTT", kV3HTTPBodyRaw, 0},
      {"raw, wrong last version byte", "HTTP/1.2 200 OK\r\n\r\n", 3, 200, "HTTP/1.2 200 OK\r\n\r\n",
       kV3HTTPBodyRaw, 0},
      {"raw, one byte", "Z", 1, 200, "Z", kV3HTTPBodyRaw, 0},
      // A length without a number says nothing: the body ends as if the
      // line were not there.
      {"length not a number, until close",
       "HTTP/1.1 200 OK\r\nContent-Length: many\r\n\r\nuntil closed", 5, 200, "until closed",
       kV3HTTPBodyUntilClose, 0},
      {"length of no digits, chunked",
       "HTTP/1.1 200 OK\r\nContent-Length: \r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       3, 200, "hello", kV3HTTPBodyChunked, 1},
      {"length of a sign only, until close",
       "HTTP/1.1 200 OK\r\nContent-Length: -\r\n\r\nsigned", 100, 200, "signed",
       kV3HTTPBodyUntilClose, 0},
      // A size line without hex digits is a size of 0: the body ends there.
      {"chunk size without digits ends the body",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n\r\n",
       10, 200, "hello", kV3HTTPBodyChunked, 1},
      {"chunk size of a blank ends the body",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n \r\n\r\n", 10, 200, "",
       kV3HTTPBodyChunked, 1},
  };
  for (const FramingCase& f : cases) {
    ScriptedServer server({{ReadRequest(), Send(f.reply)}});
    Client client;
    uint32_t status = 0;
    ASSERT_TRUE(OpenAndGet(&client, server.port(), &status)) << f.name;
    EXPECT_EQ(status, f.status) << f.name;
    EXPECT_EQ(client.c.body_mode, f.mode) << f.name;
    EXPECT_EQ(client.c.reusable, f.reusable) << f.name;
    EXPECT_EQ(ReadBody(&client.c, f.piece), f.body) << f.name;
    // A body whose end the client knows leaves the connection ready for the
    // next request; one that ends with the server closing leaves it closed.
    const bool framed = f.mode == kV3HTTPBodyLength || f.mode == kV3HTTPBodyChunked;
    EXPECT_EQ(client.c.phase, framed ? kV3HTTPPhaseReady : kV3HTTPPhaseOpened) << f.name;
  }
}

// Chunk data split into small and odd pieces, read with every count from 1
// to 40: the body is whole and ends in phase 2 on the same connection.
TEST(HttpTest, ChunkedBodiesSurviveEveryReadSize) {
  std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string body;
  for (int size : {1, 7, 16, 3, 31, 2, 10}) {
    const std::string data(static_cast<size_t>(size), static_cast<char>('a' + size % 26));
    char line[16];
    snprintf(line, sizeof line, "%x\r\n", size);
    reply += line + data + "\r\n";
    body += data;
  }
  reply += "0\r\n\r\n";
  for (uint64_t piece = 1; piece <= 40; ++piece) {
    ScriptedServer server({{ReadRequest(), Send(reply), AwaitClose()}});
    Client client;
    ASSERT_TRUE(OpenAndGet(&client, server.port()));
    EXPECT_EQ(ReadBody(&client.c, piece), body) << piece;
    EXPECT_EQ(client.c.phase, kV3HTTPPhaseReady) << piece;
  }
}

// Reads of 5 bytes on a 5-byte body: the phase after each read, and -6 once
// the body is over. A chunked body whose last chunk fills a read is complete
// at once; a length body is freed by the next read, which delivers nothing.
TEST(HttpTest, BodyReadToItsExactEndReturnsTheConnectionToReady) {
  struct ReadStep {
    int result;
    std::string bytes;
    uint32_t phase;
  };
  struct EndCase {
    const char* name;
    std::string reply;
    std::vector<ReadStep> reads;
  };
  const EndCase cases[] = {
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       {{kV3HTTPOk, "hello", kV3HTTPPhaseReady}, {kV3HTTPWrongPhase, "", kV3HTTPPhaseReady}}},
      {"length",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       {{kV3HTTPOk, "hello", kV3HTTPPhaseBody},
        {kV3HTTPOk, "", kV3HTTPPhaseReady},
        {kV3HTTPWrongPhase, "", kV3HTTPPhaseReady}}},
  };
  for (const EndCase& e : cases) {
    ScriptedServer server({{ReadRequest(), Send(e.reply), AwaitClose()}});
    Client client;
    ASSERT_TRUE(OpenAndGet(&client, server.port())) << e.name;
    for (const ReadStep& step : e.reads) {
      char buf[5];
      uint64_t n = 9;
      EXPECT_EQ(v3HTTPRead(buf, &n, &client.c, 5, kLimit), step.result) << e.name;
      EXPECT_EQ(std::string(buf, n), step.bytes) << e.name;
      EXPECT_EQ(client.c.phase, step.phase) << e.name;
    }
  }
}

TEST(HttpTest, KeptConnectionCarriesTheNextRequestAndAnUnreusableOneIsMadeAgain) {
  const std::string keep = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nk";
  const std::string old = "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\no";
  ScriptedServer server({
      {ReadRequest(), Send(keep), ReadRequest(), Send(old), AwaitClose()},
      {ReadRequest(), Send("HTTP/1.1 200 OK\r\n\r\nclose")},
      {ReadRequest(), Send(keep), AwaitClose()},
  });
  Client client;
  ASSERT_EQ(v3HTTPOpen(&client.c, Url(server.port()).c_str(), 0, 0, nullptr, nullptr), 0);
  uint32_t status = 0;
  const std::string bodies[] = {"k", "o", "close", "k"};
  const int connections[] = {1, 1, 2, 3};
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(v3HTTPGet(&client.c, &status, "/", kLimit), kV3HTTPOk) << i;
    EXPECT_EQ(ReadBody(&client.c, 64), bodies[i]) << i;
    EXPECT_EQ(server.Connections(), connections[i]) << i;
  }
  EXPECT_EQ(server.Requests().size(), 4u);
}

TEST(HttpTest, RequestWhileABodyIsStillBeingReadIsRefusedOnlyOnAKeptConnection) {
  ScriptedServer server({
      {ReadRequest(), Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123"), AwaitClose()},
  });
  Client client;
  ASSERT_EQ(v3HTTPOpen(&client.c, Url(server.port()).c_str(), 0, 0, nullptr, nullptr), 0);
  uint32_t status = 5;
  ASSERT_EQ(v3HTTPGet(&client.c, &status, "/", kLimit), kV3HTTPOk);
  EXPECT_EQ(v3HTTPGet(&client.c, &status, "/", kLimit), kV3HTTPWrongPhase);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(v3HTTPPost(&client.c, &status, "/", "x", 1, kLimit), kV3HTTPWrongPhase);

  ScriptedServer old({
      {ReadRequest(), Send("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n0123"), AwaitClose()},
      {ReadRequest(), Send("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nnew"), AwaitClose()},
  });
  Client other;
  ASSERT_EQ(v3HTTPOpen(&other.c, Url(old.port()).c_str(), 0, 0, nullptr, nullptr), 0);
  ASSERT_EQ(v3HTTPGet(&other.c, &status, "/", kLimit), kV3HTTPOk);
  ASSERT_EQ(v3HTTPGet(&other.c, &status, "/", kLimit), kV3HTTPOk);
  EXPECT_EQ(ReadBody(&other.c, 64), "new");
  EXPECT_EQ(old.Connections(), 2);
}

struct FaultCase {
  const char* name;
  Script script;
  uint32_t limit;
};

// Faults before the body: the request fails with -2 and the connection is
// back in phase 1 (closed), ready to be made again.
TEST(HttpTest, ServerFaultsBeforeTheBodyFailTheRequest) {
  const std::string huge_head = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(70000, 'a') + "\r\n\r\n";
  const FaultCase cases[] = {
      {"closed without a reply", {ReadRequest()}, kLimit},
      {"closed inside the status", {ReadRequest(), Send("HTTP/1.1 20")}, kLimit},
      {"closed inside the head", {ReadRequest(), Send("HTTP/1.1 200 OK\r\nContent-Len")}, kLimit},
      {"stalls inside the head",
       {ReadRequest(), Send("HTTP/1.1 200 OK\r\nConte"), AwaitClose()},
       200},
      {"stalls before replying", {ReadRequest(), AwaitClose()}, 200},
      {"head over 64 KiB", {ReadRequest(), Send(huge_head), AwaitClose()}, kLimit},
      {"length beyond 32 bits",
       {ReadRequest(), Send("HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\nx"),
        AwaitClose()},
       kLimit},
      {"length of all ones",
       {ReadRequest(), Send("HTTP/1.1 200 OK\r\nContent-Length: 4294967295\r\n\r\nx"),
        AwaitClose()},
       kLimit},
  };
  for (const FaultCase& f : cases) {
    ScriptedServer server({f.script});
    Client client;
    ASSERT_EQ(v3HTTPOpen(&client.c, Url(server.port()).c_str(), 0, 0, nullptr, nullptr), 0);
    uint32_t status = 1;
    EXPECT_EQ(v3HTTPGet(&client.c, &status, "/", f.limit), kV3HTTPRequestFailed) << f.name;
    EXPECT_EQ(client.c.phase, kV3HTTPPhaseOpened) << f.name;
    EXPECT_EQ(client.c.socket.state, kV3SocketStateClosed) << f.name;
    char buf[4];
    uint64_t n = 0;
    EXPECT_EQ(v3HTTPRead(buf, &n, &client.c, 4, kLimit), kV3HTTPWrongPhase) << f.name;
  }
}

TEST(HttpTest, HeadJustUnderTheCapIsRead) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Pad: ";
  head += std::string(kV3HTTPHeadMax - head.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(head.size(), kV3HTTPHeadMax);
  ScriptedServer server({{ReadRequest(), Send(head + "ok"), AwaitClose()}});
  Client client;
  ASSERT_TRUE(OpenAndGet(&client, server.port()));
  EXPECT_EQ(ReadBody(&client.c, 10), "ok");
  // The head is kept as one text.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(client.c.head.storage)), head);
}

TEST(HttpTest, ConnectFailureFailsTheRequest) {
  tvxtest::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  Client client;
  ASSERT_EQ(v3HTTPOpen(&client.c, Url(refusing.port()).c_str(), 0, 0, nullptr, nullptr), 0);
  uint32_t status = 3;
  EXPECT_EQ(v3HTTPGet(&client.c, &status, "/", kLimit), kV3HTTPRequestFailed);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(client.c.phase, kV3HTTPPhaseOpened);
}

// Faults inside the body show as short counts, and the connection closes.
TEST(HttpTest, BodyFaultsGiveShortCountsAndCloseTheConnection) {
  struct BodyFault {
    const char* name;
    Script script;
    uint64_t piece;
    std::string body;
  };
  const BodyFault cases[] = {
      {"length, closed early",
       {ReadRequest(), Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123")},
       10,
       "0123"},
      {"length, stalled",
       {ReadRequest(), Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123"), AwaitClose()},
       10,
       "0123"},
      {"chunk size beyond 32 bits",
       {ReadRequest(), Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100000000\r\nx"),
        AwaitClose()},
       10,
       ""},
      {"chunk line too long",
       {ReadRequest(),
        Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0000000000000005\r\nhello"),
        AwaitClose()},
       10,
       ""},
      {"chunk line without CR",
       {ReadRequest(), Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\nhello"),
        AwaitClose()},
       10,
       ""},
      {"chunk line of a bare LF",
       {ReadRequest(), Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\n5\r\nhello"),
        AwaitClose()},
       10,
       ""},
      {"chunked, closed inside a chunk",
       {ReadRequest(), Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel")},
       10,
       "hel"},
      {"chunked, final CR LF missing",
       {ReadRequest(),
        Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n")},
       10,
       "hi"},
  };
  for (const BodyFault& f : cases) {
    ScriptedServer server({f.script});
    Client client;
    ASSERT_TRUE(OpenAndGet(&client, server.port())) << f.name;
    EXPECT_EQ(ReadBody(&client.c, f.piece, 300), f.body) << f.name;
    // Reading on gives nothing more; the connection ends up closed.
    std::string buf(f.piece, '\0');
    uint64_t n = 1;
    const int r = v3HTTPRead(buf.data(), &n, &client.c, f.piece, 300);
    EXPECT_TRUE(r == kV3HTTPOk || r == kV3HTTPWrongPhase) << f.name;
    EXPECT_EQ(n, 0u) << f.name;
    EXPECT_EQ(client.c.phase, kV3HTTPPhaseOpened) << f.name;
    EXPECT_EQ(client.c.socket.state, kV3SocketStateClosed) << f.name;
  }
}

TEST(HttpTest, MissingArgumentsAndUnsafePathsAreRefused) {
  ScriptedServer server({Script{}});
  Client client;
  uint32_t status = 9;
  EXPECT_EQ(v3HTTPGet(&client.c, &status, "/", kLimit), kV3HTTPWrongPhase);
  ASSERT_EQ(v3HTTPOpen(&client.c, Url(server.port()).c_str(), 0, 0, nullptr, nullptr), 0);
  EXPECT_EQ(v3HTTPGet(nullptr, &status, "/", kLimit), kV3HTTPBadArgument);
  EXPECT_EQ(v3HTTPGet(&client.c, nullptr, "/", kLimit), kV3HTTPBadArgument);
  EXPECT_EQ(v3HTTPGet(&client.c, &status, nullptr, kLimit), kV3HTTPBadArgument);
  EXPECT_EQ(v3HTTPPost(&client.c, &status, "/", nullptr, 4, kLimit), kV3HTTPBadArgument);
  EXPECT_EQ(v3HTTPGet(&client.c, &status, "/a\r\nX-Injected: 1", kLimit), kV3HTTPBadArgument);
  EXPECT_EQ(v3HTTPGet(&client.c, &status, "/a b", kLimit), kV3HTTPBadArgument);
  EXPECT_EQ(status, 0u);
  char buf[4];
  uint64_t n = 0;
  EXPECT_EQ(v3HTTPRead(buf, &n, &client.c, 4, kLimit), kV3HTTPWrongPhase);
  EXPECT_EQ(v3HTTPRead(buf, nullptr, &client.c, 4, kLimit), kV3HTTPBadArgument);
  EXPECT_EQ(server.Connections(), 0);
}

}  // namespace
