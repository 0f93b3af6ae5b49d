// The bundle download over every way a download host may frame the body:
// by length, in chunks of any size (chunk edges on the 10240-byte piece
// edges too), until the host closes, with no HTTP head at all, and with a
// stray CR LF in front. Whatever the framing and the bundle's size, the
// stored file must be the bundle byte for byte and the download a success.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "conv_harness.h"
#include "net/core_download.h"

namespace {

using convtest::AwaitClose;
using convtest::ReadRequest;
using convtest::Script;
using convtest::ScriptedServer;
using convtest::Send;

constexpr size_t kPiece = 10240;

// No test here waits on a host that stops sending: a download that wrongly
// waits for more fails after this long instead of half an hour.
constexpr uint32_t kTestTimeLimitMs = 5000;

// Bytes that never begin like a status line (a head-less body must not be
// taken for a head) and hold CR LF at the second piece edge, where only a
// CR LF in front of the whole body may be dropped.
std::string Bundle(size_t size) {
  std::string b(size, '\0');
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<char>(i * 7 + 3);
  if (size > kPiece + 1) {
    b[kPiece] = '\r';
    b[kPiece + 1] = '\n';
  }
  return b;
}

// The body cut into chunks of the given sizes, the last size repeating.
std::string Chunked(const std::string& body, const std::vector<size_t>& sizes) {
  std::string out;
  size_t at = 0;
  for (size_t i = 0; at < body.size(); ++i) {
    const size_t n = std::min(sizes[std::min(i, sizes.size() - 1)], body.size() - at);
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
    out += size_line + body.substr(at, n) + "\r\n";
    at += n;
  }
  return out + "0\r\n\r\n";
}

std::string LengthHead(size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}
constexpr char kChunkedHead[] = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

struct Framing {
  const char* name;
  std::function<Script(const std::string& body)> script;
};

// A host that frames its body keeps the connection open: the client must
// see the end of the body without waiting for a close.
const Framing kFramings[] = {
    {"length", [](const std::string& b) { return Script{ReadRequest(), Send(LengthHead(b.size()) + b), AwaitClose()}; }},
    {"length, stray CR LF",
     [](const std::string& b) {
       return Script{ReadRequest(), Send(LengthHead(b.size() + 2) + "\r\n" + b), AwaitClose()};
     }},
    {"chunks of 1000",
     [](const std::string& b) { return Script{ReadRequest(), Send(kChunkedHead + Chunked(b, {1000})), AwaitClose()}; }},
    {"chunks of 3000",
     [](const std::string& b) { return Script{ReadRequest(), Send(kChunkedHead + Chunked(b, {3000})), AwaitClose()}; }},
    {"chunks of 7",
     [](const std::string& b) { return Script{ReadRequest(), Send(kChunkedHead + Chunked(b, {7})), AwaitClose()}; }},
    {"chunks of 5120 (edges on the piece edges)",
     [](const std::string& b) { return Script{ReadRequest(), Send(kChunkedHead + Chunked(b, {5120})), AwaitClose()}; }},
    {"chunks of 10240",
     [](const std::string& b) { return Script{ReadRequest(), Send(kChunkedHead + Chunked(b, {10240})), AwaitClose()}; }},
    {"chunks of 10239, 1, then 10240",
     [](const std::string& b) {
       return Script{ReadRequest(), Send(kChunkedHead + Chunked(b, {10239, 1, 10240})), AwaitClose()};
     }},
    {"one chunk of 10241 and more",
     [](const std::string& b) { return Script{ReadRequest(), Send(kChunkedHead + Chunked(b, {10241})), AwaitClose()}; }},
    {"chunked, stray CR LF",
     [](const std::string& b) {
       return Script{ReadRequest(), Send(std::string(kChunkedHead) + "\r\n" + Chunked(b, {3000})), AwaitClose()};
     }},
    {"until close",
     [](const std::string& b) { return Script{ReadRequest(), Send("HTTP/1.1 200 OK\r\n\r\n" + b)}; }},
    {"HTTP/1.0 until close",
     [](const std::string& b) { return Script{ReadRequest(), Send("HTTP/1.0 200 OK\r\n\r\n" + b)}; }},
    {"until close, stray CR LF",
     [](const std::string& b) { return Script{ReadRequest(), Send("HTTP/1.1 200 OK\r\n\r\n\r\n" + b)}; }},
    {"no head", [](const std::string& b) { return Script{ReadRequest(), Send(b)}; }},
    {"no head, stray CR LF", [](const std::string& b) { return Script{ReadRequest(), Send("\r\n" + b)}; }},
};

constexpr size_t kSizes[] = {1, 10239, 10240, 10241, 20480};

// One "+ %u bytes downloaded" line per piece, with the running total.
std::string ProgressLog(size_t size) {
  std::string log;
  for (size_t total = 0; total < size;) {
    total = std::min(total + kPiece, size);
    log += "[T] + " + std::to_string(total) + " bytes downloaded\n";
  }
  return log;
}

class CoreDownloadFramingTest : public convtest::ConversationTest {
 protected:
  void SetUp() override {
    ConversationTest::SetUp();
    v3SocketSetTimeLimitHook([](uint32_t limit) { return std::min(limit, kTestTimeLimitMs); });
  }
  void TearDown() override {
    v3SocketSetTimeLimitHook(nullptr);
    ConversationTest::TearDown();
  }
};

TEST_F(CoreDownloadFramingTest, EveryFramingAndSizeStoresTheBundleByteForByte) {
  for (const Framing& framing : kFramings) {
    for (const size_t size : kSizes) {
      SCOPED_TRACE(std::string(framing.name) + ", " + std::to_string(size) + " bytes");
      ClearLog();
      const std::string bundle = Bundle(size);
      ScriptedServer server({framing.script(bundle)});
      ASSERT_NE(server.port(), 0);
      const std::string host = "127.0.0.1:" + std::to_string(server.port());
      EXPECT_EQ(DownloadFile(host.c_str(), "/cores/Core_78.tvx", "Core_78.tvx"), 0);
      EXPECT_TRUE(tvxtest::ReadBytes(Path("Core_78.tvx")) == bundle);
      EXPECT_EQ(Log(), ProgressLog(size));
      server.WaitDone();
      ASSERT_EQ(server.Requests().size(), 1u);
      EXPECT_EQ(server.Requests()[0].head, "GET http://" + host + "/cores/Core_78.tvx HTTP/1.1\r\nHost: " +
                                               host + "\r\nConnection: Keep-Alive\r\n\r\n");
    }
  }
}

}  // namespace
