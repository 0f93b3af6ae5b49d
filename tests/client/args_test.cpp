// The command line taken in-process: every option's effect on the client
// state and the option record, every refusal with its whole console output,
// the program name and the usage screen.
#include "client/args.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "client/client_state.h"
#include "local/options.h"
#include "support/usage_text.h"

// The expected outcomes name only the fields that differ from the start
// values; the rest keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Everything ParseArgs can change, in one comparable record.
struct Outcome {
  // Runs ParseArgs on made-up command lines and compares everything it left behind with an
  // expected Outcome, then checks ProgramNameOf, PrintUsage and the Reset of g_options. Parse
  // builds the argument vector and captures the output; Observe gathers the result, that output,
  // the ClientState and g_options into one record. Because whole records are compared, an
  // unexpected change to any recorded field fails a case too. g_options is shared by all tests in
  // the process, so those that change it reset it before they end.
  int result = kArgsAccepted;
  std::string output;
  ClientMode mode = ClientMode::kWork;
  uint32_t argument = 0;
  uint32_t send_index = 0;
  // The defaults here must equal the values g_options has after Reset. If one start value changes,
  // this record has to follow, or the cases that leave that field alone fail.
  uint32_t verbosity = 3;
  uint16_t configure_only = 0;
  uint16_t one_unit = 0;
  uint32_t pause = 0;
  uint32_t art = 0;
  uint32_t force_asm = 0;
  uint16_t client_type = 0;
  uint16_t type_from_command_line = 0;
  uint32_t brandelf = 0;
  uint32_t elf2olf = 0;
  uint32_t edition = 6;
  uint64_t benchmark_result = 0;
  // The defaulted comparison covers each member, so a new field is compared without further work.
  // It still has to be filled in Observe and added to the printing operator.
  bool operator==(const Outcome&) const = default;
};

// googletest uses this to show both records when a case fails. The mode is cast because a scoped
// enum has no stream output of its own.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "{result " << o.result << ", output \"" << o.output << "\", mode "
            << static_cast<uint32_t>(o.mode) << ", argument " << o.argument << ", send_index "
            << o.send_index << ", verbosity " << o.verbosity << ", configure_only "
            << o.configure_only << ", one_unit " << o.one_unit << ", pause " << o.pause
            << ", art " << o.art << ", force_asm " << o.force_asm << ", client_type "
            << o.client_type << ", type_from_command_line " << o.type_from_command_line
            << ", brandelf " << o.brandelf << ", elf2olf " << o.elf2olf << ", edition "
            << o.edition << ", benchmark_result " << o.benchmark_result << "}";
}

// Mode, argument and send_index come from the client state, the other settings from the global
// g_options, so this must run before the next Reset. The designated initializers have to keep the
// order in which Outcome declares its fields.
Outcome Observe(int result, const std::string& output, const ClientState& state) {
  return Outcome{
      .result = result,
      .output = output,
      .mode = state.RunMode,
      .argument = state.argument,
      .send_index = state.send_index,
      .verbosity = g_options.verbosity,
      .configure_only = g_options.configure_only,
      .one_unit = g_options.one_unit,
      .pause = g_options.pause.load(),
      .art = g_options.art,
      .force_asm = g_options.force_asm,
      .client_type = g_options.client_type_override,
      .type_from_command_line = g_options.type_from_command_line,
      .brandelf = g_options.brandelf,
      .elf2olf = g_options.elf2olf,
      .edition = g_options.edition,
      .benchmark_result = g_options.benchmark_result,
  };
}

// Runs ParseArgs on "tvx5" followed by the words, capturing standard output.
Outcome Parse(const std::vector<std::string>& words) {
  // These strings own the writable characters that argv points to. All words are added before any
  // pointer is taken, since growing the vector later could move the strings and leave the pointers
  // dangling.
  std::vector<std::string> storage{"tvx5"};
  storage.insert(storage.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (std::string& word : storage) argv.push_back(word.data());
  // Ends the array with a null pointer, as main's argv does. It is not counted in argc: for the
  // single word "-delete", argc is 2 while the array has 3 entries.
  argv.push_back(nullptr);

  ClientState state;
  // googletest allows one capture of standard output at a time, so each start needs its matching
  // GetCapturedStdout before the next Parse.
  testing::internal::CaptureStdout();
  const int result = ParseArgs(static_cast<int>(storage.size()), argv.data(), &state);
  const std::string output = testing::internal::GetCapturedStdout();
  return Observe(result, output, state);
}

// The label also becomes part of the test's name, so it must be unique and made of letters and
// digits.
struct ParseCase {
  const char* label;
  std::vector<std::string> words;
  Outcome expected;
};

// Test names and failure reports show the case by its label.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.label; }

// The send_index expected when the word after -send is no number. It lies far above any index the
// cases use, so it cannot be mistaken for slot 0.
constexpr uint32_t kNoSlot = 0xFFFFFFFFu;
// Has no newline at its end, unlike the "Bad argument" and missing-argument messages. The output
// is compared exactly, so the difference matters.
const std::string kDeleteRange = "Error: Argument to -delete out of range. Must be <10";
const std::string kVerbosityRange = "Error: Verbosity must be between 1 (min) and 9 (max)";
const std::string kConfiguring = "Tarvex User Configuration\n\n";

// The string constants above must stay above this table, because they are initialized in order of
// definition and the rows copy them. Some rows pin down what remains after several words: "-send
// all -queueinfo" ends in the queue mode but keeps kSendAll as argument, and "-oneunit -bogus
// -pause" leaves one_unit at 1 and pause at 0. The value 4294967296 is 2^32, which would wrap to
// the acceptable 0 if it were cut to 32 bits.
const ParseCase kParseCases[] = {
    {"NoWords", {}, {}},
    {"Help", {"-help"}, {.result = kArgsRefused}},
    {"Config", {"-config"}, {.output = kConfiguring, .mode = ClientMode::kConfigure}},
    {"ConfigOnly",
     {"-configonly"},
     {.output = kConfiguring, .mode = ClientMode::kConfigure, .configure_only = 1}},
    {"Local", {"-local"}, {.output = "Using local directory for work files\n"}},
    {"DeleteZero", {"-delete", "0"}, {.mode = ClientMode::kDelete, .argument = 0}},
    {"DeleteNine", {"-delete", "9"}, {.mode = ClientMode::kDelete, .argument = 9}},
    {"DeleteTen", {"-delete", "10"}, {.result = kArgsRefused, .output = kDeleteRange}},
    {"DeleteNotANumber", {"-delete", "abc"}, {.result = kArgsRefused, .output = kDeleteRange}},
    {"DeleteNegative", {"-delete", "-1"}, {.result = kArgsRefused, .output = kDeleteRange}},
    {"DeleteTooLongForU32",
     {"-delete", "4294967296"},
     {.result = kArgsRefused, .output = kDeleteRange}},
    {"DeleteMissing",
     {"-delete"},
     {.result = kArgsRefused, .output = "Error: -delete must be followed by an argument\n"}},
    {"DeleteTakesNextWordEvenIfOption",
     {"-delete", "-queueinfo"},
     {.result = kArgsRefused, .output = kDeleteRange}},
    {"VerbosityOne", {"-verbosity", "1"}, {.verbosity = 1}},
    {"VerbosityNine", {"-verbosity", "9"}, {.verbosity = 9}},
    {"VerbosityZero", {"-verbosity", "0"}, {.result = kArgsRefused, .output = kVerbosityRange}},
    {"VerbosityTen", {"-verbosity", "10"}, {.result = kArgsRefused, .output = kVerbosityRange}},
    {"VerbosityNotANumber",
     {"-verbosity", "high"},
     {.result = kArgsRefused, .output = kVerbosityRange}},
    {"VerbosityMissing",
     {"-verbosity"},
     {.result = kArgsRefused, .output = "Error: -verbosity must be followed by an argument\n"}},
    {"QueueInfo", {"-queueinfo"}, {.mode = ClientMode::kQueueInfo}},
    {"OneUnit", {"-oneunit"}, {.one_unit = 1}},
    {"SendAll", {"-send", "all"}, {.mode = ClientMode::kSend, .argument = kSendAll}},
    {"SendThree",
     {"-send", "3"},
     {.mode = ClientMode::kSend, .argument = kSendOne, .send_index = 3}},
    {"SendIndexRangeIsCheckedLater",
     {"-send", "12"},
     {.mode = ClientMode::kSend, .argument = kSendOne, .send_index = 12}},
    {"SendAllIsLowerCaseOnly",
     {"-send", "ALL"},
     {.mode = ClientMode::kSend, .argument = kSendOne, .send_index = kNoSlot}},
    {"SendNotANumberNamesNoSlot",
     {"-send", "x"},
     {.mode = ClientMode::kSend, .argument = kSendOne, .send_index = kNoSlot}},
    {"SendMissing",
     {"-send"},
     {.result = kArgsRefused, .output = "Error: -send must be followed by an argument\n"}},
    {"Pause", {"-pause"}, {.pause = 1}},
    {"Art", {"-art"}, {.art = 1}},
    {"ForceAsm", {"-forceasm"}, {.force_asm = 1}},
    {"AdvMethods", {"-advmethods"}, {.client_type = 3, .type_from_command_line = 1}},
    {"BetaTeam", {"-betateam"}, {.client_type = 4, .type_from_command_line = 1}},
    {"Internal", {"-internal"}, {.client_type = 5, .type_from_command_line = 1}},
    {"FreeBSD", {"-freeBSD"}, {.brandelf = 1}},
    {"OpenBSD", {"-openBSD"}, {.elf2olf = 1}},
    {"CapitalLetterIsUnknown",
     {"-Config"},
     {.result = kArgsRefused, .output = "Bad argument: -Config\n"}},
    {"LongerWordIsUnknown",
     {"-configonlyx"},
     {.result = kArgsRefused, .output = "Bad argument: -configonlyx\n"}},
    {"PrefixIsUnknown", {"-conf"}, {.result = kArgsRefused, .output = "Bad argument: -conf\n"}},
    {"EmptyWordIsUnknown", {""}, {.result = kArgsRefused, .output = "Bad argument: \n"}},
    {"LaterModeWins",
     {"-send", "all", "-queueinfo"},
     {.mode = ClientMode::kQueueInfo, .argument = kSendAll}},
    {"QueueInfoThenDelete",
     {"-queueinfo", "-delete", "2"},
     {.mode = ClientMode::kDelete, .argument = 2}},
    {"LaterVerbosityWins", {"-verbosity", "2", "-verbosity", "7"}, {.verbosity = 7}},
    {"LaterClientTypeWins",
     {"-advmethods", "-internal"},
     {.client_type = 5, .type_from_command_line = 1}},
    {"FlagsCombine",
     {"-oneunit", "-pause", "-art", "-forceasm", "-freeBSD", "-openBSD", "-local"},
     {.output = "Using local directory for work files\n",
      .one_unit = 1,
      .pause = 1,
      .art = 1,
      .force_asm = 1,
      .brandelf = 1,
      .elf2olf = 1}},
    {"StopsAtTheFirstRefusedWord",
     {"-oneunit", "-bogus", "-pause"},
     {.result = kArgsRefused, .output = "Bad argument: -bogus\n", .one_unit = 1}},
    {"HelpStopsParsing", {"-verbosity", "7", "-help", "-oneunit"},
     {.result = kArgsRefused, .verbosity = 7}},
    {"MessagesKeepTheirOrder",
     {"-config", "-nope"},
     {.result = kArgsRefused,
      .output = kConfiguring + "Bad argument: -nope\n",
      .mode = ClientMode::kConfigure}},
};

class ParseArgsTest : public testing::TestWithParam<ParseCase> {
 protected:
  // Parse makes a new ClientState each time but does not clear g_options. Without this reset, the
  // verbosity 9 of one case would show up in the next.
  void SetUp() override { g_options.Reset(); }
  // Leaves the start values behind for tests that do not use this fixture.
  void TearDown() override { g_options.Reset(); }
};

TEST_P(ParseArgsTest, GivesTheStateAndOutput) {
  // A single comparison covers result, output and state, so a refused command line is also checked
  // for what it changed before the refusal.
  EXPECT_EQ(Parse(GetParam().words), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Options, ParseArgsTest, testing::ValuesIn(kParseCases),
                         [](const testing::TestParamInfo<ParseCase>& info) {
                           // Names each test by its label instead of its index, for example
                           // Options/ParseArgsTest.GivesTheStateAndOutput/DeleteTen, so it can be
                           // picked with a filter and keeps its name when rows are inserted.
                           return std::string(info.param.label);
                         });

struct NameCase {
  const char* argv0;
  const char* name;
};

// Streaming a null char pointer is undefined, so the case without argv[0] is shown by a
// placeholder.
void PrintTo(const NameCase& c, std::ostream* os) {
  *os << (c.argv0 != nullptr ? c.argv0 : "(no argv[0])");
}

class ProgramNameTest : public testing::TestWithParam<NameCase> {};

// EXPECT_STREQ compares the characters; EXPECT_EQ would compare the two pointers.
TEST_P(ProgramNameTest, IsTheLastPathComponent) {
  EXPECT_STREQ(ProgramNameOf(GetParam().argv0), GetParam().name);
}

// Both kinds of slash separate components, and the last of either kind decides: "./bin\win/tvx"
// gives "tvx". A path ending in a separator gives an empty name, while a null argv[0] gives
// "tvx5".
INSTANTIATE_TEST_SUITE_P(Names, ProgramNameTest,
                         testing::Values(NameCase{"/opt/tvx/tvx", "tvx"},
                                         NameCase{"C:\\x\\tvx.exe", "tvx.exe"},
                                         NameCase{nullptr, "tvx5"},
                                         NameCase{"tvx5", "tvx5"},
                                         NameCase{"./bin\\win/tvx", "tvx"},
                                         NameCase{"dir/", ""}));

// The expected screen is built by UsageText from the same name, so the whole text is compared and
// not just the line holding the name. A failed EXPECT_EQ does not leave the test, so the closing
// Reset still runs.
TEST(PrintUsageTest, PrintsTheWholeScreenWithTheProgramName) {
  g_options.Reset();
  g_options.program_name = "tvx";
  testing::internal::CaptureStdout();
  PrintUsage();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), tvxtest::UsageText("tvx"));
  g_options.Reset();
}

TEST(PrintUsageTest, CutsTheProgramNameAtThirtyCharacters) {
  g_options.Reset();
  // program_name is a plain pointer, so this string has to outlive PrintUsage. The Reset at the
  // end of the test points program_name elsewhere before the string is destroyed.
  const std::string name(40, 'n');
  g_options.program_name = name.c_str();
  testing::internal::CaptureStdout();
  PrintUsage();
  // Of the 40 letters given, exactly 30 must appear, with the rest of the screen unchanged.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), tvxtest::UsageText(std::string(30, 'n')));
  g_options.Reset();
}

// Moves the settings away from their start values first, since a Reset that skipped a field would
// go unnoticed if the field still held its start value. The fields assigned by hand are ones that
// no row of the parse table expects to change.
TEST(ClientOptionsTest, ResetRestoresEveryStartValue) {
  g_options.program_name = "other";
  g_options.argc = 3;
  g_options.edition = 1;
  g_options.benchmark_result = 77;
  // Called only for its effect on g_options; the returned Outcome is dropped. Capturing inside
  // Parse also keeps the configuration heading out of the test's own output.
  Parse({"-configonly", "-verbosity", "8", "-oneunit", "-pause", "-art", "-forceasm",
         "-betateam", "-freeBSD", "-openBSD"});
  g_options.Reset();
  // Passing an accepted result, empty output and a new ClientState leaves g_options as the only
  // possible source of a difference from the default Outcome.
  EXPECT_EQ(Observe(kArgsAccepted, "", ClientState{}), Outcome{});
  // The program name, argc and argv are not part of Outcome, so they need checks of their own.
  EXPECT_STREQ(g_options.program_name, "tvx5");
  EXPECT_EQ(g_options.argc, 0);
  EXPECT_EQ(g_options.argv, nullptr);
}

}  // namespace
