// Names planted in the client's directory by somebody else: a symbolic link
// or a hard link to a file of the volunteer's, or a file of another user.
// Neither opening the log (with or without rotation) nor writing the unit
// file or a work file writes through them; the log ends up in a file of the
// client's own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "local/log.h"
#include "local/options.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"
#include "support/work_dir.h"

namespace {

using tvxtest::ReadBytes;
using tvxtest::WriteBytes;

constexpr uid_t kOtherUser = 65534;
const std::string kVictimText = "the volunteer's own text\n";

enum class Plant { kSymbolicLink, kHardLink, kOtherUsersFile };

const char* PlantName(Plant plant) {
  switch (plant) {
    case Plant::kSymbolicLink: return "symbolic link";
    case Plant::kHardLink: return "hard link";
    case Plant::kOtherUsersFile: return "another user's file";
  }
  return "";
}

// What was planted, and a descriptor on the data it leads to, so that the
// data can be read back even after the name has gone.
class Planted {
 public:
  Planted(Plant plant, const std::string& name, const tvxtest::TempDir& elsewhere) {
    const std::string victim = elsewhere / "victim";
    switch (plant) {
      case Plant::kSymbolicLink:
        WriteBytes(victim, kVictimText);
        ok_ = symlink(victim.c_str(), name.c_str()) == 0;
        break;
      case Plant::kHardLink:
        WriteBytes(victim, kVictimText);
        ok_ = link(victim.c_str(), name.c_str()) == 0;
        break;
      case Plant::kOtherUsersFile:
        WriteBytes(name, kVictimText);
        ok_ = chown(name.c_str(), kOtherUser, kOtherUser) == 0 && chmod(name.c_str(), 0666) == 0;
        break;
    }
    fd_ = open(plant == Plant::kOtherUsersFile ? name.c_str() : victim.c_str(), O_RDONLY);
    ok_ = ok_ && fd_ >= 0;
  }
  ~Planted() {
    if (fd_ >= 0) close(fd_);
  }
  Planted(const Planted&) = delete;
  Planted& operator=(const Planted&) = delete;

  bool ok() const { return ok_; }
  std::string Data() const {
    std::string data;
    char buffer[4096];
    off_t at = 0;
    for (;;) {
      const ssize_t got = pread(fd_, buffer, sizeof buffer, at);
      if (got <= 0) break;
      data.append(buffer, static_cast<size_t>(got));
      at += got;
    }
    return data;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

bool OwnPlainFile(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
         st.st_uid == geteuid();
}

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
  // Rows for another user's file need root to hand the file over.
  bool CanPlant(Plant plant) const { return plant != Plant::kOtherUsersFile || geteuid() == 0; }
};

const Plant kPlants[] = {Plant::kSymbolicLink, Plant::kHardLink, Plant::kOtherUsersFile};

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
      const Planted planted(plant, row.planted, elsewhere);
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
      const Planted planted(plant, name, elsewhere);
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
