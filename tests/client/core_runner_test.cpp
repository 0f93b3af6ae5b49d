// RunCore with scripted stand-in cores and with the reference core: the
// exit status that comes back, the process the client holds on to, and the
// core's log copied into the client log while it grows.
#include <string>

#include "runner_fixture.h"

namespace {

using tvxtest::ReadBytes;
using tvxtest::RunnerTest;
using tvxtest::WaitFor;

class RunCoreTest : public RunnerTest {};

constexpr char kCore[] = "TvxCore_78.exe";
const std::string kHeader = "Working on Unit 04 [D]\n+ Working ...\n";

TEST_F(RunCoreTest, EveryExitStatusComesBack) {
  const uint32_t codes[] = {0, 1, 98, 99, 100, 101, 102, 110, 111, 112, 113, 114, 115, 116, 117, 120, 200, 255};
  for (const uint32_t code : codes) {
    WriteCore(kCore, "exit " + std::to_string(code) + "\n");
    EXPECT_EQ(RunCore(kCore, kWorkDirectory, "04", false), code) << code;
    EXPECT_EQ(RunCore(kCore, kWorkDirectory, "04", true), code) << "cleanup " << code;
    EXPECT_EQ(g_runner.core_running.load(), 0u);
  }
}

TEST_F(RunCoreTest, CoreKilledBySignalGivesZero) {
  for (const char* signal : {"KILL", "TERM", "INT"}) {
    WriteCore(kCore, std::string("kill -") + signal + " $$\nexit 100\n");
    EXPECT_EQ(RunCore(kCore, kWorkDirectory, "04", false), 0u) << signal;
  }
}

TEST_F(RunCoreTest, MissingCoreGivesTheShellsFailure) {
  EXPECT_EQ(RunCore("TvxCore_5.exe", kWorkDirectory, "04", true), 127u);
}

// The shell must replace itself with the core: the id the client keeps
// (and signals) is the core's own, with the command text's newline too. A
// cleanup run leaves that record as the normal run left it.
TEST_F(RunCoreTest, StoredProcessIdIsTheCoresOwn) {
  WriteCore(kCore, "echo $$ > work/core.pid\necho \"$@\" > work/args\nexit 100\n");
  ASSERT_EQ(RunCore(kCore, kWorkDirectory, "04", false), 100u);
  const uint64_t core = g_runner.core_pid.load();
  EXPECT_EQ(ReadBytes(Path("work/core.pid")), std::to_string(core) + "\n");
  EXPECT_EQ(ReadBytes(Path("work/args")),
            "-dir work/ -suffix 04 -checkpoint 15 -lifeline " + std::to_string(getpid()) + " -version 504\n");
  ASSERT_EQ(RunCore(kCore, kWorkDirectory, "04", true), 100u);
  EXPECT_NE(ReadBytes(Path("work/core.pid")), std::to_string(core) + "\n");
  EXPECT_EQ(g_runner.core_pid.load(), core);
  EXPECT_EQ(g_runner.core_running.load(), 0u);
}

TEST_F(RunCoreTest, CallingLineShowsTheCommandAtVerbosityEight) {
  g_options.verbosity = 8;
  WriteCore(kCore, "echo 'one line' > work/logfile_04.txt\nexit 100\n");
  ASSERT_EQ(RunCore(kCore, kWorkDirectory, "04", false), 100u);
  EXPECT_EQ(Log(), kHeader + "- Calling './TvxCore_78.exe -dir work/ -suffix 04 -checkpoint 15 -verbose -lifeline " +
                       std::to_string(getpid()) + " -version 504'\n\none line\n");
}

// A cleanup run starts no monitor and says nothing; the old log goes first.
TEST_F(RunCoreTest, CleanupRunIsSilentAndOldLogIsDeleted) {
  tvxtest::WriteBytes(Path("work/logfile_04.txt"), "left from the last run\n");
  WriteCore(kCore, "test -e work/logfile_04.txt && exit 1\necho 'cleaning' > work/logfile_04.txt\nexit 101\n");
  ASSERT_EQ(RunCore(kCore, kWorkDirectory, "04", true), 101u);
  EXPECT_EQ(Log(), "");
  ASSERT_EQ(RunCore(kCore, kWorkDirectory, "04", false), 101u);
  EXPECT_EQ(Log(), kHeader + "cleaning\n");
}

// The stand-in writes its log in steps, each waiting on a FIFO that the
// test opens; the middle line is written in two halves.
TEST_F(RunCoreTest, MonitorCopiesTheGrowingLogAndWaitsForHalfWrittenLines) {
  const std::string go1 = Path("work/go1");
  const std::string go2 = Path("work/go2");
  tvxtest::MakeFifo(go1);
  tvxtest::MakeFifo(go2);
  WriteCore(kCore,
            "log=work/logfile_04.txt\n"
            "echo 'first line' >> $log\n"
            "read x < work/go1\n"
            "printf 'half a ' >> $log\n"
            "read x < work/go2\n"
            "echo 'line, now whole' >> $log\n"
            "printf 'last words without a line end' >> $log\n"
            "exit 100\n");
  tvxtest::BackgroundRun run(kCore, {go1, go2});

  ASSERT_TRUE(WaitFor([&] { return Log() == kHeader + "first line\n"; })) << Log();
  tvxtest::Release(go1);
  // go2 opens once the half line is in the file; two more looks at the end
  // of the file mean the monitor has seen it and left it for later.
  const int fd = tvxtest::OpenWhenRead(go2);
  ASSERT_GE(fd, 0);
  const uint64_t seen = tvxtest::g_end_of_file_waits.load();
  ASSERT_TRUE(WaitFor([&] { return tvxtest::g_end_of_file_waits.load() >= seen + 2; }));
  EXPECT_EQ(Log(), kHeader + "first line\n");
  ASSERT_EQ(write(fd, "x\n", 2), 2);
  close(fd);

  EXPECT_EQ(run.Get(), 100u);
  EXPECT_EQ(Log(), kHeader + "first line\nhalf a line, now whole\nlast words without a line end");
}

// Only lines that begin exactly with one of the three progress words make
// the monitor read the progress record. Each line is followed by a marker
// line: once the marker is in the client log, the check for the line before
// it is over, and unitinfo.txt shows whether it was made.
TEST_F(RunCoreTest, ProgressWordsAtTheStartOfALineTriggerTheCheck) {
  struct Row {
    const char* line;
    bool checks;
  };
  const Row rows[] = {
      {"Completed 1 out of 9 steps", true},  {"completed 2 out of 9 steps", false},
      {"Finished 9 steps", true},            {"Writing local files", true},
      {" Completed 3 out of 9 steps", false}, {"Writing local", false},
      {"Finishe", false},                    {"CompletedX", true},
  };
  const std::string go = Path("work/go");
  tvxtest::MakeFifo(go);
  // A read that meets the end of the test's write (when the FIFO is opened
  // again before the test has closed it) is simply made again.
  const std::string wait = "while ! read x < work/go; do :; done\n";
  std::string script = "log=work/logfile_04.txt\n";
  for (const Row& row : rows) {
    script += wait + "echo '" + row.line + "' >> $log\necho '--' >> $log\n";
  }
  // The last line too must be read while the core runs: what is left at its
  // end is copied without a check.
  WriteCore(kCore, script + wait + "exit 100\n");
  g_work_queue.current_index = 4;
  g_work_queue.slots[4].status = kSlotReady;

  tvxtest::BackgroundRun run(kCore, {go});
  std::string expected = kHeader;
  for (const Row& row : rows) {
    std::string record(kProgressRecordSize, '\0');
    record.replace(4, std::string(row.line).size(), row.line);
    tvxtest::WriteBytes(Path("work/wuinfo_04.dat"), record);
    std::filesystem::remove(Path("unitinfo.txt"));
    tvxtest::Release(go);
    expected += std::string(row.line) + "\n--\n";
    ASSERT_TRUE(WaitFor([&] { return Log() == expected; })) << Log();
    const std::string info = ReadBytes(Path("unitinfo.txt"));
    if (row.checks) {
      EXPECT_EQ(info, "Current Work Unit\n-----------------\nName: " + std::string(row.line) +
                          "\nDownload time: January 1 00:00:00\nProgress: 0%  [__________]\n")
          << row.line;
    } else {
      EXPECT_EQ(info, "") << row.line;
    }
  }
  tvxtest::Release(go);
  EXPECT_EQ(run.Get(), 100u);
}

// Units of either format finish, each with the result of its own format:
// units handed out before units had secrets are still in queues.
struct UnitFormatRow {
  const char* format;
  size_t result_size;
};

class ReferenceCoreTest : public RunnerTest, public ::testing::WithParamInterface<UnitFormatRow> {};

TEST_P(ReferenceCoreTest, FinishesASmallUnit) {
  LinkReferenceCore(kCore);
  tvxtest::ChildCommand mkunit({TVX_BIN_DIR "/tvx-mkunit", "work/wudata_04.dat", "--name", "small", "--particles",
                                "32", "--box", "4.4", "--cutoff", "2.2", "--steps", "20", "--format",
                                GetParam().format});
  ASSERT_EQ(mkunit.Wait(), 0);
  ASSERT_EQ(RunCore(kCore, kWorkDirectory, "04", false), 100u);
  EXPECT_EQ(ReadBytes(Path("work/wuresults_04.dat")).size(), GetParam().result_size);
  // Everything the core logged reached the client log, in order.
  EXPECT_EQ(Log(), kHeader + ReadBytes(Path("work/logfile_04.txt")));
  ASSERT_EQ(RunCore(kCore, kWorkDirectory, "04", true), 101u);
  EXPECT_FALSE(std::filesystem::exists(Path("work/wuresults_04.dat")));
  EXPECT_FALSE(std::filesystem::exists(Path("work/wudata_04.dat")));
}

INSTANTIATE_TEST_SUITE_P(Formats, ReferenceCoreTest,
                         ::testing::Values(UnitFormatRow{"1", 192}, UnitFormatRow{"2", 216}),
                         [](const ::testing::TestParamInfo<UnitFormatRow>& info) {
                           return std::string("Format") + info.param.format;
                         });

}  // namespace
