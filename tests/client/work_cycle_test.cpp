// The work cycle over several turns: the failure score leading to a core
// download, the day's sleep before the sixth and later downloads, the purge
// after ten deletions in a row, the restart with -notermcheck, the batch
// rule for returning results, and the ends of the client (-oneunit, a core
// stopped by the volunteer, -pause waiting for Enter on a real terminal).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "cycle_fixture.h"
#include "deployment.h"
#include "support/child_process.h"
#include "support/pty.h"

namespace cycletest {
namespace {

using WorkCycleTest = CycleTest;

std::string Turn(uint32_t slot, int code) {
  char text[256];
  std::snprintf(text, sizeof text,
                "[T] \n[T] + Processing work unit\n[T] Core required: TvxCore_78.exe\n[T] Core found.\n"
                "[T] Working on Unit %02u [D]\n[T] + Working ...\n[T] CoreStatus = %X (%d)\n",
                slot, code, code);
  return text;
}

std::string MissingCoreTurn() {
  return "[T] \n[T] + Processing work unit\n[T] Core required: TvxCore_78.exe\n[T] Core not found.\n"
         "[T] - Core is not present or corrupted.\n";
}

const char kDaySleep[] =
    "[T] \nTarvex will go to sleep for 1 day as there have been 5 consecutive Cores executed which failed to "
    "complete a work unit.\n"
    "[T] (To wake it up early, quit the application and restart it.)\n"
    "[T] If problems persist, please visit our website at http://www.tarvex.example/ for help.\n"
    "[T] + Sleeping...\n\n";

TEST_F(WorkCycleTest, ThreeStartFailuresAddUpToACoreDownload) {
  BackoffSetRandom([]() -> uint32_t { return 0; });
  PutUnit(0, kSlotReady);
  PutUnit(1, kSlotReady);
  WriteStandInCore();
  SetCodes({99, 99, 99});

  ASSERT_EQ(WorkCycleTurn(&g_work_queue, &g_cycle), CycleStep::kGoOn);
  EXPECT_EQ(g_cycle.failure_score, 1u);
  ASSERT_EQ(WorkCycleTurn(&g_work_queue, &g_cycle), CycleStep::kGoOn);
  EXPECT_EQ(g_cycle.failure_score, 2u);
  EXPECT_EQ(g_cycle.download_count, 0u);
  ASSERT_EQ(WorkCycleTurn(&g_work_queue, &g_cycle), CycleStep::kGoOn);

  const std::string failed = "[T] + Error starting Stand-in core.\n";
  const char deleted[] = "[T] Deleting current work unit & continuing...\n[T] + Closed connections\n";
  EXPECT_EQ(Log(), Turn(0, 99) + failed + Turn(0, 99) + failed + Turn(0, 99) + failed + DownloadsFail() + deleted);
  EXPECT_EQ(g_cycle.failure_score, 0u);
  EXPECT_EQ(g_cycle.download_count, 1u);
  EXPECT_EQ(g_cycle.error_count, 1u);
  EXPECT_EQ(g_cycle.slot, 1u);
  std::vector<uint32_t> sleeps = {kTurnPauseMs, kTurnPauseMs};
  for (uint32_t s : DownloadWaitsThenPause()) sleeps.push_back(s);
  EXPECT_EQ(Sleeps(), sleeps);
  EXPECT_EQ(Runs(), (std::vector<std::string>{"run 00", "run 00", "run 00", "cleanup 00"}));
  BackoffSetRandom(nullptr);
}

// A missing core is fetched from the download host the unit names; the
// unit stays and the next turn runs the new core on it.
TEST_F(WorkCycleTest, AMissingCoreIsDownloadedAndTheUnitKept) {
  Deployment deployment;
  ASSERT_TRUE(deployment.Start({}, false));
  PutUnit(0, kSlotReady);
  PutUnit(1, kSlotReady);
  {
    QueueLock lock(&g_work_queue);
    std::snprintf(g_work_queue.slots[0].core_url, sizeof g_work_queue.slots[0].core_url, "127.0.0.1:%u/cores",
                  deployment.port());
  }
  ASSERT_EQ(WorkCycleTurn(&g_work_queue, &g_cycle), CycleStep::kGoOn);

  // The progress lines of the download depend on the bundle's size; they
  // are left out, and the unpacked size is the reference core's own.
  const std::string core = ReadFile(TVX_BIN_DIR "/TvxCore");
  std::string log;
  std::istringstream lines(Log());
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" bytes downloaded") == std::string::npos) log += line + "\n";
  }
  EXPECT_EQ(log, MissingCoreTurn() +
                     "[T] - Attempting to download new core...\n"
                     "[T] + Downloading new core: TvxCore_78.exe\n"
                     "[T] Verifying core Core_78.tvx...\n"
                     "[T] Signature is VALID\n"
                     "[T] \n"
                     "[T] Trying to unzip core TvxCore_78.exe\n"
                     "[T] Decompressed TvxCore_78.exe (" +
                     std::to_string(core.size()) +
                     " bytes) successfully\n"
                     "[T] + Core successfully engaged\n");
  EXPECT_EQ(ReadFile(kCoreFile), core);
  EXPECT_EQ(g_cycle.failure_score, 0u);
  EXPECT_EQ(g_cycle.download_count, 1u);
  EXPECT_TRUE(g_cycle.new_core);
  EXPECT_FALSE(g_cycle.delete_unit);
  EXPECT_EQ(g_cycle.error_count, 0u);
  EXPECT_EQ(g_cycle.slot, 0u);
  EXPECT_EQ(Status(0), kSlotActive);
  EXPECT_EQ(Sleeps(), std::vector<uint32_t>{kTurnPauseMs});
}

TEST_F(WorkCycleTest, EverySixthAndLaterDownloadWithoutACompletionSleepsADayFirst) {
  BackoffSetRandom([]() -> uint32_t { return 0; });
  // No core file at all: every turn is a 120, a failed download and a
  // deletion, and the next READY slot follows.
  for (uint32_t i = 0; i < 8; ++i) PutUnit(i, kSlotReady);

  std::string expected;
  std::vector<uint32_t> sleeps;
  for (uint32_t turn = 1; turn <= 7; ++turn) {
    ASSERT_EQ(WorkCycleTurn(&g_work_queue, &g_cycle), CycleStep::kGoOn);
    EXPECT_EQ(g_cycle.download_count, turn);
    EXPECT_EQ(g_cycle.error_count, turn);
    EXPECT_EQ(g_cycle.slot, turn);
    expected += MissingCoreTurn();
    if (turn >= 6) {
      expected += kDaySleep;
      sleeps.push_back(kFailureSleepMs);
      expected += "[T] Waking.\n";
    }
    expected += DownloadsFail();
    expected += "[T] Deleting current work unit & continuing...\n[T] + Closed connections\n";
    for (uint32_t s : DownloadWaitsThenPause()) sleeps.push_back(s);
  }
  EXPECT_EQ(Log(), expected);
  EXPECT_EQ(Sleeps(), sleeps);
  BackoffSetRandom(nullptr);
}

TEST_F(WorkCycleTest, TheEleventhDeletionInARowPurgesTheQueue) {
  for (uint32_t i = 0; i < 4; ++i) PutUnit(i, kSlotReady);
  PutUnit(5, kSlotDone);
  WriteStandInCore();
  SetCodes({111, 111});
  g_cycle.error_count = 9;

  // The tenth deletion is an ordinary one.
  ASSERT_EQ(WorkCycleTurn(&g_work_queue, &g_cycle), CycleStep::kGoOn);
  EXPECT_EQ(g_cycle.error_count, 10u);
  EXPECT_EQ(g_cycle.slot, 1u);
  EXPECT_FALSE(g_cycle.delete_unit);
  // The eleventh purges every slot, keeps the delete flag and does not pause.
  ASSERT_EQ(WorkCycleTurn(&g_work_queue, &g_cycle), CycleStep::kGoOn);

  const std::string bad = "[T] + The core could not recognize the format of the provided work file.\n";
  // After the ordinary deletion the finished unit in slot 5 is offered to
  // its (refusing) work server; the purge then deletes it unreturned.
  EXPECT_EQ(Log(), Turn(0, 111) + bad + "[T] Deleting current work unit & continuing...\n" +
                       kUploadRefused +
                       "[T] - Error: Could not transmit unit 05 (completed January 1) to work server.\n"
                       "[T]   Keeping unit 05 in queue.\n"
                       "[T] + Closed connections\n" +
                       Turn(1, 111) + bad + "[T] Too many errors during run. Purging queue.\n");
  EXPECT_EQ(g_cycle.error_count, 0u);
  EXPECT_TRUE(g_cycle.delete_unit);
  EXPECT_EQ(g_cycle.slot, 1u);
  for (uint32_t i = 0; i < kQueueSlots; ++i) EXPECT_EQ(Status(i), kSlotEmpty) << i;
  // The purge runs the cleanup of every slot that names a core it has.
  EXPECT_EQ(Runs(), (std::vector<std::string>{"run 00", "cleanup 00", "run 01", "cleanup 00", "cleanup 01",
                                              "cleanup 02", "cleanup 03", "cleanup 05"}));
  EXPECT_EQ(Sleeps(), std::vector<uint32_t>{kTurnPauseMs});
  EXPECT_FALSE(Exists(SlotFile("wuresults", 5)));
}

TEST_F(WorkCycleTest, ARestartRunsTheCoreAgainAtOnceWithNoTermCheckOnce) {
  PutUnit(0, kSlotReady);
  PutUnit(1, kSlotReady);
  WriteStandInCore();
  SetCodes({98, 101, 101});
  for (int turn = 0; turn < 3; ++turn) ASSERT_EQ(WorkCycleTurn(&g_work_queue, &g_cycle), CycleStep::kGoOn);

  const std::string special = "[T] Core internal error: SPECIAL_EXIT\n";
  EXPECT_EQ(Log(), Turn(0, 98) + "[T] + Restarting core (settings changed) \n" + Turn(0, 101) + special +
                       Turn(0, 101) + special);
  EXPECT_EQ(Runs(), (std::vector<std::string>{"run 00", "run 00 -notermcheck", "run 00"}));
  EXPECT_EQ(Sleeps(), (std::vector<uint32_t>{kTurnPauseMs, kTurnPauseMs}));
  EXPECT_EQ(g_cycle.failure_score, 2u);
}

// Batch mode keeps results while there is enough to work on: three READY
// units and five results after this one wait for later.
TEST_F(WorkCycleTest, BatchModeKeepsResultsWhileWorkIsLeft) {
  g_settings.batch_networking = true;
  for (uint32_t i = 0; i < 4; ++i) PutUnit(i, kSlotReady);
  for (uint32_t i = 4; i < 8; ++i) PutUnit(i, kSlotDone);
  WriteStandInCore();
  SetCodes({100});

  ASSERT_EQ(WorkCycleTurn(&g_work_queue, &g_cycle), CycleStep::kGoOn);
  EXPECT_EQ(Log(), Turn(0, 100));
  EXPECT_EQ(Status(0), kSlotDone);
  EXPECT_EQ(Slot(0).completed_ok, 1u);
  for (uint32_t i = 4; i < 8; ++i) EXPECT_EQ(Slot(i).failed_uploads, 0u) << i;
  EXPECT_EQ(g_cycle.slot, 1u);
  QueueLock lock(&g_work_queue);
  EXPECT_EQ(g_work_queue.current_index, 1u);
}

TEST_F(WorkCycleTest, OneUnitEndsTheClientAfterTheFirstFinishedUnit) {
  BlockSigterm();
  g_settings.batch_networking = true;  // the result waits; no server needed
  g_options.one_unit = 1;
  for (uint32_t i = 0; i < 4; ++i) PutUnit(i, kSlotReady);
  WriteStandInCore();
  SetCodes({100});

  EXPECT_EQ(WorkCycleTurn(&g_work_queue, &g_cycle), CycleStep::kEnd);
  EXPECT_EQ(Log(), Turn(0, 100) + "[T] + -oneunit flag given and have now finished a unit. Exiting.");
  EXPECT_TRUE(TakePendingSigterm());
  EXPECT_EQ(Status(0), kSlotDone);
}

TEST_F(WorkCycleTest, ACoreStoppedByTheVolunteerEndsTheClient) {
  BlockSigterm();
  PutUnit(0, kSlotReady);
  PutUnit(1, kSlotReady);
  WriteStandInCore();
  SetCodes({102});

  EXPECT_EQ(WorkCycleTurn(&g_work_queue, &g_cycle), CycleStep::kEnd);
  EXPECT_EQ(Log(), Turn(0, 102) + "[T] + Shutdown requested by user. Exiting.");
  EXPECT_TRUE(TakePendingSigterm());
  EXPECT_EQ(Runs(), std::vector<std::string>{"run 00"});
  EXPECT_EQ(Sleeps(), std::vector<uint32_t>{});
}

// -pause: after the finished unit the cycle waits for Enter on the console,
// once; the flag is cleared and the cycle goes on.
TEST_F(WorkCycleTest, PauseWaitsForEnterOnceAfterAFinishedUnit) {
  g_settings.batch_networking = true;
  g_options.pause = 1;
  for (uint32_t i = 0; i < 4; ++i) PutUnit(i, kSlotReady);
  WriteStandInCore();
  SetCodes({100, 100});

  tvxtest::Pty pty;
  ASSERT_TRUE(pty.StartFunction([] {
    g_log.console_echo = true;
    if (WorkCycleTurn(&g_work_queue, &g_cycle) != CycleStep::kGoOn || g_options.pause != 0) return 1;
    if (WorkCycleTurn(&g_work_queue, &g_cycle) != CycleStep::kGoOn) return 2;
    return 0;
  }));
  ASSERT_TRUE(pty.WaitFor("Press Enter to continue, Ctrl-C to exit...\r\n"));
  ASSERT_TRUE(pty.Write("\n"));
  EXPECT_EQ(pty.Wait(), 0);
  EXPECT_EQ(Log(), Turn(0, 100) + "[T] + Closed connections\n[T] + Paused after finishing unit\n" +
                       "[T] Press Enter to continue, Ctrl-C to exit...\n" + Turn(1, 100));
  EXPECT_EQ(Runs(), (std::vector<std::string>{"run 00", "run 01"}));
}

}  // namespace
}  // namespace cycletest

namespace cycletest {
namespace {

TEST_F(WorkCycleTest, ABadStoredIndexIsReportedAndReplacedByZero) {
  g_options.verbosity = 6;
  PutUnit(0, kSlotReady);
  {
    QueueLock lock(&g_work_queue);
    g_work_queue.current_index = 10;
  }
  ClientState state;
  EXPECT_EQ(WorkCycleStart(&state, &g_work_queue, &g_cycle), CycleStep::kGoOn);
  EXPECT_EQ(g_cycle.slot, 0u);
  EXPECT_EQ(std::string(g_cycle.suffix), "00");
  // The autosend thread has begun too; once it is parked in its sleep the
  // log is still. Only the first line is the cycle's own.
  ASSERT_TRUE(WaitForSleeps(kAutosendIntervalMs, 1));
  const std::string log = Log();
  EXPECT_EQ(log.substr(0, log.find('\n') + 1), "[T] - Bad Index stored in Work Queue. Has been reset to zero.\n");
}

// Batch mode with one READY unit left after this one: every result goes
// back (here the work server refuses them) and the queue is filled up from
// tvx-server, the cycle going on with the last unit fetched.
TEST_F(WorkCycleTest, BatchModeSendsAndFetchesWhenWorkRunsLow) {
  Deployment deployment;
  ASSERT_TRUE(deployment.Start({}, false));
  g_settings.batch_networking = true;
  g_options.verbosity = 5;
  PutUnit(0, kSlotReady);
  PutUnit(1, kSlotReady);
  PutUnit(2, kSlotDone);
  WriteStandInCore();
  SetCodes({100});
  ASSERT_EQ(WorkCycleTurn(&g_work_queue, &g_cycle), CycleStep::kGoOn);

  auto refused = [](uint32_t slot, const std::string& date) {
    return kUploadBegins +
           "[T] Connecting to http://127.0.0.1:PORT/\n"
           "[T] - Couldn't send HTTP request to server\n"
           "[T] + Could not connect to Work Server (results)\n"
           "[T]     (127.0.0.1:PORT)\n"
           "[T] - Error: Could not transmit unit 0" +
           std::to_string(slot) + " (completed " + date + ") to work server.\n[T]   Keeping unit 0" +
           std::to_string(slot) + " in queue.\n";
  };
  const std::string send_all = refused(0, "TODAY") + refused(2, "January 1");
  std::string fetched;
  for (int unit = 0; unit < 7; ++unit) {
    fetched +=
        "[T] + Attempting to get work packet\n"
        "[T] - Connecting to assignment server\n"
        "[T] Connecting to http://127.0.0.1:PORT/\n"
        "[T] - Successful: assigned to (127.0.0.1).\n"
        "[T] + News From Tarvex: Welcome to the Tarvex reference server.\n"
        "[T] Loaded queue successfully.\n"
        "[T] Connecting to http://127.0.0.1:PORT/\n"
        "[T] + Received work.\n";
  }
  EXPECT_EQ(MaskPort(Log(), deployment.port()),
            WithToday(Turn(0, 100) + "[T] Less than 2 units left to work on. Will submit and get work.\n" +
                      send_all + "[T] - Preparing to get new work units...\n" + fetched +
                      "[T] Got 7 more work units.\n" + send_all + "[T] + Closed connections\n"));
  EXPECT_EQ(g_cycle.slot, 9u);
  EXPECT_EQ(std::string(g_cycle.suffix), "09");
  for (uint32_t i = 3; i < kQueueSlots; ++i) EXPECT_EQ(Status(i), kSlotReady) << i;
  EXPECT_EQ(Status(0), kSlotDone);
  EXPECT_EQ(Status(2), kSlotDone);
  EXPECT_EQ(Slot(2).failed_uploads, 2u);
}

// The thread body as start-up runs it: the signal handler goes in first,
// so the Shutdown at the end of a one-shot mode ends the process through
// the shutdown sequence, with status 0.
TEST_F(WorkCycleTest, TheThreadBodyEndsTheClientThroughTheSignalPath) {
  PutUnit(0, kSlotReady);
  tvxtest::ChildProcess child([](tvxtest::ChildProcess&) {
    ClientState state;
    state.RunMode = ClientMode::kQueueInfo;
    WorkCycle(&state);
    for (;;) pause();  // the signal thread ends the process
    return 1;
  });
  ASSERT_TRUE(child.started());
  const int status = child.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string log = Log();
  EXPECT_EQ(log.substr(0, log.find('\n') + 1), "[T] Printing Queue Information\n");
  EXPECT_EQ(log.substr(log.size() - 25), "\nTarvex Client Shutdown.\n");
}

}  // namespace
}  // namespace cycletest

namespace cycletest {
namespace {

// A loopback port that takes connections into its backlog and never
// answers, until Close(): an upload to it hangs until then.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 8) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~SilentServer() { Close(); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// In batch mode the cycle gives the first autosend pass up to ten waits of
// three seconds before it fetches work; here that pass hangs on a work
// server that never answers, so all ten are taken.
TEST_F(WorkCycleTest, BatchModeWaitsForTheFirstAutosendPass) {
  SilentServer silent;
  ASSERT_NE(silent.port(), 0);
  g_settings.batch_networking = true;
  std::snprintf(g_settings.primary_host, sizeof g_settings.primary_host, "127.0.0.1");
  std::snprintf(g_settings.secondary_host, sizeof g_settings.secondary_host, "127.0.0.1");
  g_settings.primary_port = refused_.port();
  g_settings.secondary_port = refused_.port();
  g_settings.user_id = 0x1234;
  g_settings.machine_id = 1;
  PutUnit(0, kSlotReady);
  PutUnit(4, kSlotDone);
  {
    QueueLock lock(&g_work_queue);
    g_work_queue.slots[4].assignment.ws_port = silent.port();
  }
  ClientState state;
  EXPECT_EQ(WorkCycleStart(&state, &g_work_queue, &g_cycle), CycleStep::kGoOn);
  EXPECT_EQ(Sleeps(), std::vector<uint32_t>(kBatchFirstPassWaits, kBatchFirstPassWaitMs));
  EXPECT_EQ(g_results.first_pass.load(), 1);
  EXPECT_EQ(g_cycle.slot, 0u);

  silent.Close();  // the upload fails, the pass ends, the thread sleeps
  ASSERT_TRUE(WaitForSleeps(kAutosendIntervalMs, 1));
  EXPECT_EQ(g_results.first_pass.load(), 0);
  EXPECT_EQ(Slot(4).failed_uploads, 1u);
}

}  // namespace
}  // namespace cycletest
