// Returning results: the work server first, the collection server from the
// second failure of a unit on, a unit dropped when its result can never go
// back, SendAllUnits trying each finished unit once, and the one upload at
// a time. The server is the reference tvx-server, told which requests to
// fail; the results come from real runs of the reference core.
#include <sstream>
#include <string>
#include <vector>

#include "cycle_fixture.h"
#include "deployment.h"
#include "local/dates.h"

namespace cycletest {
namespace {

struct SendRow {
  const char* name;
  std::vector<std::string> faults;
  bool collection_server;
  uint32_t failed_before;
  bool remove_result;  // the result file is gone before the upload
  int rc;
  uint32_t status_after;
  uint32_t failed_after;
  bool result_left;
  std::string log;
};

const std::string kNoWorkServer =
    kUploadRefused + "[T] - Error: Could not transmit unit 00 (completed MONTH DAY) to work server.\n";

class SendUnitTest : public CycleTest, public ::testing::WithParamInterface<SendRow> {
 protected:
  // The log with the server's port and the finishing date made stable.
  std::string StableLog() {
    std::string log = MaskPort(Log(), deployment_.port());
    const v3Date done = DateOf(Slot(0).finish_time);
    const std::string date = std::string(MonthName(done.month)) + " " + std::to_string(done.day + 1);
    for (size_t at; (at = log.find(date)) != std::string::npos;) log.replace(at, date.size(), "MONTH DAY");
    return log;
  }
  Deployment deployment_;
};

TEST_P(SendUnitTest, OneUploadEndsAsThePolicySays) {
  const SendRow& row = GetParam();
  ASSERT_TRUE(deployment_.Start(row.faults));
  ASSERT_TRUE(deployment_.FinishedUnit(0));
  {
    QueueLock lock(&g_work_queue);
    QueueEntry& e = g_work_queue.slots[0];
    e.assignment.cs_ip = row.collection_server ? kLoopback : 0;
    e.failed_uploads = row.failed_before;
  }
  if (row.remove_result) {
    ASSERT_EQ(std::remove("work/wuresults_00.dat"), 0);
  }
  ClearLog();

  EXPECT_EQ(SendUnit(&g_work_queue, 0), row.rc);
  EXPECT_EQ(StableLog(), row.log);
  EXPECT_EQ(Status(0), row.status_after);
  EXPECT_EQ(Slot(0).failed_uploads, row.failed_after);
  EXPECT_EQ(Exists("work/wuresults_00.dat"), row.result_left);
  EXPECT_EQ(g_results.sending.load(), 0u);
  // What was saved is what is in memory.
  WorkQueue saved{};
  ASSERT_TRUE(QueueLoad(&saved));
  EXPECT_EQ(saved.slots[0].status, row.status_after);
  EXPECT_EQ(saved.slots[0].failed_uploads, row.failed_after);
}

INSTANTIATE_TEST_SUITE_P(
    Policies, SendUnitTest,
    ::testing::Values(
        SendRow{"WorkServerTakesIt", {}, true, 0, false, 0, kSlotEmpty, 0, false, kUploadAccepted},
        SendRow{"FirstFailureKeepsTheUnit", {"result * close"}, true, 0, false, -1, kSlotDone, 1, true,
                kNoWorkServer + "[T]   Keeping unit 00 in queue.\n"},
        SendRow{"SecondFailureGoesToTheCollectionServer", {"result * close"}, true, 1, false, 0, kSlotEmpty, 2,
                false,
                kNoWorkServer + kUploadAccepted +
                    "[T]   Successfully sent unit 00 to Collection server.\n"},
        SendRow{"CollectionServerFailingToo", {"result * close", "collect * close"}, true, 1, false, -1,
                kSlotDone, 2, true,
                kNoWorkServer + kUploadRefused +
                    "[T]   Could not transmit unit 00 to Collection server; keeping in queue.\n"},
        SendRow{"NoCollectionServerKeepsItForGood", {"result * close"}, false, 7, false, -1, kSlotDone, 8, true,
                kNoWorkServer + "[T]   Keeping unit 00 in queue.\n"},
        SendRow{"RefusedForGoodDropsTheUnit", {"result 1 type 434"}, true, 0, false, -1, kSlotEmpty, 0, true,
                kUploadBegins + "[T] - Server has already received unit.\n"},
        SendRow{"UnreadableResultDropsTheUnit", {}, true, 0, true, -1, kSlotEmpty, 0, false,
                "[T] - Error: Could not get length of results file work/wuresults_00.dat\n"
                "[T] - Error: Could not read unit 00 file. Removing from queue.\n"}),
    [](const ::testing::TestParamInfo<SendRow>& info) { return std::string(info.param.name); });

// Without any network use: a slot that is not DONE, an index past the
// queue, and a second send while one runs, which also leaves the first
// sender's flag alone.
TEST_F(CycleTest, SendUnitRefusesWhatItCannotSend) {
  g_options.verbosity = 9;
  PutUnit(0, kSlotReady);
  PutUnit(1, kSlotDone);
  EXPECT_EQ(SendUnit(&g_work_queue, 0), -1);
  EXPECT_EQ(SendUnit(&g_work_queue, 10), -1);
  g_results.sending = 1;
  EXPECT_EQ(SendUnit(&g_work_queue, 1), -1);
  EXPECT_EQ(g_results.sending.load(), 1u);
  EXPECT_EQ(Log(),
            "[T] - Warning: Asked to send unfinished unit to server\n"
            "[T] - Error: Bad queue index while trying to send finished unit\n"
            "[T] - Already sending work\n");
  EXPECT_EQ(Status(0), kSlotReady);
  EXPECT_EQ(Status(1), kSlotDone);
  EXPECT_EQ(Slot(1).failed_uploads, 0u);
}

// Slot 0 fails (its work server refuses connections, no collection server),
// slot 5 goes to the real server; each is tried once.
TEST_F(CycleTest, SendAllUnitsTriesEachFinishedUnitOnceAndCounts) {
  Deployment deployment;
  ASSERT_TRUE(deployment.Start());
  ASSERT_TRUE(deployment.FinishedUnit(5));
  PutUnit(0, kSlotDone);
  PutUnit(3, kSlotReady);
  g_options.verbosity = 6;
  ClearLog();

  EXPECT_EQ(SendAllUnits(&g_work_queue), -1);
  // The speed report depends on how fast the upload went; it is left out.
  std::string log;
  std::istringstream lines(MaskPort(Log(), deployment.port()));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("bandwidth avg") == std::string::npos && line.find("kB/s") == std::string::npos) {
      log += line + "\n";
    }
  }
  EXPECT_EQ(log,
            "[T] Trying to send all finished work units\n"
            "\n\n"
            "[T] + Attempting to send results\n"
            "[T]   (Read 7 bytes from disk)\n"
            "[T] Connecting to http://127.0.0.1:PORT/\n"
            "[T] - Couldn't send HTTP request to server\n"
            "[T] + Could not connect to Work Server (results)\n"
            "[T]     (127.0.0.1:PORT)\n"
            "[T] - Error: Could not transmit unit 00 (completed January 1) to work server.\n"
            "[T]   Keeping unit 00 in queue.\n"
            "\n\n"
            "[T] + Attempting to send results\n"
            "[T]   (Read 216 bytes from disk)\n"
            "[T] Connecting to http://127.0.0.1:PORT/\n"
            "[T] + Results successfully sent\n"
            "[T] Thank you for your contribution to Tarvex.\n"
            "[T] + Sent 1 of 2 completed units to the server\n");
  EXPECT_EQ(Slot(0).failed_uploads, 1u);
  EXPECT_EQ(Status(0), kSlotDone);
  EXPECT_EQ(Status(5), kSlotEmpty);
  EXPECT_EQ(Status(3), kSlotReady);

  ClearLog();
  g_options.verbosity = 6;
  {
    QueueLock lock(&g_work_queue);
    QueueClearSlot(&g_work_queue, 0);
  }
  EXPECT_EQ(SendAllUnits(&g_work_queue), 0);
  EXPECT_EQ(Log(), "[T] Trying to send all finished work units\n[T] + No unsent completed units remaining.\n");
}

}  // namespace
}  // namespace cycletest
