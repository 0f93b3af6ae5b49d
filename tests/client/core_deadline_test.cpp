// A unit whose deadline has passed while its core runs: interrupted at the
// core's next progress report when its slot is ACTIVE, left running when a
// save turned the slot back into READY, and never when deadlines are
// ignored.
#include <memory>
#include <string>

#include "client/unit_info.h"
#include "runner_fixture.h"

namespace {

using tvxtest::ReadBytes;
using tvxtest::RunnerTest;
using tvxtest::WaitFor;

constexpr char kCore[] = "TvxCore_78.exe";
const std::string kHeader = "Working on Unit 04 [D]\n+ Working ...\n";

class CoreDeadline : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    start_ = Path("work/start");
    go_ = Path("work/go");
    tvxtest::MakeFifo(start_);
    // Once the test has seen the client mark it running, it reports
    // progress, then waits for the test; a SIGTERM ends it with 102. It
    // waits in short sleeps, not in a blocking open: the shell runs its
    // trap only between commands, and a SIGTERM that lands just before a
    // blocking open would leave it waiting for ever.
    WriteCore(kCore,
              "trap 'echo TERM > work/term; exit 102' TERM\n"
              "{ read x < work/start; } 2>/dev/null\n"
              "echo 'Completed 1 out of 2 steps (50%)' >> work/logfile_04.txt\n"
              "while [ ! -e work/go ]; do sleep 0.01; done\n"
              "exit 100\n");
    g_work_queue.current_index = 4;
    slot_ = &g_work_queue.slots[4];
    slot_->has_deadline = 1;
    slot_->deadline = tvxtest::SecondsFromNow(-120);
  }
  // A stand-in left running by a broken client must not outlive the test.
  void TearDown() override {
    tvxtest::ReleaseIfWaiting(start_);
    tvxtest::WriteBytes(go_, "");
    RunnerTest::TearDown();
  }

  // Runs the core; lets it report its progress once it counts as running.
  std::unique_ptr<tvxtest::BackgroundRun> Start() {
    auto run = std::make_unique<tvxtest::BackgroundRun>(kCore, std::vector<std::string>{start_, go_});
    if (WaitFor([] { return g_runner.core_running.load() == 1; })) {
      tvxtest::Release(start_);
    } else {
      ADD_FAILURE() << "the core never counted as running";
    }
    return run;
  }

  std::string start_;
  std::string go_;
  QueueEntry* slot_ = nullptr;
};

TEST_F(CoreDeadline, ActiveUnitPastItsDeadlineIsInterrupted) {
  slot_->status = kSlotActive;
  EXPECT_EQ(Start()->Get(), 102u);
  EXPECT_EQ(g_runner.deadline_interrupt.load(), 1u);
  EXPECT_EQ(ReadBytes(Path("work/term")), "TERM\n");
  EXPECT_EQ(Log(), kHeader + "Completed 1 out of 2 steps (50%)\nUnit 4's deadline (" +
                       tvxtest::DateText(slot_->deadline, false) +
                       ") has passed.\nGoing to interrupt core and move on to next unit...\n");
  EXPECT_FALSE(std::filesystem::exists(Path("unitinfo.txt")));
}

// The slot is READY (a save while the core ran), or deadlines are ignored:
// the progress check writes unitinfo.txt and the core runs on to its end.
TEST_F(CoreDeadline, UnitIsLeftRunningWhenReadyOrDeadlinesIgnored) {
  struct Row {
    uint32_t status;
    bool honour;
  };
  for (const Row row : {Row{kSlotReady, true}, Row{kSlotActive, false}}) {
    slot_->status = row.status;
    g_settings.honour_deadlines = row.honour;
    std::string record(kProgressRecordSize, '\0');
    record[offsetof(UnitProgress, name)] = 'u';
    record[offsetof(UnitProgress, total_steps)] = 2;
    record[offsetof(UnitProgress, completed_steps)] = 1;
    tvxtest::WriteBytes(Path("work/wuinfo_04.dat"), record);
    std::filesystem::remove(Path("unitinfo.txt"));
    std::filesystem::remove(go_);
    tvxtest::WriteBytes(log_path_, "");

    auto run = Start();
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(Path("unitinfo.txt")); }));
    EXPECT_EQ(g_runner.core_running.load(), 1u);
    tvxtest::WriteBytes(go_, "go\n");
    EXPECT_EQ(run->Get(), 100u) << row.status;
    EXPECT_EQ(g_runner.deadline_interrupt.load(), 0u);
    EXPECT_EQ(Log(), kHeader + "Completed 1 out of 2 steps (50%)\n");
    EXPECT_FALSE(std::filesystem::exists(Path("work/term")));
  }
}

}  // namespace
