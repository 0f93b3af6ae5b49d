// Option answers and their canonical texts, printable text and blanks.
#include "local/answers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>

namespace {

// Runs the answer helpers on fixed-size buffers and checks both the return value and what the
// buffer holds afterwards, since CheckAnswer and SpacesToUnderscores rewrite their argument in
// place. For CheckAnswer the printed text is checked too: this exact message on refusal, nothing
// on acceptance.
constexpr char kInvalid[] = "Answer given is not valid. Please enter one of the listed options.\n";

TEST(CheckAnswer, AcceptsLettersAndPrefixesAndGivesTheOptionText) {
  struct Case {
    const char* answer;
    std::initializer_list<const char*> options;
    bool accepted;
    const char* after;  // the answer buffer afterwards
  };
  // An answer matches an option if it is just the option's first letter or begins with the whole
  // option, in either case. So "yesplease" becomes "yes", while "ye" is neither and stays as
  // typed. An empty answer is accepted and left empty, which lets a caller keep its default.
  const Case cases[] = {
      {"y", {"yes", "no"}, true, "yes"},
      {"Y", {"yes", "no"}, true, "yes"},
      {"yes", {"yes", "no"}, true, "yes"},
      {"YES", {"yes", "no"}, true, "yes"},
      {"yesplease", {"yes", "no"}, true, "yes"},
      {"n", {"yes", "no"}, true, "no"},
      {"No", {"yes", "no"}, true, "no"},
      {"nope", {"yes", "no"}, true, "no"},
      {"", {"yes", "no"}, true, ""},
      {"ye", {"yes", "no"}, false, "ye"},
      {"yep", {"yes", "no"}, false, "yep"},
      {" y", {"yes", "no"}, false, " y"},
      {"x", {"yes", "no"}, false, "x"},
      {"i", {"idle", "low"}, true, "idle"},
      {"L", {"idle", "low"}, true, "low"},
      {"LOWER", {"idle", "low"}, true, "low"},
      {"id", {"idle", "low"}, false, "id"},
      // The first option that matches wins.
      {"lowest", {"low", "lowest"}, true, "low"},
      {"n", {"never", "no"}, true, "never"},
      {"no", {"never", "no"}, true, "no"},
  };
  for (const Case& c : cases) {
    char buffer[kAnswerSize] = {};
    std::strcpy(buffer, c.answer);
    // Capture surrounds only the call, so the printed text is CheckAnswer's alone.
    testing::internal::CaptureStdout();
    const bool accepted = CheckAnswer(buffer, c.options);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(accepted, c.accepted) << c.answer;
    EXPECT_STREQ(buffer, c.after) << c.answer;
    EXPECT_EQ(printed, c.accepted ? "" : kInvalid) << c.answer;
  }
}

TEST(IsPrintableText, OnlyCharactersFrom32To126) {
  struct Case {
    const char* text;
    bool printable;
  };
  // The rows sit on both edges: 31 and 127 fail, while space (32) and '~' (126) pass. "\xe9" must
  // fail whether char is signed or not.
  for (const Case& c : {Case{"", true}, Case{"John Smith", true}, Case{" !~{}", true}, Case{"Tab\tName", false},
                        Case{"line\n", false}, Case{"\x1f", false}, Case{"\x7f", false}, Case{"caf\xe9", false}}) {
    EXPECT_EQ(IsPrintableText(c.text), c.printable) << c.text;
  }
}

TEST(SpacesToUnderscores, ReplacesEveryBlankAndSaysWhetherItDid) {
  struct Case {
    const char* text;
    const char* after;
    bool replaced;
  };
  // Only the space character counts as a blank; a tab stays and does not set the result.
  for (const Case& c : {Case{"John Smith", "John_Smith", true}, Case{" a  b ", "_a__b_", true},
                        Case{"Tab\tName", "Tab\tName", false}, Case{"none", "none", false}, Case{"", "", false}}) {
    char buffer[kAnswerSize] = {};
    std::strcpy(buffer, c.text);
    EXPECT_EQ(SpacesToUnderscores(buffer), c.replaced) << c.text;
    EXPECT_STREQ(buffer, c.after);
  }
}

}  // namespace
