// A stop signal that comes once start-up has run, before the work cycle
// starts (while main measures the machine): the client ends as it does
// later, with its guard removed, the shutdown line and status 0. Each case
// runs StartUp in a child process in a fresh directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "client/startup.h"
#include "local/guard.h"
#include "local/log.h"
#include "local/options.h"
#include "local/queue.h"
#include "local/settings.h"
#include "support/child_process.h"
#include "support/file_bytes.h"
#include "support/log_stamps.h"
#include "support/temp_dir.h"
#include "support/work_dir.h"

namespace {

const std::string kHashes(79, '#');
const std::string kBanner =
    "\n# Linux Console Edition #######################################################\n" + kHashes +
    "\n                       Tarvex Client Version 5.04beta\n\n                          http://www.tarvex.example/\n\n" +
    kHashes + "\n" + kHashes + "\n\n";

// The fixture prepares globals and files in the test process, and each client starts from a copy
// of those globals. What StartUp changes in memory stays in the child, while the files it writes
// are seen by both.
class StartUpSignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_options.Reset();
    g_settings = SettingsValues{};
    v3ConfigFree(&g_config);
    g_log.console_echo = false;
    g_log.line_start = true;
    g_guard.Reset();
    // The directory is given with its closing slash; with machineid=3 the guard file in it is
    // "f3".
    std::snprintf(g_guard.directory, sizeof g_guard.directory, "%s/", guards_.path().c_str());
    g_work_queue = WorkQueue{};
    tvxtest::WriteBytes("client.cfg", "[settings]\nusername=Ann\nteam=7\nasknet=no\nmachineid=3\n\n[http]\nactive=no\n\n");
    // The ID is stored as the eight raw bytes of the integer and shows up in the log in hex, as
    // "User ID: ABC".
    const uint64_t id = 0xABC;
    tvxtest::WriteBytes("machinedependent.dat", std::string(reinterpret_cast<const char*>(&id), sizeof id));
    // Only the program name is passed, so the expected log has an empty line where the arguments
    // would stand.
    g_options.argc = 1;
    g_options.argv = words_;
  }

  tvxtest::WorkDir dir_;
  tvxtest::TempDir guards_;
  // argv takes pointers to writable characters, hence arrays instead of string literals; words_
  // ends with the null pointer an argv has.
  char program_[16] = "/opt/tvx/tvx5";
  char* words_[2] = {program_, nullptr};
};

TEST_F(StartUpSignalTest, StopSignalAfterStartUpEndsWithTheShutdownLine) {
  struct Row {
    int signal;
    std::string message;  // at verbosity 6
  };
  const Row rows[] = {
      {SIGINT, "[T] ***** Got an Activate signal (2)\n"},
      {SIGTERM, "[T] ***** Got a SIGTERM signal (15)\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.signal);
    // Files outlive the child of the row before. Without these removals the second run would find
    // a work directory and a queue, and the log lines about creating them would be missing.
    std::filesystem::remove("TVXlog.txt");
    std::filesystem::remove_all("work");
    std::filesystem::remove("queue.dat");
    g_options.verbosity = 6;

    // The exit codes tell the failures apart: 90 means that StartUp failed, 92 that the process
    // was still running after the signal should have ended it.
    tvxtest::ChildProcess client([](tvxtest::ChildProcess& self) {
      ClientState state;
      if (StartUp(&state) != 0) return 90;
      self.Send('r');
      self.Receive();  // the signal ends the process meanwhile
      return 92;
    });
    // The signal may be sent only after this byte: it shows that StartUp has returned, so the
    // signal cannot hit a half-finished start.
    ASSERT_EQ(client.Receive(), 'r');
    // The guard is checked while the client is still alive, as a later check could not tell a
    // removed guard from one never made. It holds the child's process ID and the launch directory,
    // a line each.
    const std::string guard = guards_ / "f3";
    EXPECT_EQ(tvxtest::ReadBytes(guard), std::to_string(client.pid()) + "\n" + dir_.path() + "\n");
    kill(client.pid(), row.signal);
    const int status = client.Wait();
    // WTERMSIG has a meaning only for a process ended by a signal, so the message asks WIFSIGNALED
    // first and otherwise prints 0.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The whole log is compared, so the signal's message and the shutdown line must come last,
    // with nothing after them.
    EXPECT_EQ(tvxtest::WithoutStamps(tvxtest::ReadBytes("TVXlog.txt")),
              "\n\n--- Opening Log file [D] \n\n" + kBanner + "Launch directory: " + dir_.path() +
                  "\nExecutable: /opt/tvx/tvx5\n\n\n"
                  "[T] + Built with the development core key: for testing only\n"
                  "[T] - Core key id: af983f555a562f09\n"
                  "[T] - Ask before connecting: No\n[T] - User name: Ann (Team 7)\n[T] - User ID: ABC\n"
                  "[T] - Machine ID: 3\n[T] \n"
                  "[T] Work directory not found. Creating...\n"
                  "[T] Could not open work queue, generating new queue...\n" +
                  row.message + "\nTarvex Client Shutdown.\n");
    EXPECT_FALSE(std::filesystem::exists(guard));
  }
}

}  // namespace
