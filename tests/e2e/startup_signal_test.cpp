// Ctrl-C or a service stop while the real tvx5 is still starting: during
// the benchmark that every start runs, and during a user-ID request that
// waits for a server that never answers. The client ends as it does later:
// the shutdown line is the last thing it shows, the exit status is 0 and no
// guard file is left behind.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "e2e/e2e_harness.h"
#include "support/private_tmp.h"
#include "support/refusing_port.h"

namespace {

using tvxtest::OffScreen;
using tvxtest::Pty;
using tvxtest::Volunteer;
using tvxtest::WithoutStamps;

// No other whole-program test uses machine ID 8.
// The client sees its private guard directory as /tmp/tvx.
std::string Guard() { return tvxtest::GuardFile(8); }
const std::string kShutdown = "\nTarvex Client Shutdown.\n";

std::string Settings(const tvxtest::RefusingPort& refusing) {
  const std::string port = std::to_string(refusing.port());
  return "[settings]\nusername=Ann\nteam=7\nasknet=no\nmachineid=8\n\n[http]\nactive=no\n\n"
         "[deployment]\nprimary=127.0.0.1:" + port + "\nsecondary=127.0.0.1:" + port + "\n\n";
}

TEST(StartUpSignalTest, StopSignalDuringTheBenchmarkEndsWithTheShutdownLine) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    tvxtest::RefusingPort refusing;
    Volunteer home;
    home.Write("client.cfg", Settings(refusing));
    const uint64_t id = 0xABC;
    home.Write("machinedependent.dat", std::string(reinterpret_cast<const char*>(&id), sizeof id));

    Pty pty;
    ASSERT_TRUE(home.Start(&pty, {}));
    ASSERT_TRUE(pty.WaitFor("+ Benchmarking ...\r\n")) << pty.output();
    EXPECT_EQ(tvxtest::ReadBytes(Guard()), std::to_string(pty.pid()) + "\n" + home.path() + "\n");
    ASSERT_EQ(kill(pty.pid(), signal), 0);
    EXPECT_EQ(pty.Wait(), 0);
    ASSERT_TRUE(pty.ReadToEnd());
    EXPECT_EQ(WithoutStamps(OffScreen(pty.output())),
              tvxtest::kNotice + tvxtest::OpeningAndBanner() + tvxtest::LaunchLines(home.path(), {}) +
                  "[T] - Ask before connecting: No\n"
                  "[T] - User name: Ann (Team 7)\n"
                  "[T] - User ID: ABC\n"
                  "[T] - Machine ID: 8\n"
                  "[T] \n"
                  "[T] Work directory not found. Creating...\n"
                  "[T] Could not open work queue, generating new queue...\n"
                  "[T] + Benchmarking ...\n" +
                  kShutdown);
    EXPECT_FALSE(std::filesystem::exists(Guard()));
  }
}

// Before the guard is taken: the user ID is asked for again and again from
// an assignment server that refuses every connection.
TEST(StartUpSignalTest, StopSignalWhileWaitingForAUserIdEndsWithTheShutdownLine) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    tvxtest::RefusingPort refusing;
    Volunteer home;
    home.Write("client.cfg", Settings(refusing));

    Pty pty;
    ASSERT_TRUE(home.Start(&pty, {}));
    const std::string retrying = "+ Could not get ID from server. Retrying...\r\n";
    ASSERT_TRUE(pty.WaitFor(retrying)) << pty.output();
    ASSERT_EQ(kill(pty.pid(), signal), 0);
    EXPECT_EQ(pty.Wait(), 0);
    ASSERT_TRUE(pty.ReadToEnd());
    const std::string screen = OffScreen(pty.output());
    const size_t at = screen.find(OffScreen(retrying));
    ASSERT_NE(at, std::string::npos) << screen;
    EXPECT_EQ(screen.substr(at), OffScreen(retrying) + kShutdown);
    EXPECT_FALSE(std::filesystem::exists(Guard()));
    EXPECT_FALSE(home.Has("machinedependent.dat"));
  }
}

}  // namespace
