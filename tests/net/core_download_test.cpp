// The core download against a scripted download host: the request path
// built from core_url and its flag, the bundle streamed to disk piece by
// piece, the failures, and the hand-over to the bundle check. The bundle
// check itself is replaced here by a double that records what it was given
// and what the bundle file held at that moment.
#include "net/core_download.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "conv_harness.h"

namespace {

struct UnzipCall {
  std::string bundle, core, bundle_bytes;
};
std::vector<UnzipCall> g_unzip_calls;
int g_unzip_result = 0;

}  // namespace

int UnzipCore(const char* bundle_path, const char* core_path) {
  g_unzip_calls.push_back({bundle_path, core_path, tvxtest::ReadBytes(bundle_path)});
  return g_unzip_result;
}

namespace {

using convtest::Answer;
using convtest::HttpReply;
using convtest::ScriptedServer;

class CoreDownloadTest : public convtest::ConversationTest {
 protected:
  void SetUp() override {
    ConversationTest::SetUp();
    g_unzip_calls.clear();
    g_unzip_result = 0;
  }
  std::string Url(uint16_t port, const std::string& path) {
    return "127.0.0.1:" + std::to_string(port) + path;
  }
};

TEST(CoreRequest, ThePathFollowsCoreUrlAndItsFlag) {
  struct Row {
    std::string core_url;
    uint8_t flags;
    std::string host, path;
  };
  const Row rows[] = {
      {"dl.example/cores", 0, "dl.example", "/cores/Core_78.tvx"},
      {"dl.example/dl/Core_a1.tvx", 0x10, "dl.example", "/dl/Core_78.tvx"},
      {"dl.example/dl/Core_a1.tvx", 0, "dl.example", "/dl/Core_a1.tvx/Core_78.tvx"},
      {"dl.example", 0, "dl.example", "/Core_78.tvx"},
      {"dl.example", 0x10, "dl.example", "Core_78.tvx"},
      {"dl.example:8081/x/y", 0, "dl.example:8081", "/x/y/Core_78.tvx"},
      {"dl.example/a/b", 0x10, "dl.example", "/a/bCore_78.tvx"},  // no "Core_" to cut at
      {"dl.example/a/b", 0x01, "dl.example", "/a/b/Core_78.tvx"},  // other bits do nothing
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.core_url);
    CoreRequest r{};
    ASSERT_TRUE(BuildCoreRequest(0x78, row.core_url.c_str(), row.flags, &r));
    EXPECT_STREQ(r.host, row.host.c_str());
    EXPECT_STREQ(r.path, row.path.c_str());
    EXPECT_STREQ(r.bundle_name, "Core_78.tvx");
  }
}

// A slot's core_url fills 127 bytes and is followed by the flag byte, not
// by a NUL: nothing past the 127 bytes is read.
TEST(CoreRequest, AFullCoreUrlFieldIsReadOnlyWithinItself) {
  char field[128];
  std::memset(field, 'a', 127);
  field[127] = 0x10;
  CoreRequest r{};
  ASSERT_TRUE(BuildCoreRequest(0xABC, field, 0, &r));
  EXPECT_EQ(std::string(r.host), std::string(127, 'a'));
  EXPECT_STREQ(r.path, "/Core_abc.tvx");
}

// Text from a server that would add words or lines to the request head.
TEST(CoreRequest, HostsAndPathsWithBlanksOrLineBreaksAreRefused) {
  for (const char* url : {"bad host/x", "evil\r\nX-Injected: 1/x", "h/a b", "h/a\r\nX: 1",
                          "h\t/x", "h/\x7f"}) {
    CoreRequest r{};
    EXPECT_FALSE(BuildCoreRequest(0x78, url, 0, &r)) << url;
  }
}

TEST_F(CoreDownloadTest, ABundleOfWholePiecesIsStoredUnchangedAndHandedOn) {
  g_options.verbosity = 6;
  // Two full pieces, the second starting with CR LF: only a CR LF in
  // front of the whole body is dropped, never one at a piece boundary.
  std::string bundle(20480, '\0');
  for (size_t i = 0; i < bundle.size(); ++i) bundle[i] = static_cast<char>(i * 7 + 3);
  bundle[10240] = '\r';
  bundle[10241] = '\n';
  ScriptedServer server({Answer(HttpReply(bundle))});
  const std::string url = Url(server.port(), "/cores");
  ASSERT_EQ(DownloadCore(0x78, "TvxCore_78.exe", url.c_str(), 0), 0);
  server.WaitDone();

  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].head, "GET http://" + host + "/cores/Core_78.tvx HTTP/1.1\r\nHost: " +
                                           host + "\r\nConnection: Keep-Alive\r\n\r\n");
  ASSERT_EQ(g_unzip_calls.size(), 1u);
  EXPECT_EQ(g_unzip_calls[0].bundle, "Core_78.tvx");
  EXPECT_EQ(g_unzip_calls[0].core, "TvxCore_78.exe");
  EXPECT_EQ(g_unzip_calls[0].bundle_bytes, bundle);
  v3FileStat info{};
  EXPECT_NE(v3FileInfo(&info, "Core_78.tvx"), 0);  // deleted after success
  EXPECT_EQ(Log(), "[T] + Downloading new core: TvxCore_78.exe\n"
                   "[T] Downloading core (/cores/Core_78.tvx from " + host + ")\n"
                   "[T] + 10240 bytes downloaded\n"
                   "[T] + 20480 bytes downloaded\n"
                   "[T] + Core successfully engaged\n");
}

TEST_F(CoreDownloadTest, AStrayCRLFBeforeTheBodyIsDroppedAndAShortBodyEndsTheDownload) {
  ScriptedServer server({Answer(HttpReply("\r\nBUNDLE"))});
  g_unzip_result = -1;  // keep the bundle to look at
  ASSERT_EQ(DownloadFile(("127.0.0.1:" + std::to_string(server.port())).c_str(), "/b", "b.tvx"), 0);
  EXPECT_EQ(tvxtest::ReadBytes("b.tvx"), "BUNDLE");
  EXPECT_EQ(Log(), "[T] + 6 bytes downloaded\n");
}

TEST_F(CoreDownloadTest, ANotFoundLeavesAnEmptyBundleAndNoCore) {
  ScriptedServer server({Answer(HttpReply("<html>gone</html>", "404 Not Found"))});
  const std::string url = Url(server.port(), "/cores");
  EXPECT_EQ(DownloadCore(0x78, "TvxCore_78.exe", url.c_str(), 0), -1);
  EXPECT_TRUE(g_unzip_calls.empty());
  v3FileStat info{};
  ASSERT_EQ(v3FileInfo(&info, "Core_78.tvx"), 0);
  EXPECT_EQ(info.size, 0u);
  EXPECT_EQ(Log(), "[T] + Downloading new core: TvxCore_78.exe\n"
                   "[T] - Error: HTTP GET returned error code 404\n"
                   "[T] + Error: Could not download core\n");
}

TEST_F(CoreDownloadTest, ABundleThatFailsItsCheckIsLeftForTheNextAttempt) {
  ScriptedServer server({Answer(HttpReply("not a bundle"))});
  g_unzip_result = -1;
  const std::string url = Url(server.port(), "/dl/Core_1.tvx");
  EXPECT_EQ(DownloadCore(0x78, "TvxCore_78.exe", url.c_str(), 0x10), -1);
  server.WaitDone();
  EXPECT_NE(server.Requests()[0].head.find("GET http://127.0.0.1:" + std::to_string(server.port()) +
                                           "/dl/Core_78.tvx HTTP/1.1\r\n"),
            std::string::npos);
  EXPECT_EQ(tvxtest::ReadBytes("Core_78.tvx"), "not a bundle");
  EXPECT_EQ(Log(), "[T] + Downloading new core: TvxCore_78.exe\n"
                   "[T] + 12 bytes downloaded\n"
                   "[T] + Error: Could not extract core\n");
}

TEST_F(CoreDownloadTest, FailuresBeforeAnyBodyArrives) {
  struct Row {
    const char* name;
    std::string core_url;
    bool bundle_is_directory;
    std::string log;
  };
  tvxtest::RefusingPort nobody;
  const std::string refused = Url(nobody.port(), "/c");
  const Row rows[] = {
      {"line break in the host", "evil\r\nX: 1/c", false,
       "[T] + Downloading new core: TvxCore_78.exe\n[T] + Error: Could not download core\n"},
      {"unusable port", "127.0.0.1:99999/c", false,
       "[T] + Downloading new core: TvxCore_78.exe\n[T] Could not download '127.0.0.1:99999'\n"
       "[T] + Error: Could not download core\n"},
      {"connection refused", refused, false,
       "[T] + Downloading new core: TvxCore_78.exe\n[T] - Error: HTTP GET returned error code 0\n"
       "[T] + Error: Could not download core\n"},
      {"bundle cannot be written", "127.0.0.1/c", true,
       "[T] + Downloading new core: TvxCore_78.exe\n[T] - Could not open Core_78.tvx for writing"
       "+ Error: Could not download core\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ClearLog();
    std::remove("Core_78.tvx");
    if (row.bundle_is_directory) {
      ASSERT_EQ(mkdir("Core_78.tvx", 0700), 0);
    }
    EXPECT_EQ(DownloadCore(0x78, "TvxCore_78.exe", row.core_url.c_str(), 0), -1);
    EXPECT_EQ(Log(), row.log);
    EXPECT_TRUE(g_unzip_calls.empty());
    if (row.bundle_is_directory) rmdir("Core_78.tvx");
  }
}

// The fix-ups run fixed commands on the client's own core path. Stand-ins
// for the two tools on PATH record how they were called.
TEST_F(CoreDownloadTest, TheFixUpsRunOnTheCorePathAfterASuccessfulUnpack) {
  const std::string bin = Path("bin");
  ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
  for (const char* tool : {"brandelf", "elf2olf"}) {
    const std::string script = bin + "/" + tool;
    tvxtest::WriteBytes(script, std::string("#!/bin/sh\necho \"") + tool + " $*\" >> '" +
                                    Path("calls.txt") + "'\n");
    ASSERT_EQ(chmod(script.c_str(), 0700), 0);
  }
  const std::string old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  setenv("PATH", (bin + ":" + old_path).c_str(), 1);
  g_options.brandelf = 1;
  g_options.elf2olf = 1;
  ScriptedServer server({Answer(HttpReply("bundle"))});
  const std::string url = Url(server.port(), "/c");
  const int result = DownloadCore(0x78, "TvxCore_78.exe", url.c_str(), 0);
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(tvxtest::ReadBytes(Path("calls.txt")),
            "brandelf -t Linux TvxCore_78.exe\nelf2olf -o linux TvxCore_78.exe\n");
}

}  // namespace
