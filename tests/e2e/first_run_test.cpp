// A volunteer's first runs of the real tvx5: with -configonly and no
// client.cfg at all, the defaults and the whole dialogue on a terminal;
// with only the deployment section, the dialogue, a user ID from the
// server and one whole unit with -oneunit.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "e2e/e2e_harness.h"

namespace {

using tvxtest::Deployment;
using tvxtest::InOrder;
using tvxtest::LaunchLines;
using tvxtest::OffScreen;
using tvxtest::OpeningAndBanner;
using tvxtest::Pty;
using tvxtest::WithoutStamps;
using tvxtest::Volunteer;

// One question of the dialogue and the keys typed at it.
struct Exchange {
  // Written with plain "\n"; Converse turns it into the terminal's form before waiting.
  std::string prompt;  // what the client shows before it reads
  std::string keys;    // what the volunteer types, Enter included
  // Not waited for in Converse: it only becomes part of the expected text, which the test compares
  // at the end.
  std::string reply;   // what the client shows after the answer
};

// Plays the dialogue and returns the console text it makes (prompts,
// echoed keys, replies).
std::string Converse(Pty* pty, const std::vector<Exchange>& dialogue) {
  // Keys are sent only once their prompt has shown, so the terminal's echo falls behind the
  // prompt, where the expected text has it. The checks are EXPECTs because a function returning a
  // value cannot use ASSERT; after a missed prompt the dialogue therefore goes on.
  std::string screen;
  for (const Exchange& e : dialogue) {
    EXPECT_TRUE(pty->WaitFor(tvxtest::OnScreen(e.prompt))) << e.prompt << "\n" << pty->output();
    EXPECT_TRUE(pty->Write(e.keys));
    screen += e.prompt + e.keys + e.reply;
  }
  return screen;
}

// The machine's own memory appears twice, as the amount available and as the default, so the
// prompt has to be built at run time.
std::string MemoryPrompt() {
  const std::string mib = std::to_string(tvxtest::PhysicalMib());
  return "Memory, in MB, to indicate (" + mib + " available) [" + mib + "]? ";
}

// The line breaks and leading blanks inside these three prompts belong to the client's text and
// are compared exactly.
const char kBigPackets[] =
    "Allow receipt of work assignments and return of work results greater than\n 5MB in size (such work units may "
    "have large memory demands) (no/yes) [no]? ";
const char kAdvMethods[] =
    "Set -advmethods flag always, requesting new advanced\n  scientific cores and/or work units if available "
    "(no/yes) [no]? ";
const char kIgnoreDeadlines[] =
    "Ignore any deadline information (mainly useful if\n system clock frequently has errors) (no/yes) [no]? ";

// Covers the dialogue's refusals and corrections, then checks the same run from three sides: the
// screen, the log and the files left behind. The user ID is put in place beforehand, so no server
// is needed.
TEST(FirstRunTest, ConfigureOnlyWithoutSettingsWritesDefaultsAndAsks) {
  Volunteer home;
  const uint64_t id = 0x00C0FFEE12345678;
  // The file holds the ID as eight raw bytes in the machine's own byte order. The ID's top byte is
  // zero, so the settings lines below must show it as C0FFEE12345678, without leading zeros.
  home.Write("machinedependent.dat", std::string(reinterpret_cast<const char*>(&id), sizeof id));

  Pty pty;
  ASSERT_TRUE(home.Start(&pty, {"-configonly"}));
  // A refused answer brings the same question again, so those questions are listed twice. "John
  // Smith" is repaired and the dialogue moves on, "ye" is no accepted short form of yes, and 31 is
  // the first value above the checkpoint range.
  const std::string dialogue = Converse(
      &pty,
      {
          {"User name [Anonymous]? ", "a\tb\n",
           "\nInvalid user name entered. Please enter one containing only letters,\nnumbers, and standard "
           "punctuation.\n"},
          {"User name [Anonymous]? ", "John Smith\n", "Spaces have been converted to underscores (John_Smith).\n"},
          {"Team Number [0]? ", "12a\n",
           "Invalid team number entered. Please enter only a number or just press enter.\n"},
          {"Team Number [0]? ", "42\n", ""},
          {"Ask before fetching/sending work (no/yes) [no]? ", "\n", ""},
          {"Use proxy (yes/no) [no]? ", "ye\n", "Answer given is not valid. Please enter one of the listed options.\n"},
          {"Use proxy (yes/no) [no]? ", "no\n", ""},
          {kBigPackets, "\n", ""},
          {"Change advanced options (yes/no) [no]? ", "yes\n", ""},
          {"Core Priority (idle/low) [idle]? ", "low\n", ""},
          {"Disable highly optimized assembly code (no/yes) [no]? ", "\n", ""},
          {"Interval, in minutes, between checkpoints (3-30) [15]? ", "31\n",
           "Invalid value entered. Please enter an integer between 3 and 30 or just press enter.\n"},
          {"Interval, in minutes, between checkpoints (3-30) [15]? ", "20\n", ""},
          {MemoryPrompt(), "\n", ""},
          {"Request work units without deadlines (no/yes) [no]? ", "\n", ""},
          {kAdvMethods, "\n", ""},
          {kIgnoreDeadlines, "\n", ""},
          // Machine ID 7 is no other test's: ending a run releases the guard
          // file of its machine ID.
          {"Machine ID (1-8) [1]? ", "7\n", ""},
      });
  // Ended by the SIGTERM the client sends itself, before any handler exists.
  EXPECT_EQ(pty.Wait(), 128 + 15);
  // Reads what the client wrote just before it ended; without this the comparison could miss the
  // last lines.
  ASSERT_TRUE(pty.ReadToEnd());

  // The log's part before the dialogue, kept apart because prompts, keys and replies go to the
  // screen but not into the log.
  const std::string log = OpeningAndBanner() + LaunchLines(home.path(), {"-configonly"}) +
                          "[T] Configuring Tarvex...\n\n";
  const std::string settings_lines =
      "\n"
      "[T] - Ask before connecting: No\n"
      "[T] - User name: John_Smith (Team 42)\n"
      "[T] - User ID: C0FFEE12345678\n"
      "[T] - Machine ID: 7\n"
      "[T] \n"
      "[T] -configonly flag given, so exiting.\n";
  // Compared as a whole, so an extra, missing or misplaced line anywhere in the run fails the
  // test.
  EXPECT_EQ(WithoutStamps(OffScreen(pty.output())),
            tvxtest::kNotice + "Tarvex User Configuration\n\n" + log + dialogue + settings_lines);
  EXPECT_EQ(WithoutStamps(home.Read("TVXlog.txt")), log + settings_lines);
  // Only some answers are stored: low priority becomes 96 and the interval 20, while questions
  // answered with Enter, such as big packets and memory, leave no line. The proxy's host and port
  // are present although the proxy is off.
  EXPECT_EQ(home.Read("client.cfg"),
            "[settings]\nusername=John_Smith\nteam=42\nasknet=no\nmachineid=7\n\n"
            "[http]\nactive=no\nhost=localhost\nport=8080\n\n"
            "[core]\npriority=96\ncheckpoint=20\n\n");
  // Readable and writable by the owner alone, with no other mode bit set.
  EXPECT_EQ(tvxtest::PermissionBits(home / "client.cfg"), 0600u);
  // Configured, not started: no queue, no work directory, no benchmark.
  EXPECT_FALSE(home.Has("queue.dat"));
  EXPECT_FALSE(home.Has("work"));
  // The status page is written even by a run that only configures.
  EXPECT_TRUE(home.Has("MyTarvex.html"));
}

// Follows one volunteer from a bare deployment section to an accepted result. The client gets its
// user ID before the dialogue begins, then fetches the core, works the unit and exits by itself
// because of -oneunit.
TEST(FirstRunTest, DeploymentOnlyGetsAnIdAndWorksOneUnit) {
  Deployment deployment;
  ASSERT_TRUE(deployment.Start());
  Volunteer home;
  // The server must already be running here, since its ports go into the file. With a client.cfg
  // present but no settings in it, the name and team prompts offer no default, unlike those of the
  // first test.
  home.Write("client.cfg", deployment.Section());

  Pty pty;
  const std::vector<std::string> words = {"-config", "-oneunit"};
  ASSERT_TRUE(home.Start(&pty, words));
  // Nearly every question is answered with Enter, to show that the defaults carry a whole unit.
  // "y" is taken as yes, and machine ID 2 replaces the default 1.
  const std::string dialogue = Converse(&pty, {
                                                  {"User Name? ", "Ann\n", ""},
                                                  {"Team Number? ", "7\n", ""},
                                                  {"Ask before fetching/sending work (no/yes) [no]? ", "\n", ""},
                                                  {"Use proxy (yes/no) [no]? ", "\n", ""},
                                                  {kBigPackets, "\n", ""},
                                                  {"Change advanced options (yes/no) [no]? ", "y\n", ""},
                                                  {"Core Priority (idle/low) [idle]? ", "\n", ""},
                                                  {"Disable highly optimized assembly code (no/yes) [no]? ", "\n", ""},
                                                  {"Interval, in minutes, between checkpoints (3-30) [15]? ", "\n", ""},
                                                  {MemoryPrompt(), "\n", ""},
                                                  {"Request work units without deadlines (no/yes) [no]? ", "\n", ""},
                                                  {kAdvMethods, "\n", ""},
                                                  {kIgnoreDeadlines, "\n", ""},
                                                  {"Machine ID (1-8) [1]? ", "2\n", ""},
                                              });
  // The longer limit covers everything after the dialogue: benchmark, core download, verification,
  // the unit itself and sending its result.
  EXPECT_EQ(pty.Wait(tvxtest::kUnitTimeout), 0);
  ASSERT_TRUE(pty.ReadToEnd());

  // Exactly one ID shows that the client did not ask for a second one after the dialogue. This is
  // an ASSERT because ids[0] is read below.
  const std::vector<std::string> ids = deployment.IssuedIds();
  ASSERT_EQ(ids.size(), 1u);
  // Printed before the dialogue, so it still names machine ID 1; the lines after the dialogue name
  // 2.
  const std::string start = OpeningAndBanner() + LaunchLines(home.path(), words) +
                            "[T] - Ask before connecting: No\n"
                            "[T] - User ID not found locally\n"
                            "[T] + Requesting User ID from server\n"
                            "[T] - Machine ID: 1\n"
                            "[T] \n"
                            "[T] Configuring Tarvex...\n\n";
  const std::string configured =
      "\n"
      "[T] - Ask before connecting: No\n"
      "[T] - User name: Ann (Team 7)\n"
      "[T] - User ID: " +
      ids[0] +
      "\n"
      "[T] - Machine ID: 2\n"
      "[T] \n"
      "[T] Work directory not found. Creating...\n"
      "[T] Could not open work queue, generating new queue...\n"
      "[T] + Benchmarking ...\n";
  const std::string screen = WithoutStamps(OffScreen(pty.output()));
  const std::string head = tvxtest::kNotice + "Tarvex User Configuration\n\n" + start + dialogue + configured;
  // Only the beginning is compared exactly, up to the benchmark line; InOrder checks the
  // milestones after it and allows other lines between them. If the screen is too short, substr
  // returns what there is and the comparison fails.
  EXPECT_EQ(screen.substr(0, head.size()), head);
  const std::string log = WithoutStamps(home.Read("TVXlog.txt"));
  // The same beginning without the notice, the title and the dialogue, which appear on the screen
  // only.
  EXPECT_EQ(log.substr(0, start.size() + configured.size()), start + configured);

  // The unit's road, in the log and on the screen alike.
  const std::vector<std::string> road = {
      "[T] + Benchmarking ...\n[T] - Preparing to get new work unit...\n[T] + Attempting to get work packet\n",
      "[T] - Successful: assigned to (127.0.0.1).\n",
      "[T] + Processing work unit\n[T] Core required: TvxCore_78.exe\n[T] Core not found.\n"
      "[T] - Core is not present or corrupted.\n[T] - Attempting to download new core...\n"
      "[T] + Downloading new core: TvxCore_78.exe\n",
      "[T] Verifying core Core_78.tvx...\n[T] Signature is VALID\n",
      "[T] + Core successfully engaged\n",
      "[T] + Processing work unit\n[T] Core required: TvxCore_78.exe\n[T] Core found.\n"
      "[T] Working on Unit 01 [D]\n",
      "[T] Starting at step 0\n",
      "[T] Completed 1000 out of 1000 steps (100%)\n",
      "[T] CoreStatus = 64 (100)\n[T] Sending work to server\n",
      "[T] + Results successfully sent\n",
      "[T] + Starting local stats count at 1\n"
      "[T] + -oneunit flag given and have now finished a unit. Exiting.\nTarvex Client Shutdown.\n",
  };
  // "Processing work unit" stands in two entries: first with the core missing, then with it found
  // after the download. As the search moves forward only, the second entry must match a later
  // place in the text.
  EXPECT_TRUE(InOrder(log, road));
  EXPECT_TRUE(InOrder(screen, road));
  const std::string last = "Exiting.\nTarvex Client Shutdown.\n";
  // InOrder would accept further lines after the last entry; this requires the shutdown line to
  // end the log.
  EXPECT_EQ(log.substr(log.size() - last.size()), last);

  // Turns the server's hexadecimal name for the ID back into the eight bytes the client stores. On
  // a little-endian machine "ABC" becomes BC 0A and six zero bytes.
  const uint64_t id = std::stoull(ids[0], nullptr, 16);
  EXPECT_EQ(home.Read("machinedependent.dat"), std::string(reinterpret_cast<const char*>(&id), sizeof id));
  EXPECT_TRUE(InOrder(home.Read("MyTarvex.html"), {"User name: Ann<br>\n", "Team number: 7<br>\n"}));
  EXPECT_TRUE(home.Has("TvxCore_78.exe"));
  // The deployment section must survive the rewrite unchanged and stay first. local=1 counts the
  // finished unit, and the advanced options left at their defaults add no lines.
  EXPECT_EQ(home.Read("client.cfg"), deployment.Section() +
                                         "[http]\nactive=no\n\n"
                                         "[settings]\nmachineid=2\nusername=Ann\nteam=7\nlocal=1\n\n");
  // The server's own count confirms what the client's log claims. Status asks the running server
  // over HTTP, so this has to come before Stop.
  EXPECT_TRUE(InOrder(deployment.Status(), {"\"users_issued\":1", "\"results_accepted\":1"}));
  EXPECT_TRUE(deployment.Stop());
}

}  // namespace
