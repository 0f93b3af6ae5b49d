// Whole rounds against the real tvx-server on free loopback ports: a user
// ID, a unit fetched into a slot, the reference core run on it the way the
// client runs it, and the result returned and accepted, once; and the core
// the unit names, served as a bundle signed with the development key,
// downloaded, verified and unpacked into a core that works the unit.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "conv_harness.h"
#include "net/assignment.h"
#include "net/core_download.h"
#include "net/result_upload.h"
#include "net/work_download.h"
#include "server/server_harness.h"

namespace {

class RealServerTest : public convtest::ConversationTest {
 protected:
  void TearDown() override {
    if (server_.running()) {
      EXPECT_TRUE(server_.Stop()) << server_.Output();
    }
    ConversationTest::TearDown();
  }
  tvxtest::ServerProcess server_;
};

// Runs the core in the working directory on slot 00 with the client's
// command line; its exit status (100: the unit is finished).
int RunCore() {
  const std::string command = "./TvxCore_78.exe -dir work/ -suffix 00 -checkpoint 15 -lifeline " +
                              std::to_string(getpid()) + " -version 504 > core-output.txt 2>&1";
  return v3ShellRun(command.c_str());
}

// The "+ N bytes downloaded" lines of a body of `size` bytes.
std::string PieceLines(uint64_t size) {
  std::string lines;
  for (uint64_t total = 0; total < size;) {
    total = std::min<uint64_t>(total + 10240, size);
    lines += "[T] + " + std::to_string(total) + " bytes downloaded\n";
  }
  return lines;
}

TEST_F(RealServerTest, AUnitGoesFromTheServerThroughTheCoreAndBack) {
  ASSERT_TRUE(server_.Start({"--state", Path("state"), "--threads", "2", "--unit-steps", "20",
                             "--news", "Welcome back"}))
      << server_.Output();
  PointAt(server_.primary, server_.secondary);
  SetConfig("settings", "username", "carol");

  char id_text[100];
  ASSERT_EQ(GetUserID(id_text), 0);
  EXPECT_NE(g_settings.user_id, 0u);
  EXPECT_EQ(g_server_port, server_.primary);

  ASSERT_EQ(mkdir("work", 0700), 0);
  auto queue = std::make_unique<SharedQueue>();
  queue->version = kQueueVersion;
  QueueEntry& slot = queue->slots[0];
  ASSERT_EQ(GetWork(&slot, "work/wudata_00.dat", queue.get()), 0) << Log();
  EXPECT_EQ(slot.assignment.type, 500u);
  EXPECT_EQ(slot.assignment.ws_ip, 0x7F000001u);
  EXPECT_EQ(slot.assignment.ws_port, server_.primary);
  EXPECT_EQ(slot.has_deadline, 1u);

  std::filesystem::create_symlink(TVX_BIN_DIR "/TvxCore", "TvxCore_78.exe");
  ASSERT_EQ(RunCore(), 100) << tvxtest::ReadBytes("core-output.txt");

  slot.status = kSlotDone;
  slot.completed_ok = 1;
  EXPECT_EQ(SendResultsToWorkServer(&slot, "work/wuresults_00.dat", queue.get()), kResultAccepted)
      << Log();
  // The same result a second time is refused for good.
  EXPECT_EQ(SendResultsToWorkServer(&slot, "work/wuresults_00.dat", queue.get()),
            kResultRefusedForGood);

  EXPECT_EQ(Log(),
            "[T] + Attempting to get work packet\n"
            "[T] - Connecting to assignment server\n"
            "[T] - Successful: assigned to (127.0.0.1).\n"
            "[T] + News From Tarvex: Welcome back\n"
            "\n\n[T] + Attempting to send results\n"
            "[T] + Results successfully sent\n"
            "[T] Thank you for your contribution to Tarvex.\n"
            "[T] + Starting local stats count at 1\n"
            "\n\n[T] + Attempting to send results\n"
            "[T] - Server has already received unit.\n");
}

TEST_F(RealServerTest, TheServedBundleIsVerifiedUnpackedAndRuns) {
  ASSERT_TRUE(server_.Start({"--state", Path("state"), "--threads", "2", "--unit-steps", "20",
                             "--core", TVX_BIN_DIR "/TvxCore", "--key",
                             TVX_SOURCE_DIR "/deploy/dev-core-key.pem"}))
      << server_.Output();
  PointAt(server_.primary, server_.secondary);
  // Work goes only to a user ID the server issued.
  char id_text[100];
  ASSERT_EQ(GetUserID(id_text), 0);
  ASSERT_EQ(mkdir("work", 0700), 0);
  auto queue = std::make_unique<SharedQueue>();
  queue->version = kQueueVersion;
  QueueEntry& slot = queue->slots[0];
  ASSERT_EQ(GetWork(&slot, "work/wudata_00.dat", queue.get()), 0) << Log();
  const uint32_t core_number = slot.assignment.core_number;
  ASSERT_EQ(core_number, 0x78u);
  const std::string host = "127.0.0.1:" + std::to_string(server_.primary);
  EXPECT_EQ(std::string(slot.core_url), host + "/cores");

  // The bundle as the server serves it, fetched independently for its size.
  const tvxtest::Response served = tvxtest::Get(server_.primary, "/cores/Core_78.tvx");
  ASSERT_EQ(served.status, 200);
  ClearLog();

  ASSERT_EQ(DownloadCore(core_number, "TvxCore_78.exe", slot.core_url, slot.core_url_flags), 0)
      << Log();
  EXPECT_EQ(tvxtest::ReadBytes("TvxCore_78.exe"), tvxtest::ReadBytes(TVX_BIN_DIR "/TvxCore"));
  struct stat st {};
  ASSERT_EQ(stat("TvxCore_78.exe", &st), 0);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  EXPECT_NE(access("Core_78.tvx", F_OK), 0);  // the bundle is gone
  const std::string core_size = std::to_string(tvxtest::ReadBytes("TvxCore_78.exe").size());
  EXPECT_EQ(Log(), "[T] + Downloading new core: TvxCore_78.exe\n" + PieceLines(served.body.size()) +
                       "[T] Verifying core Core_78.tvx...\n"
                       "[T] Signature is VALID\n"
                       "[T] \n"
                       "[T] Trying to unzip core TvxCore_78.exe\n"
                       "[T] Decompressed TvxCore_78.exe (" + core_size + " bytes) successfully\n"
                       "[T] + Core successfully engaged\n");

  EXPECT_EQ(RunCore(), 100) << tvxtest::ReadBytes("core-output.txt");
}

}  // namespace
