// v3QueryEncode: what passes unchanged and what becomes %XX, and a result
// cut to the room given, checked against the encoding written out here.
#include <gtest/gtest.h>

#include <string>

#include "lib/v3.h"

namespace {

TEST(QueryEncodeTest, OnlyTheUnreservedCharactersPassUnchanged) {
  struct Case {
    std::string text, encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"bob \"the\" <&> builder", "bob%20%22the%22%20%3C%26%3E%20builder"},
      {std::string("a\0b", 3), "a%00b"},
      {"\xff\x80+/=", "%FF%80%2B%2F%3D"},
  };
  for (const Case& c : cases) {
    char out[64];
    EXPECT_EQ(v3QueryEncode(c.text.data(), c.text.size(), out, sizeof out), c.encoded.size());
    EXPECT_EQ(std::string(out), c.encoded) << c.encoded;
  }
}

TEST(QueryEncodeTest, ACutResultSaysHowLongTheWholeOneIs) {
  char out[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(v3QueryEncode("a b", 3, out, sizeof out), 5u);
  EXPECT_EQ(std::string(out), "a%2");
  char none = 'x';
  EXPECT_EQ(v3QueryEncode("a b", 3, &none, 0), 5u);
  EXPECT_EQ(none, 'x');
}

}  // namespace
