// A user ID issued while the disk is full: the client does not go on under
// an ID it has not stored (the next start would ask for another one), but
// retries the save with the back-off until it holds. The disk is a real
// tmpfs, filled to the last byte, given back at the first wait.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "client/load_settings.h"
#include "lib/v3.h"
#include "local/log.h"
#include "local/options.h"
#include "local/settings.h"
#include "net/backoff.h"
#include "server/server_harness.h"
#include "support/file_bytes.h"
#include "support/full_disk.h"
#include "support/log_stamps.h"
#include "support/temp_dir.h"

namespace {

tvxtest::FullDisk* g_disk = nullptr;
std::vector<uint32_t> g_sleeps;
uint32_t g_frees_after = 0;  // waits before the space comes back

void WaitThenMaybeFree(uint32_t ms) {
  g_sleeps.push_back(ms);
  if (g_sleeps.size() == g_frees_after && g_disk != nullptr) g_disk->Free();
}

std::string IdFileBytes(uint64_t id) { return std::string(reinterpret_cast<const char*>(&id), sizeof id); }

TEST(UserIdSave, AnIdThatCannotBeStoredIsSavedAgainUntilItHolds) {
  tvxtest::TempDir state;
  tvxtest::TempDir logs;
  tvxtest::ServerProcess server;
  ASSERT_TRUE(server.Start({"--state", state.path()}));
  tvxtest::FullDisk disk;
  if (!disk.Mount(64 * 1024)) GTEST_SKIP() << "no full file system to test on: " << disk.reason();
  char old_dir[4096];
  ASSERT_NE(getcwd(old_dir, sizeof old_dir), nullptr);
  ASSERT_EQ(chdir(disk.path().c_str()), 0);

  const std::string cfg = "[settings]\nusername=Ann\nteam=42\nmachineid=2\n\n[http]\nactive=no\n\n"
                          "[deployment]\nprimary=127.0.0.1:" + std::to_string(server.primary) + "\n\n";
  tvxtest::WriteBytes("client.cfg", cfg);
  ASSERT_TRUE(disk.Fill());

  g_options.Reset();
  g_options.verbosity = 4;
  g_settings = SettingsValues{};
  v3ConfigFree(&g_config);
  BackoffReset();
  g_log.console_echo = false;
  g_log.line_start = true;
  g_log.stream = std::fopen((logs / "test.log").c_str(), "w+");
  ASSERT_NE(g_log.stream, nullptr);
  g_disk = &disk;
  g_sleeps.clear();
  g_frees_after = 3;
  v3SleepSetHook(WaitThenMaybeFree);

  EXPECT_EQ(LoadSettings(), kSettingsLoaded);

  v3SleepSetHook(nullptr);
  g_disk = nullptr;
  std::fclose(g_log.stream);
  g_log.stream = nullptr;

  const std::vector<uint64_t> issued = tvxtest::IssuedUserIds(server);
  ASSERT_EQ(issued.size(), 1u);
  const uint64_t id = issued[0];
  EXPECT_EQ(g_settings.user_id, id);
  EXPECT_EQ(tvxtest::ReadBytes("machinedependent.dat"), IdFileBytes(id));
  EXPECT_EQ(g_sleeps.size(), 3u);
  char id_text[32];
  std::snprintf(id_text, sizeof id_text, "%llX", static_cast<unsigned long long>(id));
  EXPECT_EQ(tvxtest::WithoutStamps(tvxtest::ReadBytes(logs / "test.log")),
            "[T] - Ask before connecting: No\n[T] - User name: Ann (Team 42)\n"
            "[T] - User ID not found locally\n[T] + Requesting User ID from server\n"
            "[T] - Received User ID = " + std::string(id_text) + "\n" +
                "[T] - Warning: Could not save user ID\n"
                "[T] - Warning: Could not save user ID\n"
                "[T] - Warning: Could not save user ID\n"
                "[T] - Machine ID: 2\n[T] \n");
  EXPECT_EQ(tvxtest::ReadBytes("client.cfg"), cfg);

  v3ConfigFree(&g_config);
  ASSERT_EQ(chdir(old_dir), 0);
  EXPECT_TRUE(server.Stop());
}

}  // namespace
