// A test fixture that runs one tvx-server on free loopback ports with a
// fresh state directory, and walks the protocol the way a client does.
#ifndef TVX_TESTS_SERVER_SERVER_FIXTURE_H
#define TVX_TESTS_SERVER_SERVER_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cores/md/unit_format.h"
#include "server_harness.h"
#include "support/temp_dir.h"

namespace tvxtest {

class ServerTest : public ::testing::Test {
 protected:
  // Every server a test started must stop cleanly on SIGTERM (exit status
  // 0): a crash, or a sanitizer report, fails the test that caused it.
  void TearDown() override {
    if (server_.running()) {
      EXPECT_TRUE(server_.Stop()) << server_.Output();
    }
  }

  void StartServer(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--state", dir_ / "state", "--threads", "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(server_.Start(args)) << server_.Output();
  }

  void RestartServer(std::vector<std::string> extra = {}) {
    ASSERT_TRUE(server_.Stop());
    StartServer(std::move(extra));
  }

  uint16_t port() const { return server_.primary; }

  uint64_t NewUserId() {
    Response r = Post(port(), AssignmentRequestBytes(11, 0, 0));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), 8u);
    return r.body.size() == 8 ? Get64(r.body, 0) : 0;
  }

  Assignment NewAssignment(uint64_t user, uint32_t challenge = 0x12345678) {
    Response r = Post(port(), AssignmentRequestBytes(10, user, challenge));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), 272u);
    return r.body.size() == 272 ? ParseAssignment(r.body) : Assignment{};
  }

  WorkUnit NewUnit(uint64_t user, uint32_t machine = 1) {
    Assignment a = NewAssignment(user);
    Response r = Post(port(), WorkRequestBytes(user, machine, a));
    EXPECT_EQ(r.status, 200);
    return ParseWorkUnit(r.body);
  }

  // Uploads and returns the acknowledgment's type (0 when there was none).
  uint32_t Upload(uint32_t type, const WorkUnit& unit, uint64_t user, const std::string& result,
                  uint32_t machine = 1) {
    Response r = Post(port(), ResultUploadBytes(type, unit.core_number, user, machine, unit.ws_ip, result));
    if (r.status != 200 || r.body.size() != 512) return 0;
    return Get32(r.body, 0);
  }

  std::string Status() {
    Response r = Get(server_.admin, "/status");
    EXPECT_EQ(r.status, 200);
    return r.body;
  }

  TempDir dir_;
  ServerProcess server_;
};

}  // namespace tvxtest

#endif  // TVX_TESTS_SERVER_SERVER_FIXTURE_H
