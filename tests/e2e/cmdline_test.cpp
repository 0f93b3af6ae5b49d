// The real tvx5 on a real pseudo-terminal: a refused command line shows the
// whole usage path and waits for exactly one key press before it ends with
// status 0; -license prints the agreement; without a terminal on standard
// input the refused command line ends without waiting.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "client/license.h"
#include "support/private_tmp.h"
#include "support/pty.h"
#include "support/temp_dir.h"
#include "support/usage_text.h"

namespace {

const std::string kProgram = TVX_BIN_DIR "/tvx5";

// The terminal writes every "\n" as "\r\n".
std::string OnScreen(const std::string& text) {
  std::string screen;
  for (char c : text) {
    if (c == '\n') screen += '\r';
    screen += c;
  }
  return screen;
}

const std::string kNotice =
    "tvx5: Tarvex volunteer computing client, used under licence only.\n"
    "Run \"tvx5 -license\" to read the licence agreement.\n"
    "\n";

// Everything from the refusal up to the wait for a key.
std::string RefusalScreen(const std::string& reason) {
  return kNotice + reason + "Bad Argument(s) received\n\n" + tvxtest::UsageText("tvx5") +
         "Please note the above recognized flags and try again.\n"
         "Press any key to exit.\n";
}

bool WaitsForOneKey(const termios& t) {
  return (t.c_lflag & ICANON) == 0 && (t.c_lflag & ECHO) == 0;
}

struct RefusalCase {
  const char* label;
  std::vector<std::string> words;
  std::string reason;
  std::string after_key;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.label; }

const std::string kShutdown = "\nTarvex Client Shutdown.\n";

const RefusalCase kRefusals[] = {
    {"Help", {"-help"}, "", kShutdown},
    {"UnknownOption", {"-Config"}, "Bad argument: -Config\n", kShutdown},
    {"DeleteOutOfRange",
     {"-delete", "10"},
     "Error: Argument to -delete out of range. Must be <10",
     kShutdown},
    {"MissingArgument", {"-send"}, "Error: -send must be followed by an argument\n", kShutdown},
    {"VerbositySixReportsTheSignal",
     {"-verbosity", "6", "-help"},
     "",
     "***** Got a SIGTERM signal (15)\n" + kShutdown},
};

class RefusedCommandLineTest : public testing::TestWithParam<RefusalCase> {};

TEST_P(RefusedCommandLineTest, ShowsTheUsageAndEndsAfterOneKey) {
  const RefusalCase& c = GetParam();
  tvxtest::TempDir dir;
  tvxtest::Pty pty;
  std::vector<std::string> argv{kProgram};
  argv.insert(argv.end(), c.words.begin(), c.words.end());
  ASSERT_TRUE(pty.StartProgram(argv, dir.path()));

  ASSERT_TRUE(pty.WaitFor("Press any key to exit.\r\n")) << pty.output();
  ASSERT_TRUE(pty.WaitForMode(WaitsForOneKey)) << pty.output();
  // Waiting for the key: still running, nothing written after the prompt.
  EXPECT_EQ(pty.Wait(std::chrono::milliseconds(0)), tvxtest::Pty::kStillRunning);
  EXPECT_EQ(pty.output(), OnScreen(RefusalScreen(c.reason)));

  // One key, no Enter, ends the run; the key is not echoed.
  ASSERT_TRUE(pty.Write("x"));
  EXPECT_EQ(pty.Wait(), 0);
  ASSERT_TRUE(pty.ReadToEnd());
  EXPECT_EQ(pty.output(), OnScreen(RefusalScreen(c.reason) + c.after_key));
}

INSTANTIATE_TEST_SUITE_P(Words, RefusedCommandLineTest, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<RefusalCase>& info) {
                           return std::string(info.param.label);
                         });

TEST(CommandLineTest, LicensePrintsTheAgreementAndEnds) {
  tvxtest::TempDir dir;
  tvxtest::Pty pty;
  ASSERT_TRUE(pty.StartProgram({kProgram, "-license"}, dir.path()));
  EXPECT_EQ(pty.Wait(), 0);
  ASSERT_TRUE(pty.ReadToEnd());
  EXPECT_EQ(pty.output(), OnScreen(kNotice + kLicenseAgreement));
}

TEST(CommandLineTest, RefusalWithoutTerminalInputEndsAtOnce) {
  tvxtest::TempDir dir;
  tvxtest::Pty pty;
  // Standard input from /dev/null, output still on the terminal: nobody
  // can press a key, so the run must end by itself.
  const std::vector<std::string> command = tvxtest::InPrivateTmp({kProgram, "-bogus"});
  ASSERT_TRUE(pty.StartFunction([&dir, &command]() {
    const int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, 0) < 0 || chdir(dir.path().c_str()) != 0) return 126;
    close(null);
    tvxtest::ExecInPrivateTmp(command);
    return 127;
  }));
  EXPECT_EQ(pty.Wait(), 0);
  ASSERT_TRUE(pty.ReadToEnd());
  EXPECT_EQ(pty.output(), OnScreen(RefusalScreen("Bad argument: -bogus\n") + kShutdown));
}

}  // namespace
