// tvx-server keeps its state in its directory: a restart between a work
// download and the result upload loses neither the unit nor the user, and
// the result is still accepted exactly once.
#include <gtest/gtest.h>

#include "server_fixture.h"

namespace tvxtest {
namespace {

TEST_F(ServerTest, RestartBetweenDownloadAndUploadKeepsTheUnit) {
  StartServer();
  uint64_t user = NewUserId();
  WorkUnit unit = NewUnit(user);
  ASSERT_EQ(unit.type, 200u);
  const std::string before = Status();

  RestartServer();
  EXPECT_EQ(Status(), before);
  EXPECT_EQ(Upload(300, unit, user, ReferenceResultFor(unit.data)), 400u);
  const std::string accepted = Status();

  RestartServer();
  EXPECT_EQ(Status(), accepted);
  EXPECT_EQ(Upload(300, unit, user, ReferenceResultFor(unit.data)), 434u);
  // New IDs and units continue after the old ones instead of repeating them.
  EXPECT_GT(NewUserId(), user);
  EXPECT_NE(NewUnit(user).data, unit.data);
}

TEST_F(ServerTest, TicketsFromBeforeARestartStillCheck) {
  StartServer();
  uint64_t user = NewUserId();
  Assignment a = NewAssignment(user);
  RestartServer();
  EXPECT_EQ(ParseWorkUnit(Post(port(), WorkRequestBytes(user, 1, a)).body).type, 200u);
}

TEST_F(ServerTest, DamagedStateRecordStopsTheStartInsteadOfLosingIt) {
  StartServer();
  uint64_t user = NewUserId();
  NewUnit(user);
  ASSERT_TRUE(server_.Stop());
  {
    std::FILE* f = std::fopen((dir_ / "state/units/0000000000000001").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("id=0000000000000001\nuser=", f);  // torn: no final line end
    std::fclose(f);
  }
  EXPECT_FALSE(server_.Start({"--state", dir_ / "state"}));
  EXPECT_NE(server_.Output().find("tvx-server: unreadable unit record units/0000000000000001"),
            std::string::npos)
      << server_.Output();
}

}  // namespace
}  // namespace tvxtest
