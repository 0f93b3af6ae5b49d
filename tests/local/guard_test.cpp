// The machine-ID guard against real processes: a live owner recorded in the
// file ends the client (in a child process), anything else lets it take the
// file; other machine IDs touch nothing; a link planted at the guard path is
// never followed.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "lib/v3.h"
#include "local/guard.h"
#include "local/log.h"
#include "local/settings.h"
#include "support/child_process.h"
#include "support/file_bytes.h"
#include "support/work_dir.h"

namespace {

using tvxtest::ChildProcess;
using tvxtest::ReadBytes;
using tvxtest::WriteBytes;

class Guard : public ::testing::Test {
 protected:
  void SetUp() override {
    g_settings = SettingsValues{};
    g_settings.machine_id = 3;
    g_guard.Reset();
    guard_dir_ = dir_ / "shared/tvx/";
    std::snprintf(g_guard.directory, sizeof g_guard.directory, "%s", guard_dir_.c_str());
    guard_file_ = guard_dir_ + "f3";
    g_log.console_echo = false;
    g_log.stream = std::fopen((dir_ / "log.txt").c_str(), "a");
    ASSERT_NE(g_log.stream, nullptr);
  }
  void TearDown() override {
    std::fclose(g_log.stream);
    g_log.stream = nullptr;
    g_guard.Reset();
  }
  std::string OwnRecord() const { return std::to_string(getpid()) + "\n" + dir_.path() + "\n"; }
  std::string Log() const { return ReadBytes(dir_ / "log.txt"); }
  void PutGuardFile(const std::string& text) const {
    std::filesystem::create_directories(guard_dir_);
    WriteBytes(guard_file_, text);
  }

  tvxtest::WorkDir dir_;
  std::string guard_dir_;
  std::string guard_file_;
};

// A process that lives until the test ends: the recorded owner.
struct LiveProcess {
  ChildProcess child{[](ChildProcess& self) {
    self.Receive();
    return 0;
  }};
  ~LiveProcess() {
    child.Send('x');
    child.Wait();
  }
};

TEST_F(Guard, LiveRecordedProcessEndsTheClientAndFreesTheFile) {
  LiveProcess owner;
  const std::string pid = std::to_string(owner.child.pid());
  struct Row {
    std::string file;
    std::string directory_shown;
  };
  const Row rows[] = {
      {pid + "\n/home/other/client\n", "/home/other/client"},
      {pid + "\n", ""},                                     // no second line
      {pid, ""},                                            // not even a line end
      {"  " + pid + "\n/a\nmore\n", "/a"},
      {pid + "\n" + std::string(300, 'd') + "\n", std::string(256, 'd')},  // read within its bound
  };
  for (const Row& row : rows) {
    PutGuardFile(row.file);
    ChildProcess client([](ChildProcess&) {
      GuardMachineId(kGuardTake);
      return 0;  // not reached on a conflict
    });
    const int status = client.Wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(Log(),
              "\nA potential conflict was detected:\n"
              "\nProcess " + pid + " is currently running and may also be a client with Mach. ID 3.\n"
              "Program will now exit. Upon restart, this check will not be done -- \n"
              "you may wish to check that no client is currently running in\n" +
                  row.directory_shown + " before restarting.\n\n");
    EXPECT_FALSE(std::filesystem::exists(guard_file_));
    WriteBytes(dir_ / "log.txt", "");
  }
}

TEST_F(Guard, NoLiveOtherOwnerMeansTheFileIsTakenOver) {
  uint64_t gone = 0;
  {
    ChildProcess finished([](ChildProcess&) { return 0; });
    finished.Wait();
    gone = static_cast<uint64_t>(finished.pid());
  }
  const std::string rows[] = {
      std::to_string(getpid()) + "\n/elsewhere\n",  // our own id
      "0\n/elsewhere\n",
      std::to_string(gone) + "\n/elsewhere\n",  // no longer exists
      "not a number\n",
      "99999999999999999999\n",  // beyond any process id
      "",
  };
  for (const std::string& file : rows) {
    PutGuardFile(file);
    GuardMachineId(kGuardTake);
    EXPECT_EQ(ReadBytes(guard_file_), OwnRecord()) << file;
  }
  EXPECT_EQ(Log(), "");
}

TEST_F(Guard, MissingDirectoryIsCreatedAndReleaseRemovesTheFile) {
  ASSERT_FALSE(std::filesystem::exists(guard_dir_));
  GuardMachineId(kGuardTake);
  EXPECT_EQ(ReadBytes(guard_file_), OwnRecord());
  GuardMachineId(kGuardRelease);
  EXPECT_FALSE(std::filesystem::exists(guard_file_));
  GuardMachineId(kGuardRelease);  // nothing left to remove
  EXPECT_TRUE(std::filesystem::is_directory(guard_dir_));
}

// A client that ends before it took the guard (a configuration run) must
// not remove the guard of the client that really holds it.
TEST_F(Guard, ReleaseLeavesAFileThatAnotherProcessWrote) {
  LiveProcess owner;
  std::filesystem::create_directories(guard_dir_);
  for (const std::string& text : {std::to_string(owner.child.pid()) + "\n/other\n", std::string("0\n"),
                                  std::string("garbage")}) {
    WriteBytes(guard_file_, text);
    GuardMachineId(kGuardRelease);
    EXPECT_EQ(ReadBytes(guard_file_), text);
  }
  EXPECT_EQ(Log(), "");
}

TEST_F(Guard, MachineIdOutsideOneToEightTouchesNothing) {
  LiveProcess owner;
  for (const uint32_t id : {0u, 9u}) {
    g_guard.Reset();
    std::snprintf(g_guard.directory, sizeof g_guard.directory, "%s", guard_dir_.c_str());
    g_settings.machine_id = id;
    GuardMachineId(kGuardTake);
    GuardMachineId(kGuardRelease);
    EXPECT_FALSE(std::filesystem::exists(guard_dir_)) << id;
  }
  // With files in place (one naming a live process) nothing is read or
  // removed either.
  std::filesystem::create_directories(guard_dir_);
  const std::string live = std::to_string(owner.child.pid()) + "\n/x\n";
  WriteBytes(guard_dir_ + "f0", live);
  WriteBytes(guard_dir_ + "f9", live);
  for (const uint32_t id : {0u, 9u}) {
    g_settings.machine_id = id;
    GuardMachineId(kGuardTake);
    GuardMachineId(kGuardRelease);
  }
  EXPECT_EQ(ReadBytes(guard_dir_ + "f0"), live);
  EXPECT_EQ(ReadBytes(guard_dir_ + "f9"), live);
  EXPECT_EQ(Log(), "");
}

// Somebody planted f3 as a link to a file of theirs that names a live
// process: the link is not read as the record, and neither the take nor the
// release overwrites or wipes what it points at.
TEST_F(Guard, LinkAtTheGuardPathIsNotFollowed) {
  LiveProcess owner;
  const std::string victim = dir_ / "victim";
  const std::string victim_text = std::to_string(owner.child.pid()) + "\n/precious\n";
  WriteBytes(victim, victim_text);
  std::filesystem::create_directories(guard_dir_);
  std::filesystem::create_symlink(victim, guard_file_);

  GuardMachineId(kGuardTake);  // a conflict would end this process
  GuardMachineId(kGuardRelease);
  EXPECT_EQ(ReadBytes(victim), victim_text);
  EXPECT_TRUE(std::filesystem::is_symlink(guard_file_));
  EXPECT_EQ(Log(), "");
}

}  // namespace
