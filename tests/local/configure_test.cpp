// The configuration dialogue on a real pseudo-terminal: a child runs a pass
// or one question group while the test types the answers, then the whole
// screen, the whole client.cfg, its permission bits and the status page are
// checked. Also a pass on a console whose input has ended.
#include "local/configure.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "local/settings.h"
#include "local/status_page.h"
#include "support/file_bytes.h"
#include "support/permission_bits.h"
#include "support/pty.h"
#include "support/work_dir.h"

namespace {

using tvxtest::PermissionBits;
using tvxtest::ReadBytes;
using tvxtest::WriteBytes;

// One exchange: what the dialogue prints before it waits, and what is typed.
struct Step {
  // Holds everything printed since the previous keys, error messages included, because the steps
  // are strung together into the full expected screen.
  std::string output;
  // A typed line includes its "\n". The end-of-input key "\x04" stands alone and leaves the cursor
  // on the prompt's line.
  std::string keys;
  bool hidden = false;  // typed while echo is off
};

// kWholePass runs the complete dialogue; the other values call one question group directly, which
// needs the configuration loaded beforehand.
enum class Group { kWholePass, kUserAndTeam, kNetworking, kAdvanced };

struct Case {
  const char* name;
  Group group;
  // Both figures go into g_settings before the dialogue starts. With 0 in both, the memory
  // question offers no figure and no default.
  uint32_t physical_mib;
  uint32_t indicated_mib;
  std::string before;  // client.cfg when the dialogue starts (mode 0644)
  std::vector<Step> steps;
  // Compared byte for byte, so order counts. Changed keys keep their place, new keys go to the end
  // of their section and new sections to the end of the file, as when [settings] follows [http] in
  // UserAndTeamTyped. Keeping a default with Enter adds no key: AdvancedWithoutAMemoryFigure ends
  // with no checkpoint, whereas the typed "n" in AdvancedOnA64MiBMachine does store
  // ignoredeadlines=no.
  std::string after;   // client.cfg afterwards
  // A save narrows the starting 0644 to 0600, so a remaining 0644 is a second sign that nothing
  // was saved.
  unsigned mode;       // its permission bits afterwards
  // An empty string still demands that the key exists, with an empty value; nullptr skips the
  // check.
  const char* password;  // what proxy_passwd unscrambles to, or nullptr
};

// GoogleTest finds this overload by argument type and shows the case name in failure messages
// instead of raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Builds the stored form of a password: each byte plus 0x80, then a closing 0xff. For example 'k'
// (0x6B) becomes 0xEB. An empty password is stored as an empty value, not as a lone 0xff; see
// ProxyWithoutUserNameAsksNoPassword.
std::string Scrambled(const std::string& plain) {
  std::string out;
  for (const char c : plain) out += static_cast<char>(static_cast<unsigned char>(c) + 0x80);
  return out + '\xff';
}

// What the terminal shows for text the program writes: every "\n" as "\r\n".
std::string OnScreen(const std::string& text) {
  std::string out;
  for (const char c : text) {
    // The carriage return goes in front of the line feed, which the next line adds along with
    // every other character.
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The echo of typed keys: everything but the end-of-input key, or with echo
// off only the line end.
std::string Echo(const Step& step) {
  std::string shown;
  for (const char c : step.keys) {
    // The terminal consumes this key to signal end of input and does not show it.
    if (c == '\x04') continue;
    // With echo off the line end still appears, so "s3cret pw\n" adds just "\r\n" to the screen.
    if (!step.hidden || c == '\n') shown += c;
  }
  return OnScreen(shown);
}

// The result becomes the child's exit status, which the test expects to be 0.
int RunGroup(Group group) {
  switch (group) {
    case Group::kWholePass: return RunConfiguration();
    case Group::kUserAndTeam: return AskUserAndTeam();
    case Group::kNetworking: return AskNetworking();
    case Group::kAdvanced: return AskAdvanced();
  }
  // Reached only for a value outside the enum; being non-zero, it fails the test.
  return 99;
}

// The page a pass must leave: the one the page writer makes from the
// client.cfg the pass saved (the writer itself is checked on its own).
std::string PageForSavedSettings() {
  const std::string written = ReadBytes(kStatusPageFile);
  // Moves the pass's page aside so that the page read further down can only be one that
  // WriteStatusPage made here. If the pass left no page, this rename throws and the test fails.
  std::filesystem::rename(kStatusPageFile, "written.html");
  // Reloading from disk bases the expected page on what was saved, not on anything this process
  // still holds in g_config.
  v3ConfigFree(&g_config);
  v3ConfigLoad(&g_config, "client.cfg");
  WriteStatusPage();
  v3ConfigFree(&g_config);
  const std::string expected = ReadBytes(kStatusPageFile);
  // Puts the pass's page back. Callers read it in the same EXPECT_EQ that calls this function, and
  // the two arguments may be evaluated in either order.
  std::filesystem::rename("written.html", kStatusPageFile);
  // Two missing pages would both read as empty and compare equal, so an empty result is replaced
  // by text that no page matches.
  return expected.empty() ? "(no page)" : expected;
}

const std::string kAllowBig =
    "Allow receipt of work assignments and return of work results greater than\n"
    " 5MB in size (such work units may have large memory demands) (no/yes) [no]? ";
const std::string kIgnoreDeadlines =
    "Ignore any deadline information (mainly useful if\n"
    " system clock frequently has errors) (no/yes) [no]? ";
// Each refusal is followed by the same question again, so the steps join this message and the
// repeated prompt.
const std::string kBadChoice = "Answer given is not valid. Please enter one of the listed options.\n";
// WholePass types 2 and 31, the nearest values outside the range, before 30, which is accepted.
const std::string kBadCheckpoint =
    "Invalid value entered. Please enter an integer between 3 and 30 or just press enter.\n";
const std::string kCheckpoint15 = "Interval, in minutes, between checkpoints (3-30) [15]? ";

// The deadline answer decides what follows. "yes" stores type=2 and leads to the question about
// batches; "no" leads to the -advmethods question instead, where "yes" stores type=3 and "no"
// stores type=0. The memory answer depends on the machine: with 512 available, 32 draws a remark
// and is stored as 64, while with 64 available it is stored as 32. For the priority, "low" is
// stored as 96 and "idle" as 0.
const Case kCases[] = {
    {"WholePass",
     Group::kWholePass,
     512,
     512,
     "[settings]\nusername=Anonymous\nteam=0\nasknet=no\n\n[http]\nactive=no\nhost=localhost\nport=8080\n\n",
     {
         {"User name [Anonymous]? ", "Tab\tName\n"},
         {"\nInvalid user name entered. Please enter one containing only letters,\n"
          "numbers, and standard punctuation.\nUser name [Anonymous]? ",
          "John Smith\n"},
         {"Spaces have been converted to underscores (John_Smith).\nTeam Number [0]? ", "12a\n"},
         {"Invalid team number entered. Please enter only a number or just press enter.\nTeam Number [0]? ", "\n"},
         {"Ask before fetching/sending work (no/yes) [no]? ", "\n"},
         {"Use proxy (yes/no) [no]? ", "ye\n"},
         {kBadChoice + "Use proxy (yes/no) [no]? ", "Y\n"},
         {"Proxy Name [localhost]? ", "127.0.0.1\n"},
         {"Proxy Port [8080]? ", "3128\n"},
         {"Use username & password with proxy (yes/no)? ", "yes\n"},
         {"Proxy Username? ", "alice\n"},
         {"Proxy Password? ", "bad\tpw\n", true},
         {"\nInvalid password entered. Please enter one containing only letters,\n"
          "numbers, and standard punctuation.\nProxy Password? ",
          "s3cret pw\n", true},
         {kAllowBig, "\x04"},  // end of input: keeps the value
         {"Change advanced options (yes/no) [no]? ", "yes\n"},
         {"Core Priority (idle/low) [idle]? ", "low\n"},
         {"Disable highly optimized assembly code (no/yes) [no]? ", "\n"},
         {kCheckpoint15, "2\n"},
         {kBadCheckpoint + kCheckpoint15, "31\n"},
         {kBadCheckpoint + kCheckpoint15, "30\n"},
         {"Memory, in MB, to indicate (512 available) [512]? ", "32\n"},
         {"Is low... units commonly take 64.\nRequest work units without deadlines (no/yes) [no]? ", "yes\n"},
         {"Minimize networking -- get and submit work in batches (no/yes) [no]? ", "y\n"},
         {kIgnoreDeadlines, "\n"},
         {"Machine ID (1-8) [1]? ", "0\n"},
         {"Machine ID (1-8) [1]? ", "9\n"},
         {"Machine ID (1-8) [1]? ", "x\n"},
         {"Machine ID (1-8) [1]? ", "3\n"},
     },
     "[settings]\nusername=John_Smith\nteam=0\nasknet=no\nmachineid=3\n\n"
     "[http]\nactive=yes\nhost=127.0.0.1\nport=3128\nusepasswd=yes\nproxy_name=alice\nproxy_passwd=" +
         Scrambled("s3cret pw") +
         "\n\n"
         "[core]\npriority=96\ncheckpoint=30\n\n"
         "[clienttype]\nmemory=64\ntype=2\nnonet=yes\n\n",
     0600,
     "s3cret pw"},
    {"UserAndTeamTyped",
     Group::kUserAndTeam,
     0,
     0,
     "[http]\nactive=no\n\n",
     {
         {"User Name? ", "Ann Lee \n"},
         {"Spaces have been converted to underscores (Ann_Lee_).\nTeam Number? ", "1234567890123\n"},
         {"Invalid team number entered. Please enter only a number or just press enter.\nTeam Number? ", "42\n"},
     },
     "[http]\nactive=no\n\n[settings]\nusername=Ann_Lee_\nteam=42\n\n",
     0600,
     nullptr},
    {"ProxyWithoutUserNameAsksNoPassword",
     Group::kNetworking,
     0,
     0,
     "[settings]\nusername=Ann\nasknet=no\n\n[http]\nactive=yes\nhost=127.0.0.1\nport=3128\nusepasswd=no\n"
     "proxy_passwd=" + Scrambled("old") + "\n\n",
     {
         {"Ask before fetching/sending work (no/yes) [no]? ", "yesplease\n"},
         {"Use proxy (yes/no) [yes]? ", "\n"},
         {"Proxy Name [127.0.0.1]? ", "\n"},
         {"Proxy Port [3128]? ", "\n"},
         {"Use username & password with proxy [no]? ", "y\n"},
         {"Proxy Username? ", "\n"},
         {kAllowBig, "YES\n"},
     },
     "[settings]\nusername=Ann\nasknet=yes\nbigpackets=yes\n\n"
     "[http]\nactive=yes\nhost=127.0.0.1\nport=3128\nusepasswd=yes\nproxy_passwd=\n\n",
     0600,
     ""},
    {"StoredProxyUserKeepsItsPasswordOnEnter",
     Group::kNetworking,
     0,
     0,
     "[http]\nactive=yes\nhost=127.0.0.1\nport=3128\nusepasswd=yes\nproxy_name=bob\nproxy_passwd=" +
         Scrambled("kept") + "\n\n",
     {
         {"Ask before fetching/sending work (no/yes) [no]? ", "\n"},
         {"Use proxy (yes/no) [yes]? ", "\n"},
         {"Proxy Name [127.0.0.1]? ", "\n"},
         {"Proxy Port [3128]? ", "\n"},
         {"Use username & password with proxy [yes]? ", "\n"},
         {"Proxy Username [bob]? ", "\n"},
         {"Proxy Password? ", "\n", true},
         {kAllowBig, "\n"},
     },
     "[http]\nactive=yes\nhost=127.0.0.1\nport=3128\nusepasswd=yes\nproxy_name=bob\nproxy_passwd=" +
         Scrambled("kept") + "\n\n",
     0600,
     "kept"},
    // Extra blank lines between sections: a save would tidy them away, so
    // the unchanged file shows that nothing was saved.
    {"AdvancedDeclinedLeavesTheFileAlone",
     Group::kAdvanced,
     512,
     512,
     "[settings]\nusername=Ann\n\n\n\n[core]\npriority=96\ncheckpoint=20\n\n\n[clienttype]\ntype=2\n\n\n",
     {
         {"Change advanced options (yes/no) [no]? ", "ye\n"},
         {kBadChoice + "Change advanced options (yes/no) [no]? ", "no\n"},
     },
     "[settings]\nusername=Ann\n\n\n\n[core]\npriority=96\ncheckpoint=20\n\n\n[clienttype]\ntype=2\n\n\n",
     0644,
     nullptr},
    {"AdvancedOnA64MiBMachine",
     Group::kAdvanced,
     64,
     64,
     "[settings]\nusername=Ann\nmachineid=2\n\n[core]\npriority=96\ncheckpoint=20\n\n"
     "[clienttype]\ntype=2\nnonet=yes\n\n",
     {
         {"Change advanced options (yes/no) [no]? ", "Y\n"},
         {"Core Priority (idle/low) [low]? ", "\n"},
         {"Disable highly optimized assembly code (no/yes) [no]? ", "yes\n"},
         {"Interval, in minutes, between checkpoints (3-30) [20]? ", "\n"},
         {"Memory, in MB, to indicate (64 available) [64]? ", "abc\n"},
         {"Invalid value entered. Please enter an integer.\nMemory, in MB, to indicate (64 available) [64]? ",
          "32\n"},
         {"Request work units without deadlines (no/yes) [yes]? ", "no\n"},
         {"Set -advmethods flag always, requesting new advanced\n"
          "  scientific cores and/or work units if available (no/yes) [no]? ",
          "yes\n"},
         {kIgnoreDeadlines, "n\n"},
         {"Machine ID (1-8) [2]? ", "\n"},
     },
     "[settings]\nusername=Ann\nmachineid=2\n\n[core]\npriority=96\ncheckpoint=20\ndisableassembly=yes\n"
     "ignoredeadlines=no\n\n[clienttype]\ntype=3\nnonet=yes\nmemory=32\n\n",
     0600,
     nullptr},
    {"AdvancedWithoutAMemoryFigure",
     Group::kAdvanced,
     0,
     0,
     "[settings]\nusername=Ann\n\n[clienttype]\ntype=3\n\n",
     {
         {"Change advanced options (yes/no) [no]? ", "yes\n"},
         {"Core Priority (idle/low) [idle]? ", "i\n"},
         {"Disable highly optimized assembly code (no/yes) [no]? ", "\n"},
         {kCheckpoint15, "\n"},
         {"Memory, in MB, to indicate? ", "48\n"},
         {"Request work units without deadlines (no/yes) [no]? ", "\n"},
         {"Set -advmethods flag always, requesting new advanced\n"
          "  scientific cores and/or work units if available (no/yes) [yes]? ",
          "no\n"},
         {kIgnoreDeadlines, "\n"},
         {"Machine ID (1-8) [1]? ", "8\n"},
     },
     "[settings]\nusername=Ann\nmachineid=8\n\n[clienttype]\ntype=0\nmemory=48\n\n[core]\npriority=0\n\n",
     0600,
     nullptr},
};

class DialogueOnTerminal : public testing::TestWithParam<Case> {
 protected:
  // GoogleTest builds a new fixture for every parameter, so this member exists before the test
  // body writes its files and is destroyed after it.
  tvxtest::WorkDir dir_;
};

// Looks at the ECHO bit alone; WaitForMode uses it to learn when the password prompt has taken
// effect.
bool EchoOff(const termios& t) { return (t.c_lflag & ECHO) == 0; }

// Prepares the files, starts the dialogue in a child and plays the steps while adding up the
// expected screen. After the child ends, it compares the screen, the saved file, its mode, the
// password and the status page.
TEST_P(DialogueOnTerminal, ScreenAndSettings) {
  const Case& c = GetParam();
  WriteBytes("client.cfg", c.before);
  // Sets the mode explicitly, because the one a new file gets depends on the umask.
  ASSERT_EQ(chmod("client.cfg", 0644), 0);
  // This marker must survive a single question group and be replaced by a whole pass.
  WriteBytes(kStatusPageFile, "old page\n");

  tvxtest::Pty pty;
  // The function runs in the child, so its changes to g_settings and g_config stay there. The test
  // sees only the screen, the files and the exit status, and must load client.cfg itself to look
  // at a stored value.
  ASSERT_TRUE(pty.StartFunction([&] {
    g_settings.physical_memory_mib = c.physical_mib;
    g_settings.indicated_memory_mib = c.indicated_mib;
    v3ConfigFree(&g_config);
    // A question group works on the configuration already in memory. A whole pass starts with none
    // and reads client.cfg itself, as its prompts show by offering the stored values.
    if (c.group != Group::kWholePass) v3ConfigLoad(&g_config, "client.cfg");
    return RunGroup(c.group);
  }));
  std::string screen;
  for (const Step& step : c.steps) {
    // Typing only after the prompt has appeared keeps the echo behind it, so the screen has one
    // predictable order.
    ASSERT_TRUE(pty.WaitFor(OnScreen(step.output))) << pty.output();
    // Keys typed before echo is off would be shown by the old settings.
    if (step.hidden) {
      ASSERT_TRUE(pty.WaitForMode(EchoOff)) << pty.output();
    }
    ASSERT_TRUE(pty.Write(step.keys));
    screen += OnScreen(step.output) + Echo(step);
  }
  EXPECT_EQ(pty.Wait(), 0);
  // Compared once the child has ended, so text printed after the last answer counts as well.
  EXPECT_EQ(pty.output(), screen);

  EXPECT_EQ(ReadBytes("client.cfg"), c.after);
  EXPECT_EQ(PermissionBits("client.cfg"), c.mode);
  if (c.password != nullptr) {
    ASSERT_EQ(v3ConfigLoad(&g_config, "client.cfg"), 0);
    const char* stored = v3ConfigGet(&g_config, "http", "proxy_passwd");
    ASSERT_NE(stored, nullptr);
    char plain[128] = {};
    // The strict comparison leaves room for the zero byte, so the copy below cannot cut the
    // password short.
    ASSERT_LT(std::string(stored).size(), sizeof plain);
    std::snprintf(plain, sizeof plain, "%s", stored);
    // Works in place, which is why the stored text was first copied into a buffer of the test's
    // own.
    UnscramblePassword(plain);
    EXPECT_STREQ(plain, c.password);
    v3ConfigFree(&g_config);
  }
  if (c.group == Group::kWholePass) {
    EXPECT_EQ(ReadBytes(kStatusPageFile), PageForSavedSettings());
  } else {
    EXPECT_EQ(ReadBytes(kStatusPageFile), "old page\n");  // only a whole pass writes the page
  }
}

// The last argument names each run after its case, so one dialogue can be picked with a test
// filter. GoogleTest requires these names to be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Pty, DialogueOnTerminal, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// A console whose input has ended answers every question with Enter: the
// pass runs through once and keeps every value, the stored proxy password
// included.
enum class EndedInput { kNullDevice, kClosedTerminal };

// Serves both the failure messages and the test names, so the two agree.
const char* NameOf(EndedInput input) {
  return input == EndedInput::kNullDevice ? "NullDevice" : "ClosedTerminal";
}
void PrintTo(EndedInput input, std::ostream* os) { *os << NameOf(input); }

// Standard input on a terminal whose other side has gone: reads end at once.
bool StdinFromClosedTerminal() {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  // The other side can be opened only after grantpt and unlockpt have succeeded, in that order.
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
  const char* name = ptsname(master);
  if (name == nullptr) return false;
  // Must come before the master is closed, since the name stops working then. O_NOCTTY keeps this
  // terminal from becoming the controlling one.
  const int terminal = open(name, O_RDWR | O_NOCTTY);
  if (terminal < 0) return false;
  // Closing the last master descriptor hangs up the terminal, which is what makes reads on the
  // other side end.
  close(master);
  // dup2 returns the new descriptor, so success on standard input is 0.
  return dup2(terminal, 0) == 0;
}

bool StdinFromNullDevice() {
  const int null_device = open("/dev/null", O_RDONLY);
  return null_device >= 0 && dup2(null_device, 0) == 0;
}

class DialogueOnEndedInput : public testing::TestWithParam<EndedInput> {
 protected:
  tvxtest::WorkDir dir_;
};

TEST_P(DialogueOnEndedInput, OnePassKeepsEveryValue) {
  // Every question of the pass except the one on large packets has a stored value here, so a value
  // lost to an empty answer would change the file.
  const std::string settings =
      "[settings]\nusername=Ann\nteam=5\nasknet=no\n\n"
      "[http]\nactive=yes\nhost=127.0.0.1\nport=3128\nusepasswd=yes\nproxy_name=bob\nproxy_passwd=" +
      Scrambled("kept") + "\n\n";
  WriteBytes("client.cfg", settings);

  tvxtest::Pty pty;
  const EndedInput input = GetParam();
  ASSERT_TRUE(pty.StartFunction([&] {
    // Only standard input is replaced. Output still goes to the pseudo-terminal, where the test
    // can read it.
    const bool redirected = input == EndedInput::kNullDevice ? StdinFromNullDevice() : StdinFromClosedTerminal();
    // Differs from 0 and from RunGroup's 99, so a failed setup is not taken for a result of the
    // dialogue.
    if (!redirected) return 98;
    return RunConfiguration();
  }));
  EXPECT_EQ(pty.Wait(), 0);
  // Nothing is typed, so there is no echo and no line end between prompts. Each question appears
  // once, which shows that ended input does not make the dialogue ask again, and the default "no"
  // at the end skips the advanced questions.
  EXPECT_EQ(pty.output(), OnScreen("User name [Ann]? Team Number [5]? Ask before fetching/sending work (no/yes) [no]? "
                                   "Use proxy (yes/no) [yes]? Proxy Name [127.0.0.1]? Proxy Port [3128]? "
                                   "Use username & password with proxy [yes]? Proxy Username [bob]? "
                                   "Proxy Password? " +
                                   kAllowBig + "Change advanced options (yes/no) [no]? "));
  // The text already has the single blank line after each section that a save leaves, so keeping
  // every value gives back the same bytes.
  EXPECT_EQ(ReadBytes("client.cfg"), settings);
  EXPECT_EQ(PermissionBits("client.cfg"), 0600u);
  EXPECT_EQ(ReadBytes(kStatusPageFile), PageForSavedSettings());
}

INSTANTIATE_TEST_SUITE_P(Pty, DialogueOnEndedInput,
                         testing::Values(EndedInput::kNullDevice, EndedInput::kClosedTerminal),
                         [](const testing::TestParamInfo<EndedInput>& info) { return NameOf(info.param); });

}  // namespace
