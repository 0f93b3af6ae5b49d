// The settings: defaults over an existing client.cfg, the completed-units
// counter, the user ID file and its crash safety, number texts, the stored
// proxy password, and owner-only permissions after every save.
#include "local/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <bit>
#include <cstring>
#include <string>

#include "local/log.h"
#include "local/options.h"
#include "support/file_bytes.h"
#include "support/kill_loop.h"
#include "support/log_stamps.h"
#include "support/permission_bits.h"
#include "support/work_dir.h"

namespace {

using tvxtest::PermissionBits;
using tvxtest::ReadBytes;
using tvxtest::WriteBytes;

// The settings code works on the globals g_config, g_settings, g_options and g_log, so each test
// starts by emptying them; a key or count left by the test before would otherwise end up in the
// files compared here. The files are named by relative path, so the tests act on the current
// directory.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_options.Reset();
    g_settings = SettingsValues{};
    v3ConfigFree(&g_config);
    g_log.stream = nullptr;
    // Console echo is on because some tests compare the log through captured standard output;
    // TearDown turns it off again.
    g_log.console_echo = true;
    g_log.line_start = true;
  }
  void TearDown() override {
    v3ConfigFree(&g_config);
    g_log.console_echo = false;
  }

  tvxtest::WorkDir dir_;
};

TEST_F(SettingsTest, DefaultsOverwriteConnectionKeysAndKeepTheUser) {
  struct Case {
    const char* name;
    const char* before;  // nullptr: no client.cfg
    const char* after;
  };
  // Defaults change values in place and append missing keys at the end of their section. The team
  // survives only beside a user name: with username=Ann, team=42 stays, while without a name
  // team=5 becomes 0. Keys the defaults do not own, such as machineid, usepasswd and priority,
  // pass through unchanged.
  const Case cases[] = {
      {"user and proxy",
       "[settings]\nusername=Ann\nteam=42\nasknet=yes\nmachineid=2\n\n"
       "[http]\nactive=yes\nhost=proxy.example\nport=3128\nusepasswd=yes\n\n",
       "[settings]\nusername=Ann\nteam=42\nasknet=no\nmachineid=2\n\n"
       "[http]\nactive=no\nhost=localhost\nport=8080\nusepasswd=yes\n\n"},
      {"no user name", "[settings]\nteam=5\n\n[core]\npriority=96\n\n",
       "[settings]\nteam=0\nusername=Anonymous\nasknet=no\n\n[core]\npriority=96\n\n"
       "[http]\nactive=no\nhost=localhost\nport=8080\n\n"},
      {"no file", nullptr,
       "[settings]\nusername=Anonymous\nteam=0\nasknet=no\n\n[http]\nactive=no\nhost=localhost\nport=8080\n\n"},
      {"empty file", "",
       "[settings]\nusername=Anonymous\nteam=0\nasknet=no\n\n[http]\nactive=no\nhost=localhost\nport=8080\n\n"},
  };
  for (const Case& c : cases) {
    // Without this the "no file" case would start from the file the case before it wrote.
    std::remove("client.cfg");
    if (c.before != nullptr) WriteBytes("client.cfg", c.before);
    // Whatever the object held before is not carried into the defaults.
    v3ConfigSet(&g_config, "stale", "key", "value");
    EXPECT_EQ(WriteDefaultSettings(), 0) << c.name;
    EXPECT_EQ(ReadBytes("client.cfg"), c.after) << c.name;
    EXPECT_EQ(PermissionBits("client.cfg"), 0600u) << c.name;
  }
}

TEST_F(SettingsTest, SavesLeaveTheFileOwnerOnly) {
  WriteBytes("client.cfg", "[settings]\nusername=Ann\n\n");
  // The file starts out readable by group and others, so 0600 after the save proves that saving
  // narrows the mode of an existing file.
  ASSERT_EQ(chmod("client.cfg", 0644), 0);
  ASSERT_EQ(v3ConfigLoad(&g_config, "client.cfg"), 0);
  // These bytes are "ab" as ScramblePassword leaves it, 0x61 and 0x62 plus 0x80 and then the 0xFF
  // marker. They must reach the file unescaped.
  ASSERT_EQ(v3ConfigSet(&g_config, "http", "proxy_passwd", "\xe1\xe2\xff"), 0);
  EXPECT_EQ(SaveSettings(), 0);
  EXPECT_EQ(PermissionBits("client.cfg"), 0600u);
  EXPECT_EQ(ReadBytes("client.cfg"), "[settings]\nusername=Ann\n\n[http]\nproxy_passwd=\xe1\xe2\xff\n\n");

  // With the file gone, the second save has to create it from the object still in memory, and a
  // new file must be owner-only too.
  std::remove("client.cfg");
  EXPECT_EQ(SaveSettings(), 0);
  EXPECT_EQ(PermissionBits("client.cfg"), 0600u);
}

TEST_F(SettingsTest, CountUnitDoneStartsAtOneThenCounts) {
  WriteBytes("client.cfg", "[settings]\nusername=Ann\n\n");
  ASSERT_EQ(v3ConfigLoad(&g_config, "client.cfg"), 0);
  struct Step {
    const char* logged;
    const char* file;
    uint32_t in_memory;
  };
  // The steps build on each other through g_config. The first call finds no stored count, writes
  // local=1 and leaves the count in memory at 0; from the second call on, memory and file agree.
  const Step steps[] = {
      {"[T] + Starting local stats count at 1\n", "[settings]\nusername=Ann\nlocal=1\n\n", 0},
      {"[T] + Number of Units Completed: 2\n\n", "[settings]\nusername=Ann\nlocal=2\n\n", 2},
      {"[T] + Number of Units Completed: 3\n\n", "[settings]\nusername=Ann\nlocal=3\n\n", 3},
  };
  for (const Step& s : steps) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(CountUnitDone(), 0);
    EXPECT_EQ(tvxtest::WithoutStamps(testing::internal::GetCapturedStdout()), s.logged);
    EXPECT_EQ(ReadBytes("client.cfg"), s.file);
    EXPECT_EQ(g_settings.completed_units, s.in_memory);
    EXPECT_EQ(PermissionBits("client.cfg"), 0600u);
  }
}

TEST_F(SettingsTest, CountUnitDoneContinuesFromTheStoredCount) {
  WriteBytes("client.cfg", "[settings]\nlocal=41\nteam=7\n\n");
  ASSERT_EQ(v3ConfigLoad(&g_config, "client.cfg"), 0);
  testing::internal::CaptureStdout();
  // g_settings.completed_units is 0 at this point, so 42 can only come from the stored local=41.
  EXPECT_EQ(CountUnitDone(), 0);
  EXPECT_EQ(tvxtest::WithoutStamps(testing::internal::GetCapturedStdout()), "[T] + Number of Units Completed: 42\n\n");
  EXPECT_EQ(ReadBytes("client.cfg"), "[settings]\nlocal=42\nteam=7\n\n");
  EXPECT_EQ(g_settings.completed_units, 42u);
}

TEST_F(SettingsTest, IsNumberText) {
  struct Case {
    const char* text;
    bool number;
  };
  // Twelve digits is the longest text accepted and thirteen is refused. The empty text counts as a
  // number, but a null pointer does not.
  for (const Case& c : {Case{"", true}, Case{"0", true}, Case{"123456789012", true}, Case{"1234567890123", false},
                        Case{"12a4", false}, Case{"a", false}, Case{" 12", false}, Case{"-1", false},
                        Case{"12\n", false}, Case{nullptr, false}}) {
    EXPECT_EQ(IsNumberText(c.text), c.number) << (c.text ? c.text : "(null)");
  }
}

TEST_F(SettingsTest, ScrambledPasswordsRoundTrip) {
  std::string printable;
  for (int c = 32; c <= 126; ++c) printable += static_cast<char>(c);
  for (const std::string& plain : {std::string(""), std::string("a"), std::string("s3cret pass"), printable}) {
    // Only the characters are copied, so the zero fill supplies the terminator. Scrambling adds
    // one byte: the 95 printable characters grow to 96 plus the NUL, which fits.
    char buffer[128] = {};
    std::memcpy(buffer, plain.data(), plain.size());
    ScramblePassword(buffer);
    std::string expected;
    // The largest printable character, 126, becomes 254, so no scrambled character can be mistaken
    // for the 0xFF marker. The empty password becomes the marker alone.
    for (char c : plain) expected += static_cast<char>(static_cast<unsigned char>(c) + 0x80);
    expected += '\xff';
    EXPECT_EQ(std::string(buffer), expected) << plain;
    UnscramblePassword(buffer);
    EXPECT_EQ(std::string(buffer), plain);
  }
  // A password stored without the marker is used as it stands.
  for (const char* stored : {"plain", "", "\xe1\xe2"}) {
    char buffer[16] = {};
    std::strcpy(buffer, stored);
    UnscramblePassword(buffer);
    EXPECT_STREQ(buffer, stored);
  }
}

TEST_F(SettingsTest, UserIdFileHoldsEightBytesInMachineOrder) {
  uint64_t id = 0x0123456789ABCDEFull;
  ASSERT_EQ(AccessUserIdFile(&id, true), 0);
  std::string image(8, '\0');
  // Copying the integer's own bytes gives the expected image on either byte order; the literal
  // below also pins it down on little-endian machines.
  std::memcpy(image.data(), &id, 8);
  EXPECT_EQ(ReadBytes("machinedependent.dat"), image);
  if constexpr (std::endian::native == std::endian::little) {
    EXPECT_EQ(image, "\xef\xcd\xab\x89\x67\x45\x23\x01");
  }
  EXPECT_EQ(PermissionBits("machinedependent.dat"), 0600u);

  uint64_t read_back = 0;
  ASSERT_EQ(AccessUserIdFile(&read_back, false), 0);
  EXPECT_EQ(read_back, id);
}

TEST_F(SettingsTest, ShortOrMissingUserIdFileCountsAsMissing) {
  // 99 is a marker value: it must still be there after each failed read, which shows that the
  // caller's variable is written only on success.
  uint64_t id = 99;
  EXPECT_EQ(AccessUserIdFile(&id, false), -1);
  WriteBytes("machinedependent.dat", "1234567");
  EXPECT_EQ(AccessUserIdFile(&id, false), -1);
  EXPECT_EQ(id, 99u);  // a short file never hands out part of an ID
  WriteBytes("machinedependent.dat", "");
  EXPECT_EQ(AccessUserIdFile(&id, false), -1);
  EXPECT_EQ(id, 99u);
}

// A client killed while writing its user ID leaves either the old ID or the
// new one, never a short file that would cost the volunteer their ID.
TEST_F(SettingsTest, UserIdWriteSurvivesBeingKilledAtAnyMoment) {
  // The two values differ in every bit, so a file mixing bytes of both would match neither.
  constexpr uint64_t kOld = 0x1111111111111111ull;
  constexpr uint64_t kNew = 0xEEEEEEEEEEEEEEEEull;
  uint64_t id = kOld;
  // An ID must be on disk before the first kill, since the check treats a missing file as a
  // failure.
  ASSERT_EQ(AccessUserIdFile(&id, true), 0);
  tvxtest::KillAtRandomMoments(
      150, 2026,
      [](uint32_t n) {
        // Alternating the values makes successive writes change the content.
        uint64_t value = n % 2 == 0 ? kNew : kOld;
        AccessUserIdFile(&value, true);
      },
      [](int round) {
        uint64_t value = 0;
        ASSERT_EQ(AccessUserIdFile(&value, false), 0) << "round " << round;
        EXPECT_TRUE(value == kOld || value == kNew) << "round " << round;
        EXPECT_EQ(PermissionBits("machinedependent.dat"), 0600u) << "round " << round;
      });
}

}  // namespace
