// What a client built with the published development key says about it at
// start-up, and what the build tree records for packaging. The record and
// its id are read back from deploy/dev-core-key.pub itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "local/log.h"
#include "local/options.h"
#include "net/core_key.h"
#include "support/file_bytes.h"
#include "support/log_stamps.h"
#include "support/work_dir.h"

namespace {

constexpr char kDevRecordPath[] = TVX_SOURCE_DIR "/deploy/dev-core-key.pub";
constexpr char kKindPath[] = TVX_BIN_DIR "/../core-key-kind.txt";

// The key id as 16 lower-case hex digits, from the record file's bytes 16..23.
std::string KeyIdFromFile() {
  const std::string record = tvxtest::ReadBytes(kDevRecordPath);
  std::string hex;
  for (size_t i = 16; i < 24 && i < record.size(); ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(record[i]));
    hex += two;
  }
  return hex;
}

std::string LogAt(uint32_t verbosity) {
  tvxtest::WorkDir dir;
  g_log.stream = std::fopen("TVXlog.txt", "w+");
  if (g_log.stream == nullptr) return "(no log)";
  g_log.console_echo = false;
  g_log.line_start = true;
  g_options.verbosity = verbosity;
  LogCoreKey();
  std::fclose(g_log.stream);
  g_log.stream = nullptr;
  g_options.Reset();
  return tvxtest::WithoutStamps(tvxtest::ReadBytes("TVXlog.txt"));
}

TEST(CoreKeyNotice, TheDevelopmentKeyIsRecognisedByItsBytes) {
  const std::string record = tvxtest::ReadBytes(kDevRecordPath);
  ASSERT_EQ(record.size(), kCoreKeyRecordSize);
  const bool same = record == std::string(reinterpret_cast<const char*>(kCoreKeyRecord), kCoreKeyRecordSize);
  EXPECT_EQ(kCoreKeyIsDevelopment, same);
  EXPECT_EQ(tvxtest::ReadBytes(kKindPath), same ? "development\n" : "project\n");
}

struct NoticeRow {
  uint32_t verbosity;
  bool warning;
  bool key_id;
};

class CoreKeyNoticeLevels : public ::testing::TestWithParam<NoticeRow> {};

TEST_P(CoreKeyNoticeLevels, ADevelopmentBuildSaysSoAndNamesItsKeyAtLevelSix) {
  const NoticeRow& row = GetParam();
  std::string expected;
  if (row.warning && kCoreKeyIsDevelopment) expected += "[T] + Built with the development core key: for testing only\n";
  if (row.key_id) {
    // A project key's id is its own; the development key's is in the file.
    const std::string id = kCoreKeyIsDevelopment ? KeyIdFromFile() : std::string();
    ASSERT_EQ(id.size(), kCoreKeyIsDevelopment ? 16u : 0u);
    if (kCoreKeyIsDevelopment) expected += "[T] - Core key id: " + id + "\n";
  }
  const std::string log = LogAt(row.verbosity);
  if (kCoreKeyIsDevelopment || !row.key_id) {
    EXPECT_EQ(log, expected);
  } else {
    EXPECT_EQ(log.rfind("[T] - Core key id: ", 0), 0u) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, CoreKeyNoticeLevels,
                         ::testing::Values(NoticeRow{2, false, false}, NoticeRow{3, true, false},
                                           NoticeRow{5, true, false}, NoticeRow{6, true, true},
                                           NoticeRow{9, true, true}));

}  // namespace
