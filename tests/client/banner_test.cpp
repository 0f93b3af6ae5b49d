// The banner at the head of every run's log: its whole text for this
// build's edition, and the width of the edition line for every edition.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "client/startup.h"
#include "local/log.h"
#include "local/options.h"
#include "support/file_bytes.h"
#include "support/work_dir.h"

namespace {

// Prints the banner into a scratch log file and compares the bytes read back with text built on a
// row of 79 hashes. The fixture opens the log stream and Banner closes it after printing, so a
// test that prints again must open a new one first.
const std::string kHashes(79, '#');

class BannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_options.Reset();
    g_log.console_echo = false;
    g_log.stream = std::fopen("banner.log", "w+");
    ASSERT_NE(g_log.stream, nullptr);
  }
  void TearDown() override {
    if (g_log.stream != nullptr) std::fclose(g_log.stream);
    g_log.stream = nullptr;
  }

  std::string Banner() {
    PrintBanner();
    // Closing flushes the buffered text to the file before it is read, and the null keeps TearDown
    // from closing the stream twice.
    std::fclose(g_log.stream);
    g_log.stream = nullptr;
    return tvxtest::ReadBytes("banner.log");
  }

  tvxtest::WorkDir dir_;
};

TEST_F(BannerTest, LinuxConsoleEdition) {
  EXPECT_EQ(Banner(),
            "\n# Linux Console Edition #######################################################\n" + kHashes +
                "\n"
                "                       Tarvex Client Version 5.04beta\n"
                "\n"
                "                          http://www.tarvex.example/\n"
                "\n" +
                kHashes + "\n" + kHashes + "\n\n");
}

TEST_F(BannerTest, EditionLineKeepsItsWidth) {
  // The first and last values lie just outside the name table and must give bare hashes.
  for (uint32_t edition = 0; edition <= kEditionCount + 1; ++edition) {
    SCOPED_TRACE(edition);
    g_options.edition = edition;
    g_log.stream = std::fopen("banner.log", "w+");
    const std::string banner = Banner();
    const std::string first = banner.substr(1, banner.find('\n', 1) - 1);
    std::string expected = kHashes;
    if (edition >= 1 && edition <= kEditionCount) {
      const std::string name = kEditionNames[edition - 1];
      ASSERT_GE(name.size(), 3u);
      EXPECT_EQ(name.front(), ' ');
      EXPECT_EQ(name.back(), ' ');
      // The name overwrites as many hashes as it has characters, after the first one: 1 + 23 + 55
      // = 79 for the Linux console name with its two spaces.
      expected.replace(1, name.size(), name);
    }
    EXPECT_EQ(first, expected);
    EXPECT_EQ(first.size(), 79u);
  }
}

}  // namespace
