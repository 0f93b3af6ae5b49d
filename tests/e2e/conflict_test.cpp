// Two clients with the same machine ID in one directory tree: the second
// finds the first one's guard, says so and ends with status 1; the first
// goes on until it is stopped.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "e2e/e2e_harness.h"

namespace {

using tvxtest::LaunchLines;
using tvxtest::OffScreen;
using tvxtest::OpeningAndBanner;
using tvxtest::Pty;
using tvxtest::WithoutStamps;
using tvxtest::TempDir;

constexpr uint32_t kMachineId = 6;

// A client that asks before it connects and so waits at the question for
// as long as the test wants: no server is needed.
const char kAskingSettings[] =
    "[settings]\nusername=Ann\nteam=7\nasknet=yes\nmachineid=6\nbigpackets=no\n\n"
    "[http]\nactive=no\nhost=localhost\nport=8080\nusepasswd=no\n\n";

void Prepare(const std::string& dir) {
  std::filesystem::create_directory(dir);
  tvxtest::WriteBytes(dir + "/client.cfg", kAskingSettings);
  const uint64_t id = 0x4242;
  tvxtest::WriteBytes(dir + "/machinedependent.dat", std::string(reinterpret_cast<const char*>(&id), sizeof id));
}

TEST(ConflictTest, SecondClientWithTheSameMachineIdEndsWithStatusOne) {
  TempDir tree;
  const std::string first_dir = tree / "first";
  const std::string second_dir = tree / "second";
  Prepare(first_dir);
  Prepare(second_dir);
  const std::string guard = tvxtest::GuardFile(kMachineId);

  Pty first;
  ASSERT_TRUE(first.StartProgram({tvxtest::kClient}, first_dir));
  ASSERT_TRUE(first.WaitFor("> Press \"c\" to connect to the server\r\n")) << first.output();
  const std::string first_guard = std::to_string(first.pid()) + "\n" + first_dir + "\n";
  EXPECT_EQ(tvxtest::ReadBytes(guard), first_guard);

  // Configuring another directory with the same machine ID takes no guard,
  // and so leaves the running client's guard alone. Its console input is
  // closed: every question keeps its default.
  const std::string third_dir = tree / "third";
  Prepare(third_dir);
  Pty configure;
  const std::vector<std::string> command = tvxtest::InPrivateTmp({tvxtest::kClient, "-configonly"});
  ASSERT_TRUE(configure.StartFunction([&third_dir, &command] {
    const int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, 0) < 0 || chdir(third_dir.c_str()) != 0) return 126;
    tvxtest::ExecInPrivateTmp(command);
    return 127;
  }));
  EXPECT_EQ(configure.Wait(), 128 + 15);
  ASSERT_TRUE(configure.ReadToEnd());
  EXPECT_TRUE(tvxtest::InOrder(configure.output(), {"-configonly flag given, so exiting.\r\n"}));
  EXPECT_EQ(tvxtest::ReadBytes(guard), first_guard);

  Pty second;
  ASSERT_TRUE(second.StartProgram({tvxtest::kClient}, second_dir));
  EXPECT_EQ(second.Wait(), 1);
  ASSERT_TRUE(second.ReadToEnd());
  EXPECT_EQ(WithoutStamps(OffScreen(second.output())),
            tvxtest::kNotice + OpeningAndBanner() + LaunchLines(second_dir, {}) +
                "[T] - Ask before connecting: Yes\n"
                "[T] - User name: Ann (Team 7)\n"
                "[T] - User ID: 4242\n"
                "[T] - Machine ID: 6\n"
                "[T] \n"
                "\nA potential conflict was detected:\n"
                "\nProcess " +
                std::to_string(first.pid()) +
                " is currently running and may also be a client with Mach. ID 6.\n"
                "Program will now exit. Upon restart, this check will not be done -- \n"
                "you may wish to check that no client is currently running in\n" +
                first_dir + " before restarting.\n\n");
  // The second client removed the guard on its way out, as its message says.
  EXPECT_FALSE(std::filesystem::exists(guard));

  // The first one still waits at its question until it is stopped.
  EXPECT_EQ(first.Wait(std::chrono::milliseconds(0)), Pty::kStillRunning);
  ASSERT_EQ(kill(first.pid(), SIGINT), 0);
  EXPECT_EQ(first.Wait(), 0);
  ASSERT_TRUE(first.ReadToEnd());
  const std::string screen = OffScreen(first.output());
  const std::string tail = "> Press \"c\" to connect to the server\n\nTarvex Client Shutdown.\n";
  ASSERT_GE(screen.size(), tail.size());
  EXPECT_EQ(WithoutStamps(screen.substr(screen.size() - tail.size())), tail);
}

}  // namespace
