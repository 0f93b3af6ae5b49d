// The core name a work server gave a unit is its text, not the client's: when
// the core cannot be started, the name reaches the log with its control
// bytes replaced, on one line.
#include <cstring>
#include <string>

#include "cycle_fixture.h"

namespace cycletest {
namespace {

using CoreNameLogTest = CycleTest;

TEST_F(CoreNameLogTest, AHostileCoreNameIsLoggedPlain) {
  PutUnit(0, kSlotReady);
  PutUnit(1, kSlotReady);
  {
    QueueLock lock(&g_work_queue);
    const char name[] = "\x1B]0;owned\x07\x1B[2J\n[01:02:03] + Core successfully engaged";
    std::memcpy(g_work_queue.slots[0].assignment.core_name, name, sizeof name);
  }
  WriteStandInCore();
  SetCodes({99});
  ASSERT_EQ(WorkCycleTurn(&g_work_queue, &g_cycle), CycleStep::kGoOn);
  const std::string log = Log();
  EXPECT_NE(log.find("[T] + Error starting ?]0;owned??[2J?[T] + Core successfully engaged core.\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find('\x1B'), std::string::npos);
  EXPECT_EQ(log.find("\n[T] + Core successfully engaged"), std::string::npos);
}

}  // namespace
}  // namespace cycletest
