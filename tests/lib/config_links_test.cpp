// Saving the settings over a name that somebody else planted: a link to a
// file of the volunteer's, a hard link, or another user's file. The save
// neither changes what the name led to nor takes over its permission bits:
// client.cfg becomes a file of our own with the bits a new one gets.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "lib/v3.h"
#include "support/file_bytes.h"
#include "support/planted_name.h"
#include "support/temp_dir.h"

namespace {

using tvxtest::kVictimText;
using tvxtest::Plant;
using tvxtest::PlantedName;
using tvxtest::ReadBytes;
using tvxtest::TempDir;

uint32_t Bits(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? static_cast<uint32_t>(st.st_mode & 07777) : 0xFFFFu;
}

struct ScopedConfig {
  v3Config config{};
  ~ScopedConfig() { v3ConfigFree(&config); }
};

TEST(ConfigSaveLinks, APlantedNameIsReplacedAndWhatItLedToLeftAlone) {
  const mode_t old_mask = umask(022);
  ScopedConfig config;
  ASSERT_EQ(v3ConfigSet(&config.config, "settings", "username", "Ann"), 0);
  // The same save to a name nobody touched: the bytes and bits expected.
  TempDir clean;
  ASSERT_EQ(v3ConfigSave(&config.config, (clean / "client.cfg").c_str(), 0600), 0);
  const std::string saved = ReadBytes(clean / "client.cfg");
  ASSERT_EQ(Bits(clean / "client.cfg"), 0600u);

  for (const Plant plant : tvxtest::kPlants) {
    if (!tvxtest::CanPlant(plant)) continue;
    SCOPED_TRACE(tvxtest::PlantName(plant));
    TempDir dir;
    TempDir elsewhere;
    const std::string path = dir / "client.cfg";
    const PlantedName planted(plant, path, elsewhere / "victim");
    ASSERT_TRUE(planted.ok());
    // Bits that would let anybody rewrite the settings, were they copied.
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);

    EXPECT_EQ(v3ConfigSave(&config.config, path.c_str(), 0600), 0);
    EXPECT_EQ(planted.Data(), kVictimText);
    EXPECT_TRUE(tvxtest::OwnPlainFile(path));
    EXPECT_EQ(Bits(path), 0600u);
    EXPECT_EQ(ReadBytes(path), saved);
  }
  umask(old_mask);
}

}  // namespace
