// Names planted in the client's directory by somebody else: a symbolic link
// or a hard link to a file of the volunteer's, or a file of another user.
// Neither opening the log (with or without rotation) nor writing the unit
// file or a work file writes through them; the log ends up in a file of the
// client's own.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "local/log.h"
#include "local/options.h"
#include "support/file_bytes.h"
#include "support/planted_name.h"
#include "support/temp_dir.h"
#include "support/work_dir.h"

namespace {

using tvxtest::ReadBytes;
using tvxtest::WriteBytes;

using tvxtest::CanPlant;
using tvxtest::kPlants;
using tvxtest::kVictimText;
using tvxtest::OwnPlainFile;
using tvxtest::Plant;
using tvxtest::PlantedName;
using tvxtest::PlantName;

class LogLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    g_options.Reset();
    g_log.stream = nullptr;
    g_log.console_echo = false;
    g_log.line_start = true;
  }
  void TearDown() override {
    if (g_log.stream != nullptr) std::fclose(g_log.stream);
    g_log.stream = nullptr;
  }
};

TEST_F(LogLinks, TheLogIsNeverWrittenThroughAPlantedName) {
  struct Row {
    const char* planted;
    bool log_present;  // a small TVXlog.txt of our own is there already
  };
  // TVXlog.txt itself (appended to, as it is small); TVXlog-Prev.txt, which
  // a rotation first deletes (with no log, the rotation always runs); the
  // fallback TVXlog2.txt is reached only when TVXlog.txt cannot be made.
  const Row rows[] = {{"TVXlog.txt", false}, {"TVXlog-Prev.txt", false}, {"TVXlog-Prev.txt", true}};
  for (const Row& row : rows) {
    for (const Plant plant : kPlants) {
      if (!CanPlant(plant)) continue;
      SCOPED_TRACE(std::string(row.planted) + " as " + PlantName(plant));
      tvxtest::WorkDir dir;
      tvxtest::TempDir elsewhere;
      if (row.log_present) WriteBytes("TVXlog.txt", "earlier run\n");
      const PlantedName planted(plant, row.planted, elsewhere / "victim");
      ASSERT_TRUE(planted.ok());

      std::FILE* stream = nullptr;
      EXPECT_EQ(OpenLogFile(&stream), 0);
      ASSERT_NE(stream, nullptr);
      LogPrintf("+ a line from this run\n");

      EXPECT_EQ(planted.Data(), kVictimText);
      EXPECT_TRUE(OwnPlainFile("TVXlog.txt"));
      const std::string log = ReadBytes("TVXlog.txt");
      EXPECT_NE(log.find("--- Opening Log file"), std::string::npos) << log;
      EXPECT_NE(log.find("+ a line from this run\n"), std::string::npos) << log;
      EXPECT_FALSE(std::filesystem::exists("TVXlog2.txt"));
      std::fclose(g_log.stream);
      g_log.stream = nullptr;
    }
  }
}

TEST_F(LogLinks, WholeFileWritesRefuseAPlantedName) {
  for (const char* name : {"unitinfo.txt", "work/wudata_01.dat"}) {
    for (const Plant plant : kPlants) {
      if (!CanPlant(plant)) continue;
      SCOPED_TRACE(std::string(name) + " as " + PlantName(plant));
      tvxtest::WorkDir dir;
      tvxtest::TempDir elsewhere;
      std::filesystem::create_directory("work");
      const PlantedName planted(plant, name, elsewhere / "victim");
      ASSERT_TRUE(planted.ok());
      EXPECT_EQ(WriteWholeFile("server text\n", 12, name), -1);
      EXPECT_EQ(planted.Data(), kVictimText);
    }
  }
  // A name of our own is written as before.
  tvxtest::WorkDir dir;
  WriteBytes("unitinfo.txt", "an older and longer unit description\n");
  EXPECT_EQ(WriteWholeFile("new\n", 4, "unitinfo.txt"), 0);
  EXPECT_EQ(ReadBytes("unitinfo.txt"), "new\n");
}

}  // namespace
