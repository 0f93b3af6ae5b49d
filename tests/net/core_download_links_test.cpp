// The core bundle is written before its signature is checked, so a name
// planted where it goes (a link to a file of the volunteer's, a hard link,
// another user's file) must not turn the download into a write of the
// server's bytes elsewhere: the download is refused and the data left alone.
#include <gtest/gtest.h>

#include <string>

#include "conv_harness.h"
#include "net/core_download.h"
#include "support/planted_name.h"
#include "support/temp_dir.h"

namespace {

using convtest::Answer;
using convtest::HttpReply;
using convtest::ScriptedServer;
using tvxtest::Plant;
using tvxtest::PlantedName;

using CoreDownloadLinks = convtest::ConversationTest;

TEST_F(CoreDownloadLinks, ABundleIsNeverWrittenThroughAPlantedName) {
  for (const Plant plant : tvxtest::kPlants) {
    if (!tvxtest::CanPlant(plant)) continue;
    SCOPED_TRACE(tvxtest::PlantName(plant));
    ClearLog();
    tvxtest::TempDir elsewhere;
    const PlantedName planted(plant, "Core_78.tvx", elsewhere / "victim");
    ASSERT_TRUE(planted.ok());
    ScriptedServer server({Answer(HttpReply("BUNDLE FROM THE SERVER"))});
    EXPECT_EQ(DownloadFile(("127.0.0.1:" + std::to_string(server.port())).c_str(), "/Core_78.tvx",
                           "Core_78.tvx"),
              -1);
    EXPECT_EQ(planted.Data(), tvxtest::kVictimText);
    EXPECT_EQ(Log(), "[T] - Could not open Core_78.tvx for writing");
    ASSERT_EQ(unlink("Core_78.tvx"), 0);
  }
}

}  // namespace
