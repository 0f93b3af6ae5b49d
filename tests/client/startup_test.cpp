// The start-up sequence in-process: the banner at the head of every run's
// log (its whole text, and the width of the edition line for every
// edition), and StartUp's whole log, guard, work directory and work queue
// for a fresh directory and for one that has run before.
#include "client/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "local/guard.h"
#include "local/log.h"
#include "local/options.h"
#include "local/queue.h"
#include "local/settings.h"
#include "support/file_bytes.h"
#include "support/log_stamps.h"
#include "support/temp_dir.h"
#include "support/work_dir.h"

namespace {

// The banner's full lines are 79 characters wide; the edition test below measures against the same
// string.
const std::string kHashes(79, '#');
const std::string kBanner =
    "\n# Linux Console Edition #######################################################\n" + kHashes +
    "\n                       Tarvex Client Version 5.04beta\n\n                          http://www.tarvex.example/\n\n" +
    kHashes + "\n" + kHashes + "\n\n";

// PrintBanner writes to g_log.stream, so the fixture points that stream at a file of its own in a
// fresh directory, without any of the other start-up steps.
class BannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_options.Reset();
    g_log.console_echo = false;
    g_log.stream = std::fopen("banner.log", "w+");
    ASSERT_NE(g_log.stream, nullptr);
  }
  void TearDown() override {
    // After Banner() the stream is already closed and null; this closes it only when a test ended
    // before that call.
    if (g_log.stream != nullptr) std::fclose(g_log.stream);
    g_log.stream = nullptr;
  }

  // Closing the stream flushes the text to disk before it is read back. It also means that a
  // further call needs a newly opened stream.
  std::string Banner() {
    PrintBanner();
    std::fclose(g_log.stream);
    g_log.stream = nullptr;
    return tvxtest::ReadBytes("banner.log");
  }

  tvxtest::WorkDir dir_;
};

TEST_F(BannerTest, LinuxConsoleEdition) { EXPECT_EQ(Banner(), kBanner); }

TEST_F(BannerTest, EditionLineKeepsItsWidth) {
  // The loop runs one step beyond the valid editions at both ends: 0 and kEditionCount + 1 have no
  // name and must give a plain line of hashes.
  for (uint32_t edition = 0; edition <= kEditionCount + 1; ++edition) {
    SCOPED_TRACE(edition);
    g_options.edition = edition;
    g_log.stream = std::fopen("banner.log", "w+");
    const std::string banner = Banner();
    // The banner starts with a newline, so the edition line begins at index 1. With the next
    // newline at index 80, the length is 80 - 1 = 79.
    const std::string first = banner.substr(1, banner.find('\n', 1) - 1);
    std::string expected = kHashes;
    if (edition >= 1 && edition <= kEditionCount) {
      const std::string name = kEditionNames[edition - 1];
      // A name is at least a blank, one character and a blank; the check also keeps front() and
      // back() from being called on an empty string.
      ASSERT_GE(name.size(), 3u);
      EXPECT_EQ(name.front(), ' ');
      EXPECT_EQ(name.back(), ' ');
      // The name replaces as many hashes as it has characters, which keeps the width. " Linux
      // Console Edition " has 23, so the line is one hash, the name and 55 more hashes.
      expected.replace(1, name.size(), name);
    }
    EXPECT_EQ(first, expected);
    EXPECT_EQ(first.size(), 79u);
  }
}

// StartUp runs in the test process itself here, so the log stream and the configuration it leaves
// behind are still there after the call, and TearDown has to release them.
class StartUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_options.Reset();
    g_settings = SettingsValues{};
    // The globals are shared by all tests in the program; a configuration loaded by an earlier
    // test is dropped before this one writes its client.cfg.
    v3ConfigFree(&g_config);
    g_log.console_echo = false;
    g_log.line_start = true;
    g_guard.Reset();
    std::snprintf(g_guard.directory, sizeof g_guard.directory, "%s/", guards_.path().c_str());
    g_work_queue = WorkQueue{};
    tvxtest::WriteBytes("client.cfg",
                        "[settings]\nusername=Ann\nteam=7\nasknet=no\nmachineid=3\n\n[http]\nactive=no\n\n");
    const uint64_t id = 0xABC;
    tvxtest::WriteBytes("machinedependent.dat", std::string(reinterpret_cast<const char*>(&id), sizeof id));
    // Counts the four words in words_ without the closing null pointer. A test that wants a start
    // without options lowers it to 1.
    g_options.argc = 4;
    g_options.argv = words_;
  }
  void TearDown() override {
    if (g_log.stream != nullptr) std::fclose(g_log.stream);
    g_log.stream = nullptr;
    v3ConfigFree(&g_config);
  }

  std::string Log() {
    // The log is still open after StartUp, so buffered text has to be flushed before the file is
    // read by name.
    std::fflush(g_log.stream);
    return tvxtest::WithoutStamps(tvxtest::ReadBytes("TVXlog.txt"));
  }

  tvxtest::WorkDir dir_;
  tvxtest::TempDir guards_;
  char program_[16] = "/opt/tvx/tvx5";
  char forceasm_[16] = "-forceasm";
  char verbosity_[16] = "-verbosity";
  char three_[4] = "3";
  char* words_[5] = {program_, forceasm_, verbosity_, three_, nullptr};
};

// These lines follow from the client.cfg and machinedependent.dat written in SetUp, and both tests
// expect them unchanged.
const char kSettingsLines[] =
    "[T] - Ask before connecting: No\n[T] - User name: Ann (Team 7)\n[T] - User ID: ABC\n[T] - Machine ID: 3\n[T] \n";

TEST_F(StartUpTest, FreshDirectoryGetsWorkDirectoryQueueAndGuard) {
  // The flag is set directly as well as named in words_: the expected log has both the argument
  // list and the long -forceasm warning.
  g_options.force_asm = 1;
  // Too short to hold even a version word: no queue at all.
  tvxtest::WriteBytes("queue.dat", "abc");
  ClientState state;
  EXPECT_EQ(StartUp(&state), 0);
  EXPECT_EQ(state.RunMode, ClientMode::kWork);

  EXPECT_EQ(Log(), "\n\n--- Opening Log file [D] \n\n" + kBanner + "Launch directory: " + dir_.path() +
                       "\nExecutable: /opt/tvx/tvx5\nArguments: -forceasm -verbosity 3 \n\n"
                       "[T] + Built with the development core key: for testing only\n"
                       "Warning:\n"
                       " By using the -forceasm flag, you are overriding\n"
                       " safeguards in the program. If you did not intend to\n"
                       " do this, please restart the program without -forceasm.\n"
                       " If work units are not completing fully (and particularly\n"
                       " if your machine is overclocked), then please discontinue\n"
                       " use of the flag.\n\n" +
                       kSettingsLines +
                       "[T] Work directory not found. Creating...\n"
                       "[T] Could not open work queue, generating new queue...\n");
  EXPECT_TRUE(std::filesystem::is_directory("work"));
  // The three bytes of "abc" must have been replaced by a complete new queue: 7168 bytes, all zero
  // except the version, 501, in the first four.
  std::string fresh(7168, '\0');
  const uint32_t version = 501;
  std::memcpy(fresh.data(), &version, sizeof version);
  EXPECT_EQ(tvxtest::ReadBytes("queue.dat"), fresh);
  // StartUp ran in this process, so the guard names the test's own process ID.
  EXPECT_EQ(tvxtest::ReadBytes(guards_ / "f3"), std::to_string(getpid()) + "\n" + dir_.path() + "\n");
  EXPECT_TRUE(tvxtest::ReadBytes("MyTarvex.html").find("User name: Ann<br>\n") != std::string::npos);
}

// Everything StartUp would otherwise create is put there first. The log must then lack the lines
// about creating a work directory and a queue, and the files must keep their contents.
TEST_F(StartUpTest, DirectoryThatRanBeforeKeepsItsQueueAndPage) {
  std::filesystem::create_directory("work");
  tvxtest::WriteBytes("MyTarvex.html", "the volunteer's own page");
  WorkQueue queue{};
  queue.version = 501;
  // Slot 4 and the index 4 are not what an empty queue has, so finding them in g_work_queue at the
  // end shows that the file was really loaded.
  queue.current_index = 4;
  queue.slots[4].status = kSlotReady;
  ASSERT_EQ(QueueSave(&queue), 0);
  // Taken from the file QueueSave wrote, so the later comparison shows whether StartUp changed a
  // single byte of it.
  const std::string saved = tvxtest::ReadBytes("queue.dat");
  g_options.argc = 1;

  ClientState state;
  EXPECT_EQ(StartUp(&state), 0);
  EXPECT_EQ(Log(), "\n\n--- Opening Log file [D] \n\n" + kBanner + "Launch directory: " + dir_.path() +
                       "\nExecutable: /opt/tvx/tvx5\n\n\n"
                       "[T] + Built with the development core key: for testing only\n" + kSettingsLines + "[T] Loaded queue successfully.\n");
  EXPECT_EQ(tvxtest::ReadBytes("queue.dat"), saved);
  EXPECT_EQ(g_work_queue.current_index, 4u);
  EXPECT_EQ(g_work_queue.slots[4].status, kSlotReady);
  // The page has text that no start-up would write, so a page generated again would be noticed.
  EXPECT_EQ(tvxtest::ReadBytes("MyTarvex.html"), "the volunteer's own page");
}

}  // namespace
