// The core's file name and its command line: the fixed parts, each optional
// flag in its place under its condition, -notermcheck once after a restart
// request, and the cut at 786 characters.
#include <string>

#include "runner_fixture.h"

namespace {

using tvxtest::RunnerTest;

// Builds core command lines from the global settings, options and runner state and compares them
// with literal text. Command wraps the builder for the tests, and Tail supplies the ending that
// depends on the test's own process id. Because the builder reads globals and clears the restart
// request, a test has to set its state before each call.
std::string Command(const char* core, const char* suffix, bool cleanup) {
  char text[kCoreCommandMax + 1];
  const size_t length = BuildCoreCommand(text, core, kWorkDirectory, suffix, cleanup);
  // The length returned is that of the text actually stored, also when the command was cut.
  EXPECT_EQ(length, std::string(text).size());
  return text;
}

std::string Tail() {
  return " -lifeline " + std::to_string(getpid()) + " -version 504";
}

class CoreCommand : public RunnerTest {};

TEST_F(CoreCommand, DefaultSettingsGiveTheShortCommand) {
  char core[kCoreFileNameSize];
  CoreFileName(core, 0x78);
  EXPECT_STREQ(core, "TvxCore_78.exe");
  EXPECT_EQ(Command(core, "04", false), "./TvxCore_78.exe -dir work/ -suffix 04 -checkpoint 15" + Tail());
  // The largest number gives the longest name, eight lowercase hex digits, which must still fit
  // the buffer.
  CoreFileName(core, 0xFFFFFFFF);
  EXPECT_STREQ(core, "TvxCore_ffffffff.exe");
}

TEST_F(CoreCommand, EachOptionalPartAppearsInItsPlaceUnderItsCondition) {
  struct Row {
    const char* name;
    void (*set)();
    bool cleanup;
    const char* middle;  // between the suffix and the lifeline
  };
  // The single-flag rows fix each condition: a checkpoint of 0 drops the flag altogether, and
  // -verbose begins at verbosity 5. The last row sets everything at once, which alone fixes the
  // order of the flags among themselves.
  const Row rows[] = {
      {"cleanup", [] {}, true, " -cleanup -checkpoint 15"},
      {"priority", [] { g_settings.core_priority = -7; }, false, " -priority -7 -checkpoint 15"},
      {"cpu", [] { g_settings.cpu_usage = 40; }, false, " -cpu 40 -checkpoint 15"},
      {"no assembly", [] { g_settings.assembly_allowed = false; }, false, " -noassembly -checkpoint 15"},
      {"checkpoint 3", [] { g_settings.checkpoint_minutes = 3; }, false, " -checkpoint 3"},
      {"checkpoint 0", [] { g_settings.checkpoint_minutes = 0; }, false, ""},
      {"restart", [] { g_runner.restart = 1; }, false, " -checkpoint 15 -notermcheck"},
      {"forceasm", [] { g_options.force_asm = 1; }, false, " -checkpoint 15 -forceasm"},
      {"art", [] { g_options.art = 1; }, false, " -checkpoint 15 -art"},
      {"verbosity 4", [] { g_options.verbosity = 4; }, false, " -checkpoint 15"},
      {"verbosity 5", [] { g_options.verbosity = 5; }, false, " -checkpoint 15 -verbose"},
      {"everything",
       [] {
         g_settings.core_priority = 19;
         g_settings.cpu_usage = 1;
         g_settings.assembly_allowed = false;
         g_settings.checkpoint_minutes = 30;
         g_runner.restart = 1;
         g_options.force_asm = 1;
         g_options.art = 1;
         g_options.verbosity = 9;
       },
       true,
       " -cleanup -priority 19 -cpu 1 -noassembly -checkpoint 30 -notermcheck -forceasm -art -verbose"},
  };
  for (const Row& row : rows) {
    // The setters write globals, so without these resets a flag from one row would show up in the
    // next.
    g_options.Reset();
    g_settings = SettingsValues{};
    g_runner.Reset();
    row.set();
    EXPECT_EQ(Command("TvxCore_a1.exe", "07", row.cleanup),
              std::string("./TvxCore_a1.exe -dir work/ -suffix 07") + row.middle + Tail())
        << row.name;
  }
}

TEST_F(CoreCommand, RestartRequestAddsNoTermCheckToTheNextCommandOnly) {
  g_runner.restart = 1;
  EXPECT_EQ(Command("TvxCore_78.exe", "04", false),
            "./TvxCore_78.exe -dir work/ -suffix 04 -checkpoint 15 -notermcheck" + Tail());
  // Building the command consumed the request, so the second command comes out without the flag.
  EXPECT_EQ(g_runner.restart.load(), 0);
  EXPECT_EQ(Command("TvxCore_78.exe", "04", false),
            "./TvxCore_78.exe -dir work/ -suffix 04 -checkpoint 15" + Tail());
}

TEST_F(CoreCommand, TextIsCutAt786Characters) {
  // "./" and the name take 762 characters, leaving 24: the directory and suffix parts use 22, so
  // the text ends with the " -" of -checkpoint.
  const std::string core(760, 'c');
  const std::string whole = "./" + core + " -dir work/ -suffix 04 -checkpoint 15" + Tail();
  ASSERT_GT(whole.size(), kCoreCommandMax);
  EXPECT_EQ(Command(core.c_str(), "04", false), whole.substr(0, kCoreCommandMax));
  // Cut in the middle of the very first part.
  const std::string huge(900, 'h');
  // Here the cut leaves "./" and 784 of the 900 letters.
  EXPECT_EQ(Command(huge.c_str(), "04", false), ("./" + huge).substr(0, kCoreCommandMax));
}

TEST_F(CoreCommand, CoreFileCountsAsPresentOnlyWhenNotEmpty) {
  EXPECT_FALSE(CoreFilePresent("TvxCore_1.exe"));
  // An empty file must count as missing, just like no file at all; one byte is enough to count as
  // present.
  tvxtest::WriteBytes(Path("TvxCore_1.exe"), "");
  EXPECT_FALSE(CoreFilePresent("TvxCore_1.exe"));
  tvxtest::WriteBytes(Path("TvxCore_1.exe"), "x");
  EXPECT_TRUE(CoreFilePresent("TvxCore_1.exe"));
}

}  // namespace
