// v3KeyRead and v3LineRead on a real pseudo-terminal (echo, line mode, long
// lines, end of input, the terminal put back as it was), and on standard
// input that is not a terminal.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/v3.h"
#include "support/pty.h"

namespace {

// One read in the child, the keys the test types for it and the line the
// child prints about its result.
struct Step {
  bool line;  // v3LineRead, else v3KeyRead
  // Passed to the read as the buffer size. The child's buffer holds 256 bytes, so a larger value
  // would let the read overrun it.
  uint64_t size;
  // A plain number rather than a flag, so that a case can also pass a mode other than the two
  // constants, such as 7.
  uint32_t echo;
  std::string keys;
  // Given without the line end. The test waits for it followed by "\r\n", as the terminal turns
  // the child's newline into both characters.
  std::string report;
};

// The child and the test walk through the same steps in lockstep, so a step's keys are sent only
// after the report of the step before it.
struct Case {
  const char* name;
  bool start_without_echo;  // the terminal's state before the first read
  std::vector<Step> steps;
  std::string screen;  // the whole terminal output
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Compares field by field, since a memcmp of the whole structure would also look at padding bytes.
bool SameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// The child's side: perform the reads, print what each returned and whether
// the terminal settings came back unchanged.
int RunSteps(const Case& c) {
  // Turning echo off beforehand shows whether a read restores the state it found: one that simply
  // switched echo on at the end would be reported as "changed".
  if (c.start_without_echo) {
    termios t{};
    tcgetattr(0, &t);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(0, TCSANOW, &t);
  }
  for (const Step& step : c.steps) {
    termios before{};
    termios after{};
    tcgetattr(0, &before);
    char buffer[256];
    // The filler makes bytes that the read did not write visible in the report, where zeros would
    // pass for a terminator.
    std::memset(buffer, '#', sizeof buffer);
    const uint64_t n = step.line ? v3LineRead(buffer, step.size, step.echo)
                                 : v3KeyRead(buffer, step.size, step.echo);
    tcgetattr(0, &after);
    std::string text;
    if (step.line) {
      text = buffer;  // must be terminated
    } else if (n != kV3InputEnded) {
      // Keys are taken by count, without relying on a terminator. When input has ended, n is a
      // marker and not a length, so the text stays empty.
      text.assign(buffer, n);
    }
    // Printing n as signed shows kV3InputEnded as -1.
    std::printf("n=%lld [%s] %s\n", static_cast<long long>(n), text.c_str(),
                SameSettings(before, after) ? "kept" : "changed");
    // The test types the next keys only after it has seen this report, so a report held back in
    // the buffer would leave both sides waiting.
    std::fflush(stdout);
  }
  return 0;
}

// The terminal settings each read switches to while it waits for keys.
bool InReadMode(const termios& t, const Step& step) {
  const bool canonical = (t.c_lflag & ICANON) != 0;
  const bool echo = (t.c_lflag & ECHO) != 0;
  // ECHONL tells a waiting line read from a terminal merely left in line mode with echo on. It
  // also makes Enter visible when echo is off, hence the "\r\n" on the screen of LineHidden.
  const bool newline_echo = (t.c_lflag & ECHONL) != 0;
  return canonical == step.line && echo == (step.echo != kV3EchoOff) && newline_echo;
}

// k100 is longer than the 64-byte size used with it, and k63 is the part that fits beside the
// terminator.
const std::string k100(100, 'a');
const std::string k63(63, 'a');

class KeyboardOnTerminal : public testing::TestWithParam<Case> {};

TEST_P(KeyboardOnTerminal, ReadsAndRestores) {
  const Case& c = GetParam();
  tvxtest::Pty pty;
  ASSERT_TRUE(pty.StartFunction([&] { return RunSteps(c); }));
  for (const Step& step : c.steps) {
    // Keys typed before the child switched modes would be echoed by the old
    // settings.
    ASSERT_TRUE(pty.WaitForMode([&](const termios& t) { return InReadMode(t, step); }))
        << step.keys << "\n" << pty.output();
    ASSERT_TRUE(pty.Write(step.keys));
    // The report comes after the child has read the settings again, so the next WaitForMode cannot
    // mistake the finished read's mode for the next one.
    ASSERT_TRUE(pty.WaitFor(step.report + "\r\n")) << pty.output();
  }
  EXPECT_EQ(pty.Wait(), 0);
  // Comparing the whole output also catches hidden keys that were echoed and echoes that came
  // twice.
  EXPECT_EQ(pty.output(), c.screen);
}

// The screen text holds the echoed keys and the reports in order. In KeysTypedAheadAreDropped both
// x and y are echoed, but the first read returns x and the next line is only z, so y was
// discarded. In LongLineIsCutAndConsumedWhole 63 of 100 characters are returned and the other 37
// must not leak into the next read. The character \x04 is Ctrl-D, which ends the input when typed
// on an empty line.
const Case kCases[] = {
    {"KeyWithoutEnterEchoed", false, {{false, 1, kV3EchoOn, "x", "n=1 [x] kept"}}, "xn=1 [x] kept\r\n"},
    {"KeyHidden", false, {{false, 1, kV3EchoOff, "x", "n=1 [x] kept"}}, "n=1 [x] kept\r\n"},
    {"KeyHiddenFromAHiddenTerminal", true, {{false, 1, kV3EchoOff, "q", "n=1 [q] kept"}},
     "n=1 [q] kept\r\n"},
    {"KeyEchoedOnAHiddenTerminal", true, {{false, 1, kV3EchoOn, "q", "n=1 [q] kept"}},
     "qn=1 [q] kept\r\n"},
    {"SeveralKeys", false, {{false, 3, kV3EchoOn, "abc", "n=3 [abc] kept"}}, "abcn=3 [abc] kept\r\n"},
    {"KeysTypedAheadAreDropped",
     false,
     {{false, 1, kV3EchoOn, "xy", "n=1 [x] kept"}, {true, 64, kV3EchoOn, "z\n", "n=1 [z] kept"}},
     "xyn=1 [x] kept\r\nz\r\nn=1 [z] kept\r\n"},
    {"LineEchoed", false, {{true, 64, kV3EchoOn, "hello\n", "n=5 [hello] kept"}},
     "hello\r\nn=5 [hello] kept\r\n"},
    {"LineHidden", false, {{true, 64, kV3EchoOff, "secret\n", "n=6 [secret] kept"}},
     "\r\nn=6 [secret] kept\r\n"},
    {"LineEchoedOnAHiddenTerminal", true, {{true, 64, kV3EchoOn, "hi\n", "n=2 [hi] kept"}},
     "hi\r\nn=2 [hi] kept\r\n"},
    {"LineAnyOtherModeEchoes", false, {{true, 64, 7, "hi\n", "n=2 [hi] kept"}},
     "hi\r\nn=2 [hi] kept\r\n"},
    {"EmptyLine", false, {{true, 64, kV3EchoOn, "\n", "n=0 [] kept"}}, "\r\nn=0 [] kept\r\n"},
    {"LongLineIsCutAndConsumedWhole",
     false,
     {{true, 64, kV3EchoOn, k100 + "\n", "n=63 [" + k63 + "] kept"},
      {true, 64, kV3EchoOn, "next\n", "n=4 [next] kept"}},
     k100 + "\r\nn=63 [" + k63 + "] kept\r\nnext\r\nn=4 [next] kept\r\n"},
    {"SizeOneWaitsForEnter",
     false,
     {{true, 1, kV3EchoOn, "abc\n", "n=0 [] kept"}, {true, 64, kV3EchoOn, "next\n", "n=4 [next] kept"}},
     "abc\r\nn=0 [] kept\r\nnext\r\nn=4 [next] kept\r\n"},
    {"EndOfInputGivesMinusOneAndEmptyText", false, {{true, 64, kV3EchoOn, "\x04", "n=-1 [] kept"}},
     "n=-1 [] kept\r\n"},
};

// The case name becomes part of the test name, so it must be unique and consist of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Pty, KeyboardOnTerminal, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// Puts another file on descriptor 0 for one test and the old one back after.
class StdinFrom {
 public:
  // The old descriptor 0 is duplicated before dup2 replaces it. The caller keeps ownership of fd
  // and still has to close it.
  explicit StdinFrom(int fd) : saved_(dup(0)) { dup2(fd, 0); }
  ~StdinFrom() {
    dup2(saved_, 0);
    close(saved_);
  }
  // A copy would restore descriptor 0 and close saved_ a second time.
  StdinFrom(const StdinFrom&) = delete;
  StdinFrom& operator=(const StdinFrom&) = delete;

 private:
  int saved_;
};

TEST(KeyboardOffTerminal, EchoOnIsRefusedAtOnceWithoutReading) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "abc\n", 4), 4);
  // With the writing end closed, a read beyond the data sees end of input instead of blocking.
  close(fds[1]);
  std::string rest;
  {
    StdinFrom in(fds[0]);
    char buffer[16] = "zzz";
    EXPECT_EQ(v3KeyRead(buffer, 1, kV3EchoOn), 0u);
    EXPECT_EQ(v3LineRead(buffer, sizeof buffer, kV3EchoOn), 0u);
    EXPECT_STREQ(buffer, "");
    char left[16];
    // Reads the pipe directly: all four bytes must still be there, which shows that the refused
    // calls took none.
    const ssize_t n = read(0, left, sizeof left);
    if (n > 0) rest.assign(left, static_cast<size_t>(n));
  }
  close(fds[0]);
  EXPECT_EQ(rest, "abc\n");
}

TEST(KeyboardOffTerminal, HiddenReadsTakeInputFromAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "pass\nkey", 8), 8);
  close(fds[1]);
  {
    StdinFrom in(fds[0]);
    char line[16];
    // The line read must leave the bytes after the newline available, because the key read below
    // expects all of "key".
    EXPECT_EQ(v3LineRead(line, sizeof line, kV3EchoOff), 4u);
    EXPECT_STREQ(line, "pass");
    char keys[3] = {};
    EXPECT_EQ(v3KeyRead(keys, 3, kV3EchoOff), 3u);
    EXPECT_EQ(std::string(keys, 3), "key");
    // The end of input has its own value, distinct from the 0 that stands for a refusal.
    EXPECT_EQ(v3KeyRead(keys, 1, kV3EchoOff), kV3InputEnded);
  }
  close(fds[0]);
}

TEST(KeyboardOffTerminal, EndOfFileGivesMinusOne) {
  const int null = open("/dev/null", O_RDONLY);
  ASSERT_GE(null, 0);
  {
    StdinFrom in(null);
    char buffer[8] = "zzzzzzz";
    EXPECT_EQ(v3LineRead(buffer, sizeof buffer, kV3EchoOff), kV3InputEnded);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(v3KeyRead(buffer, 4, kV3EchoOff), kV3InputEnded);
  }
  close(null);
}

TEST(KeyboardArguments, InvalidOnesAreRefused) {
  char buffer[8];
  EXPECT_EQ(v3KeyRead(nullptr, 1, kV3EchoOn), 0u);
  EXPECT_EQ(v3KeyRead(buffer, 0, kV3EchoOn), 0u);
  // A key read refuses an echo mode of 2, whereas a line read takes other modes as echo on, as
  // LineAnyOtherModeEchoes shows with 7.
  EXPECT_EQ(v3KeyRead(buffer, 1, 2), 0u);
  EXPECT_EQ(v3LineRead(nullptr, 8, kV3EchoOn), 0u);
  EXPECT_EQ(v3LineRead(buffer, 0, kV3EchoOn), 0u);
}

}  // namespace
