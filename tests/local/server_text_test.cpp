// Server text made plain: the copy stops at the field's NUL or its end and at
// the room of the output, and every control byte becomes '?'.
#include "local/server_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  const char* name;
  std::string field;  // the whole field as received, NULs included
  size_t out_size;
  std::string copy;
};

TEST(ServerTextTest, CopiesUpToTheFieldsEndWithControlBytesReplaced) {
  const Case cases[] = {
      {"plain", std::string("news\0junk", 9), 32, "news"},
      {"no NUL in the field", "abcdef", 32, "abcdef"},
      {"output smaller than the text", "abcdef", 4, "abc"},
      {"escape, bell, tab, CR, LF, DEL", "\x1B[2J\x07\t\r\n\x7F!", 32, "?[2J" + std::string(5, '?') + "!"},
      {"bytes above DEL kept", "\x80\x9B\xFF", 32, "\x80\x9B\xFF"},
      {"empty field", std::string(4, '\0'), 32, ""},
      {"room for the terminator only", "abc", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out(c.out_size + 4, '#');
    EXPECT_EQ(ServerTextCopy(out.data(), c.out_size, c.field.data(), c.field.size()), c.copy.size());
    EXPECT_EQ(out.substr(0, c.copy.size() + 1), c.copy + std::string(1, '\0'));
    // Nothing is written past the room given.
    EXPECT_EQ(out.substr(c.out_size), std::string(4, '#'));
  }
}

TEST(ServerTextTest, NoRoomMeansNothingWritten) {
  char out[1] = {'#'};
  EXPECT_EQ(ServerTextCopy(out, 0, "abc", 3), 0u);
  EXPECT_EQ(out[0], '#');
}

}  // namespace
