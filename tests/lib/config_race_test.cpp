// One config shared by threads, as the work cycle and the upload thread
// share the settings: changes, lookups and saves interleave under the
// config's own lock. Built into the ThreadSanitizer run too.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/v3.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace {

TEST(ConfigRace, ChangesLookupsAndSavesFromSeveralThreadsStayConsistent) {
  tvxtest::TempDir dir;
  const std::string path = dir / "client.cfg";
  tvxtest::WriteBytes(path, "[settings]\nusername=Anonymous\nteam=0\n");
  v3Config config{};
  ASSERT_EQ(v3ConfigLoad(&config, path.c_str()), 0);

  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  // Each counter thread owns its key; its values grow, so entries move to
  // storage of their own while others read and save.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&config, t] {
      const std::string key = "local" + std::to_string(t);
      for (int i = 0; i <= kRounds; ++i) {
        v3ConfigSet(&config, "settings", key.c_str(), std::to_string(i * 1000).c_str());
      }
    });
  }
  std::vector<int> wrong(2, 0);
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      const char* name = v3ConfigGet(&config, "settings", "username");
      if (name == nullptr || std::string(name) != "Anonymous") ++wrong[0];
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      if (v3ConfigSave(&config, path.c_str()) != 0) ++wrong[1];
    }
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(2, 0));

  EXPECT_STREQ(v3ConfigGet(&config, "settings", "local0"), "300000");
  EXPECT_STREQ(v3ConfigGet(&config, "settings", "local1"), "300000");
  // The two counters were added in whichever order their threads came first.
  ASSERT_EQ(v3ConfigSave(&config, path.c_str()), 0);
  const std::string saved = tvxtest::ReadBytes(path);
  EXPECT_TRUE(saved ==
                  "[settings]\nusername=Anonymous\nteam=0\nlocal0=300000\nlocal1=300000\n\n" ||
              saved ==
                  "[settings]\nusername=Anonymous\nteam=0\nlocal1=300000\nlocal0=300000\n\n")
      << saved;
  v3ConfigFree(&config);
}

}  // namespace
