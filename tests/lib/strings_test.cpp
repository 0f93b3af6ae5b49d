// Bounded string operations and character classes: results, missing
// arguments, and that nothing is read or written past the given size.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/v3.h"

namespace {

// Checks v3CharClass, v3StrLen, v3StrCopy, v3StrCompare, v3StrChar and v3StrFind against literal
// inputs and exact results. The tests share no state and can run in any order. Search results are
// compared with an offset into the searched text, so a match at the wrong place fails just as a
// missed one does. Arrays with no zero byte leave the size argument as the only thing that can
// stop a read.
TEST(Strings, CharacterClassesOfEveryByte) {
  for (int c = 0; c < 256; ++c) {
    int want = kV3CharOther;
    if (c >= '0' && c <= '9') want = c - '0';
    if (c >= 'A' && c <= 'Z') want = c - 'A' + 10;
    if (c >= 'a' && c <= 'z') want = c - 'a' + 10;
    if ((c >= 8 && c <= 13) || c == ' ' || c == 160) want = kV3CharSpace;
    if (c == '+' || c == '-') want = kV3CharSign;
    if (c == '.') want = kV3CharPoint;
    EXPECT_EQ(v3CharClass(static_cast<unsigned char>(c)), want) << "byte " << c;
  }
}

TEST(Strings, Length) {
  EXPECT_EQ(v3StrLen("hello"), 5u);
  EXPECT_EQ(v3StrLen(""), 0u);
  EXPECT_EQ(v3StrLen(nullptr), 0u);
  const std::string long_text(100000, 'x');
  EXPECT_EQ(v3StrLen(long_text.c_str()), 100000u);
}

TEST(Strings, CopyFitsOrLeavesDestinationAlone) {
  const std::string fits(63, 'a');
  const std::string too_long(64, 'b');
  char dst[65];
  std::memset(dst, '#', sizeof dst);
  // 63 characters and the zero byte fill the 64 exactly, the longest source that fits. The 65th
  // byte of dst is a guard that the copy must not touch.
  EXPECT_EQ(v3StrCopy(dst, fits.c_str(), 64), 0);
  EXPECT_EQ(std::string(dst), fits);
  EXPECT_EQ(dst[64], '#');  // nothing past the zero byte

  EXPECT_EQ(v3StrCopy(dst, too_long.c_str(), 64), -1);
  EXPECT_EQ(std::string(dst), fits);

  EXPECT_EQ(v3StrCopy(dst, "", 1), 0);
  EXPECT_EQ(dst[0], '\0');
  // Even one character needs a size of 2, because the zero byte counts.
  EXPECT_EQ(v3StrCopy(dst, "x", 1), -1);
  EXPECT_EQ(v3StrCopy(dst, "x", 0), -1);
  EXPECT_EQ(v3StrCopy(nullptr, "x", 8), -1);
  EXPECT_EQ(v3StrCopy(dst, nullptr, 8), -1);
  EXPECT_EQ(dst[0], '\0');
}

// A source exactly filling the size with no zero byte inside it must be
// refused without reading beyond it (the sanitizer build sees any overread).
TEST(Strings, CopyReadsNoFurtherThanSize) {
  const char source[4] = {'a', 'b', 'c', 'd'};
  char dst[8] = "keep";
  EXPECT_EQ(v3StrCopy(dst, source, sizeof source), -1);
  EXPECT_STREQ(dst, "keep");
}

struct CompareCase {
  const char* a;
  const char* b;
  uint64_t count;
  int sign;  // -1, 0 or 1
};

// Reduces a difference to its sign, so the table need not state exact values: 5 gives 1 - 0 = 1
// and -32 gives 0 - 1 = -1.
int Sign(int v) { return (v > 0) - (v < 0); }

TEST(Strings, Compare) {
  const char* same = "same";
  // Two named arrays are distinct objects with distinct addresses, whereas equal string literals
  // may share one. The count-0 rows need that difference: the same pointer gives 0, equal text
  // elsewhere gives -1.
  static const char one_a[] = "a";
  static const char other_a[] = "a";  // equal text, another place
  const CompareCase cases[] = {
      {"yes", "yesterday", 3, 0},  {"Yes", "yes", 3, -1},  {"abc", "abd", 3, -1},
      {"abd", "abc", 3, 1},        {"abc", "abd", 2, 0},   {"ab", "abc", 5, -1},
      {"abc", "ab", 5, 1},         {"abc", "abc", 100, 0}, {"", "", 1, 0},
      {"\xff", "a", 1, 1},  // bytes compare unsigned
      {same, same, 0, 0},          {one_a, other_a, 0, -1},      {nullptr, nullptr, 3, 0},
      {nullptr, "a", 3, -1},       {"a", nullptr, 3, -1},
  };
  for (const CompareCase& c : cases) {
    EXPECT_EQ(Sign(v3StrCompare(c.a, c.b, c.count)), c.sign)
        << (c.a ? c.a : "(none)") << " vs " << (c.b ? c.b : "(none)") << " over " << c.count;
  }
  // The result is the difference of the first unequal bytes: 89 - 121 = -32 here. Below, the zero
  // byte that ends "ab" meets 'c', giving 0 - 99.
  EXPECT_EQ(v3StrCompare("Yes", "yes", 3), 'Y' - 'y');
  EXPECT_EQ(v3StrCompare("ab", "abc", 5), -'c');
}

TEST(Strings, CharSearchIsBounded) {
  const char* text = "key=value";
  EXPECT_EQ(v3StrChar(text, '=', 9), text + 3);
  // The '=' has index 3, so a size of 4 just includes it and a size of 3 stops one short.
  EXPECT_EQ(v3StrChar(text, '=', 4), text + 3);
  EXPECT_EQ(v3StrChar(text, '=', 3), nullptr);
  EXPECT_EQ(v3StrChar(text, 'k', 1), text);
  EXPECT_EQ(v3StrChar(text, '#', 100), nullptr);  // stops at the zero byte
  EXPECT_EQ(v3StrChar(text, '=', 0), nullptr);
  EXPECT_EQ(v3StrChar(nullptr, '=', 9), nullptr);
  const char raw[3] = {'a', 'b', 'c'};
  EXPECT_EQ(v3StrChar(raw, 'c', 3), raw + 2);
  EXPECT_EQ(v3StrChar(raw, 'x', 3), nullptr);
}

TEST(Strings, FindWholePatternWithinSize) {
  const char* head = "HTTP/1.1 200 OK\r\n\r\nbody";
  EXPECT_EQ(v3StrFind(head, "\r\n\r\n", 100), head + 15);
  // The four-character pattern starts at 15 and ends at 19, so 19 is the smallest size that finds
  // it.
  EXPECT_EQ(v3StrFind(head, "\r\n\r\n", 19), head + 15);
  EXPECT_EQ(v3StrFind(head, "\r\n\r\n", 18), nullptr);  // occurrence would pass the size
  EXPECT_EQ(v3StrFind(head, "HTTP", 100), head);
  EXPECT_EQ(v3StrFind(head, "body", 100), head + 19);
  EXPECT_EQ(v3StrFind(head, "absent", 100), nullptr);
  EXPECT_EQ(v3StrFind(head, "", 100), nullptr);
  EXPECT_EQ(v3StrFind("", "a", 100), nullptr);
  EXPECT_EQ(v3StrFind(nullptr, "a", 100), nullptr);
  EXPECT_EQ(v3StrFind(head, nullptr, 100), nullptr);
  // A pattern as long as the size is refused even though the text matches it in full.
  EXPECT_EQ(v3StrFind("abab", "abab", 4), nullptr);  // pattern of size characters
  const char* repeats = "aaab";
  // The first try matches "aa" and fails on the third character, so the search must resume at
  // index 1 rather than after the characters already compared. That match ends at 4, beyond the
  // size of 3 used next.
  EXPECT_EQ(v3StrFind(repeats, "aab", 4), repeats + 1);
  EXPECT_EQ(v3StrFind(repeats, "aab", 3), nullptr);
  const char raw[6] = {'x', 'y', 'a', 'b', 'c', 'd'};  // not terminated
  EXPECT_EQ(v3StrFind(raw, "ab", 6), raw + 2);
  EXPECT_EQ(v3StrFind(raw, "cd", 6), raw + 4);
}

}  // namespace
