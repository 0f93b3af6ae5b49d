// One whole round against the real tvx-server on free loopback ports: a
// user ID, a unit fetched into a slot, the reference core run on it the way
// the client runs it, and the result returned and accepted, once.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "conv_harness.h"
#include "net/assignment.h"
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
  auto queue = std::make_unique<WorkQueue>();
  queue->version = kQueueVersion;
  QueueEntry& slot = queue->slots[0];
  ASSERT_EQ(GetWork(&slot, "work/wudata_00.dat", queue.get()), 0) << Log();
  EXPECT_EQ(AssignmentWord(slot, kAssignType), 500u);
  EXPECT_EQ(AssignmentWord(slot, kAssignWsIp), 0x7F000001u);
  EXPECT_EQ(AssignmentWord(slot, kAssignWsPort), server_.primary);
  EXPECT_EQ(slot.has_deadline, 1u);

  std::filesystem::create_symlink(TVX_BIN_DIR "/TvxCore", "TvxCore_78.exe");
  const std::string command = "./TvxCore_78.exe -dir work/ -suffix 00 -checkpoint 15 -lifeline " +
                              std::to_string(getpid()) + " -version 504 > core-output.txt 2>&1";
  ASSERT_EQ(v3ShellRun(command.c_str()), 100) << tvxtest::ReadBytes("core-output.txt");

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

}  // namespace
