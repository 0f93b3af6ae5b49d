// What the volunteer wrote into client.cfg outlives the loader's repairs:
// a comment line inside [settings] is passed over (the [deployment] section
// after it is still read), and a line the loader cannot read is reported
// once with its number and kept, with every line after it, through the
// saves that repair the machine ID and the proxy switch. Each row checks
// the whole log and the whole client.cfg afterwards.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "client/load_settings.h"
#include "lib/v3.h"
#include "local/log.h"
#include "local/options.h"
#include "local/settings.h"
#include "support/file_bytes.h"
#include "support/log_stamps.h"
#include "support/work_dir.h"

namespace {

using tvxtest::ReadBytes;
using tvxtest::WriteBytes;

struct Row {
  const char* name;
  std::string cfg;
  std::string log;
  std::string after;
  uint16_t primary_port;
};

TEST(SettingsKeptTest, RepairsKeepCommentsAndUnreadLines) {
  const std::string id_log = "[T] - User ID: ABC\n[T] - Machine ID: 1\n[T] \n";
  const std::string head = "[T] - Ask before connecting: No\n[T] - User name: Ann (Team 42)\n";
  const Row rows[] = {
      {"comment line inside [settings]",
       "[settings]\nusername=Ann\n# my note\nteam=42\nmachineid=9\n\n[http]\nactive=no\n\n"
       "[deployment]\nprimary=127.0.0.1:4321\n\n",
       head + id_log,
       "[settings]\nusername=Ann\n# my note\nteam=42\nmachineid=1\n\n[http]\nactive=no\n\n"
       "[deployment]\nprimary=127.0.0.1:4321\n\n",
       4321},
      {"a line that is no setting",
       "[settings]\nusername=Ann\nteam=42\nmachineid=9\nmy note\n\n[http]\nactive=no\n\n"
       "[deployment]\nprimary=127.0.0.1:4321\n\n",
       "[T] - Warning: client.cfg is not read from line 5 on; those lines are kept as they are\n" + head + id_log,
       "[http]\nactive=no\n\n"
       "[settings]\nusername=Ann\nteam=42\nmachineid=1\nmy note\n\n[http]\nactive=no\n\n"
       "[deployment]\nprimary=127.0.0.1:4321\n\n",
       8080},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tvxtest::WorkDir dir;
    g_options.Reset();
    g_settings = SettingsValues{};
    v3ConfigFree(&g_config);
    g_log.console_echo = false;
    g_log.line_start = true;
    g_log.stream = std::fopen("test.log", "w+");
    ASSERT_NE(g_log.stream, nullptr);
    WriteBytes("client.cfg", row.cfg);
    const uint64_t id = 0xABC;
    WriteBytes("machinedependent.dat", std::string(reinterpret_cast<const char*>(&id), sizeof id));

    EXPECT_EQ(LoadSettings(), kSettingsLoaded);

    std::fclose(g_log.stream);
    g_log.stream = nullptr;
    EXPECT_EQ(tvxtest::WithoutStamps(ReadBytes("test.log")), row.log);
    EXPECT_EQ(ReadBytes("client.cfg"), row.after);
    EXPECT_EQ(g_settings.machine_id, 1u);
    EXPECT_EQ(g_settings.primary_port, row.primary_port);
    v3ConfigFree(&g_config);
  }
}

}  // namespace
