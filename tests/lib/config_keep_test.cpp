// A save never drops a line the load read: comment lines stay where they
// stood, the text before the first section stays first, and the line the
// parse stopped at stays with everything after it, also when keys and
// sections were set in between. Each row loads a file, sets values, saves,
// and checks the whole saved file; loading and saving that file again must
// give the same bytes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/v3.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace {

using tvxtest::ReadBytes;
using tvxtest::WriteBytes;

struct Change {
  const char* section;
  const char* key;
  const char* value;
};

struct Row {
  const char* name;
  std::string text;
  std::vector<Change> changes;
  std::string saved;
  uint32_t stop_line;  // 0: the whole file was read
};

TEST(ConfigKeep, SaveWritesBackEveryLineTheLoadRead) {
  using namespace std::string_literals;
  const Row rows[] = {
      {"comment inside a section, then the machine-ID repair",
       "[settings]\nusername=Ann\n# my note\nteam=7\nmachineid=9\n\n[deployment]\nprimary=h:1\n\n",
       {{"settings", "machineid", "1"}},
       "[settings]\nusername=Ann\n# my note\nteam=7\nmachineid=1\n\n[deployment]\nprimary=h:1\n\n", 0},
      {"semicolon comment holding =, and a comment last in its section",
       "[a]\n; k=old\nk=v\n# end of a\n[b]\nx=1\n", {{"a", "k", "new value"}},
       "[a]\n; k=old\nk=new value\n# end of a\n\n[b]\nx=1\n\n", 0},
      {"a section of comments only", "[a]\n# only this\n", {}, "[a]\n# only this\n\n", 0},
      {"text before the first section", "# written by hand\nnote\n[a]\nk=v\n", {{"a", "k", "w"}},
       "# written by hand\nnote\n[a]\nk=w\n\n", 0},
      {"an unread line keeps the rest, a new key goes before it",
       "[settings]\nusername=Ann\nnote to self\nteam=7\n\n[deployment]\nprimary=h\n\n",
       {{"settings", "machineid", "1"}},
       "[settings]\nusername=Ann\nmachineid=1\nnote to self\nteam=7\n\n[deployment]\nprimary=h\n\n", 3},
      {"a new section goes before the unread rest",
       "[settings]\nusername=Ann\n\n\nnote\n[deployment]\nprimary=h\n", {{"http", "active", "no"}},
       "[http]\nactive=no\n\n[settings]\nusername=Ann\n\n\nnote\n[deployment]\nprimary=h\n", 5},
      {"an empty line directly after a header", "[settings]\n\nusername=Ann\n[b]\nx=1\n",
       {{"settings", "machineid", "1"}},
       "[settings]\nmachineid=1\n\n[settings]\n\nusername=Ann\n[b]\nx=1\n", 2},
      {"carriage-return line ends", "[settings]\r\nusername=Ann\r\n[b]\r\nx=1\r\n", {},
       "[settings]\r\nusername=Ann\r\n[b]\r\nx=1\r\n", 1},
      {"text after a header's bracket", "[settings]junk\nusername=x\n", {{"settings", "team", "1"}},
       "[settings]\nteam=1\n\n[settings]junk\nusername=x\n", 1},
      {"an entry on its header's line", "[a] k=v\n", {{"a", "k", "w"}}, "[a] k=w\n\n", 0},
      {"a last line without its line end", "[a]\nk=v\nlast=1", {{"a", "k", "w"}}, "[a]\nk=w\nlast=1", 3},
      {"a header that never closes", "lead\n[a\nk=v\n", {{"b", "x", "1"}}, "lead\n[b]\nx=1\n\n[a\nk=v\n", 2},
      {"a header that never closes after a section", "[a]\nk=v\n\n[b\ny=2\n", {},
       "[a]\nk=v\n\n[b\ny=2\n", 4},
      {"a NUL byte", "[a]\nk=v\n\0x=1\n[b]\ny=2\n"s, {}, "[a]\nk=v\n\0x=1\n[b]\ny=2\n"s, 3},
      {"a NUL byte before any section", "lead\0[a]\nk=v\n"s, {{"b", "x", "1"}}, "lead\n[b]\nx=1\n\n\0[a]\nk=v\n"s, 1},
      {"a first header in the middle of a line stays there", "note [a]\nk=v\n", {{"a", "k", "w"}},
       "note [a]\nk=w\n\n", 0},
      {"a new section does not join the text in front of the first header", "note ![s p]\n k v\n",
       {{"b", "x", "1"}}, "note !\n[b]\nx=1\n\n[s p]\n k v\n", 2},
      {"a file that reads to its end loses only surplus empty lines", "[a]\nk=v\n\n\n[b]\nx=1\n\n\n", {},
       "[a]\nk=v\n\n[b]\nx=1\n\n", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tvxtest::TempDir dir;
    const std::string path = dir / "client.cfg";
    WriteBytes(path, row.text);
    v3Config config{};
    ASSERT_EQ(v3ConfigLoad(&config, path.c_str()), 0);
    EXPECT_EQ(config.stop_line, row.stop_line);
    for (const Change& c : row.changes) ASSERT_EQ(v3ConfigSet(&config, c.section, c.key, c.value), 0);
    ASSERT_EQ(v3ConfigSave(&config, path.c_str()), 0);
    v3ConfigFree(&config);
    EXPECT_EQ(ReadBytes(path), row.saved);

    // The saved file is read as far as before and saved unchanged.
    v3Config again{};
    ASSERT_EQ(v3ConfigLoad(&again, path.c_str()), 0);
    for (const Change& c : row.changes) EXPECT_STREQ(v3ConfigGet(&again, c.section, c.key), c.value);
    EXPECT_EQ(again.stop_line != 0, row.stop_line != 0);
    ASSERT_EQ(v3ConfigSave(&again, path.c_str()), 0);
    v3ConfigFree(&again);
    EXPECT_EQ(ReadBytes(path), row.saved);
  }
}

// A comment line is nobody's key: lookups pass over it, and a set with the
// same text adds an entry instead of overwriting the comment.
TEST(ConfigKeep, CommentLinesAreNeverFoundOrChanged) {
  tvxtest::TempDir dir;
  const std::string path = dir / "client.cfg";
  WriteBytes(path, "[a]\n#k\nk=v\n");
  v3Config config{};
  ASSERT_EQ(v3ConfigLoad(&config, path.c_str()), 0);
  EXPECT_EQ(v3ConfigGet(&config, "a", "#k"), nullptr);
  EXPECT_STREQ(v3ConfigGet(&config, "a", "k"), "v");
  ASSERT_EQ(v3ConfigSet(&config, "a", "#k", "x"), 0);
  ASSERT_EQ(v3ConfigSave(&config, path.c_str()), 0);
  v3ConfigFree(&config);
  EXPECT_EQ(ReadBytes(path), "[a]\n#k\nk=v\n#k=x\n\n");
}

}  // namespace
