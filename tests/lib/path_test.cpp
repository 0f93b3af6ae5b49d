// Path conversion: "|" marks are dropped, and paths of 256 characters or
// more never reach the system.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "lib/v3.h"

namespace {

// Feeds a table of paths to v3PathConvert and checks the return code of every row, but the
// converted text only where that code is 0. A second test passes null for either argument and
// expects the same code as an overlong path.
struct PathCase {
  std::string path;
  int expected;
  std::string converted;
};

TEST(PathConvert, DropsMarksAndRefusesLongPaths) {
  const std::string long255 = "/" + std::string(254, 'p');
  // This is 6 + 249 = 255 characters before conversion and 254 after, so an input of the longest
  // accepted length also loses a mark.
  const std::string marked255 = "/tmp/|" + std::string(249, 'q');
  const PathCase cases[] = {
      {"work/wudata_01.dat", 0, "work/wudata_01.dat"},
      {"/tmp/a/|b/c/", 0, "/tmp/a/b/c/"},
      {"|a||b|", 0, "ab"},
      {"|", 0, ""},
      {"", 0, ""},
      {long255, 0, long255},
      {marked255, 0, "/tmp/" + std::string(249, 'q')},
      {long255 + "x", kV3PathTooLong, ""},
      {"|" + long255, kV3PathTooLong, ""},  // 256 characters although 255 remain
      {std::string(4000, 'z'), kV3PathTooLong, ""},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 40));
    char out[kV3PathMax];
    // With no zero byte left in the buffer, the comparison below holds only if the conversion
    // writes its own terminator, even for "".
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(v3PathConvert(out, c.path.c_str()), c.expected);
    if (c.expected == 0) {
      EXPECT_EQ(std::string(out), c.converted);
    }
  }
}

TEST(PathConvert, MissingArgumentsFail) {
  char out[kV3PathMax];
  EXPECT_EQ(v3PathConvert(out, nullptr), kV3PathTooLong);
  EXPECT_EQ(v3PathConvert(nullptr, "a"), kV3PathTooLong);
}

}  // namespace
