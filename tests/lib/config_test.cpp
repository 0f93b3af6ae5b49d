// The configuration engine: the file syntax and where parsing stops, repeated
// sections and keys, changing values in place or in storage of their own,
// the saved text, locking against a real second process, and saves killed
// at random moments.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "lib/v3.h"
#include "support/child_process.h"
#include "support/file_bytes.h"
#include "support/lock_holder.h"
#include "support/temp_dir.h"

namespace {

using tvxtest::ChildProcess;
using tvxtest::LockHolder;
using tvxtest::ReadBytes;
using tvxtest::TempDir;
using tvxtest::WriteBytes;

// Releases a config at the end of a test.
struct ScopedConfig {
  // Zeroed, which is a valid empty config: tests set values in it without loading a file first.
  v3Config config{};
  ~ScopedConfig() { v3ConfigFree(&config); }
  v3Config* get() { return &config; }
};

// Every section with its entries, in order: [name]{key=value,...}. Names
// and values are shown as they are held, so a stray byte shows up.
std::string Dump(const v3Config* config) {
  std::string out;
  for (uint32_t i = 0; i < config->section_count; ++i) {
    const v3ConfigSection& s = config->sections[i];
    out += "[" + std::string(s.name) + "]{";
    for (uint32_t j = 0; j < s.entry_count; ++j) {
      if (j != 0) out += ",";
      // The null value must be tested before it is appended as a string. A null marks a comment
      // line, whereas an entry without a value holds an empty string and prints as "k=".
      if (s.entries[j].value == nullptr) {
        out += "(" + std::string(s.entries[j].key) + ")";  // a comment line
      } else {
        out += std::string(s.entries[j].key) + "=" + s.entries[j].value;
      }
    }
    out += "}";
  }
  return out;
}

// A fresh directory with client.cfg in it, and a config to load it into.
class ConfigFile : public testing::Test {
 protected:
  // An ASSERT in a helper leaves just the helper, so after a failed load the test that called it
  // goes on and its own checks fail too.
  void LoadText(const std::string& text) {
    WriteBytes(path, text);
    ASSERT_EQ(v3ConfigLoad(config.get(), path.c_str()), 0);
  }
  // The order of the members matters: path is built from dir, and on the way out config is freed
  // before the directory goes.
  TempDir dir;
  const std::string path = dir / "client.cfg";
  ScopedConfig config;
};
using ConfigLoad = ConfigFile;
using ConfigGet = ConfigFile;
using ConfigSet = ConfigFile;
using ConfigSave = ConfigFile;

// Permission bits reach 07777 at most, so 0xFFFF for a file that cannot be looked up matches no
// expected value.
uint32_t Bits(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint32_t>(st.st_mode & 07777) : 0xFFFFu;
}

struct ParseCase {
  const char* name;
  // A std::string and not a char pointer, because some rows hold NUL bytes that would end a C
  // string.
  std::string text;
  std::string expected;
};

// The load returns 0 even when it stops early, so the place where it stopped shows just in the
// records kept. An empty line between entries is skipped, but one directly after a header stops
// the parse. A carriage return after the ] has the same effect, which is why a CR LF file gives
// its first section name and nothing else. A name runs to the next ], even over a line end.
TEST_F(ConfigLoad, ParsesSectionsAndStopsWhereTheFileCannotBeRead) {
  using namespace std::string_literals;
  const ParseCase cases[] = {
      {"two sections with empty lines between", "[a]\nk=v\n\n\n[b]\nx=1\n", "[a]{k=v}[b]{x=1}"},
      {"empty line after header ends the parse", "[a]\n\nk=v\n", "[a]{}"},
      {"CR LF line ends keep only the first name", "[a]\r\nk=v\r\n[b]\r\nx=1\r\n", "[a]{}"},
      {"last line without line feed", "[a]\nk=v\nlast=1", "[a]{k=v}"},
      {"blanks around = are kept", "[a]\nk = v \n", "[a]{k = v }"},
      {"value may hold =", "[a]\nurl=http://h/?a=b\n", "[a]{url=http://h/?a=b}"},
      {"empty key and empty value", "[a]\nk=\n=v\n", "[a]{k=,=v}"},
      {"text before the first header", "junk\nmore=1\n[a]\nk=v\n", "[a]{k=v}"},
      {"header directly after header", "[a]\n[b]\nx=1\n", "[a]{}[b]{x=1}"},
      {"comment lines are records of their own", "[a]\n# note\nk=v\n; a=b\n\nz=1\n#\n[b]\ny=2\n",
       "[a]{(# note),k=v,(; a=b),z=1,(#)}[b]{y=2}"},
      {"a line that is neither entry nor comment ends the parse", "[a]\nk=v\nnote\nz=1\n[b]\ny=2\n", "[a]{k=v}"},
      {"repeated sections and keys stay apart", "[a]\nk=1\nk=2\n[a]\nk=3\n",
       "[a]{k=1,k=2}[a]{k=3}"},
      {"empty section name", "[]\n=\n", "[]{=}"},
      {"no header at all", "k=v\n\n", ""},
      {"[ without ]", "[a\nk=v\n", ""},
      {"[ without ] after a section", "[a]\nk=v\n[b", "[a]{k=v}"},
      {"text ends right after ]", "[a]", "[a]{}"},
      {"text ends after ] and line end", "[a]\n", "[a]{}"},
      {"] on a later line closes the name", "[a\nk=v]\nx=1\n", "[a\nk=v]{x=1}"},
      {"NUL byte between lines ends the parse", "[a]\nk=v\n\0x=1\n[b]\ny=2\n"s, "[a]{k=v}"},
      {"NUL byte in a key ends the parse", "[a]\nk\0=v\n"s, "[a]{}"},
      {"NUL byte right after ]", "[a]\0k=v\n"s, "[a]{}"},
      {"NUL byte inside a name", "[a\0b]\nk=v\n"s, ""},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(path, c.text);
    // A new config for each row, so no row sees records from the one before.
    ScopedConfig loaded;
    EXPECT_EQ(v3ConfigLoad(loaded.get(), path.c_str()), 0);
    EXPECT_EQ(Dump(loaded.get()), c.expected);
  }
}

// "[settings]" and its line feed take 11 bytes, so the name starts at offset 1 and the key at
// offset 11. The section size counts the 8 letters and a closing byte. The entry size counts key,
// value, the = and the line end: 8 + 9 + 2 = 19.
TEST_F(ConfigLoad, RecordsPointIntoTheTextWithTheirSizes) {
  LoadText("[settings]\nusername=Anonymous\n");
  ASSERT_EQ(config.config.section_count, 1u);
  const v3ConfigSection& s = config.config.sections[0];
  EXPECT_EQ(s.origin, kV3ConfigInText);
  EXPECT_EQ(s.size, 9u);
  EXPECT_EQ(s.name, config.config.text + 1);
  ASSERT_EQ(s.entry_count, 1u);
  EXPECT_EQ(s.entries[0].origin, kV3ConfigInText);
  EXPECT_EQ(s.entries[0].size, 8u + 9u + 2u);
  EXPECT_EQ(s.entries[0].key, config.config.text + 11);
}

TEST_F(ConfigLoad, FailuresAndWhatTheyLeave) {
  LoadText("[a]\nk=v\n");

  // An open that fails leaves the content as it was.
  EXPECT_EQ(v3ConfigLoad(config.get(), (dir / "missing.cfg").c_str()), kV3FileNotFound);
  EXPECT_EQ(Dump(config.get()), "[a]{k=v}");
  // Without a path the call is refused while sections are held, yet succeeds further down once the
  // config is empty.
  EXPECT_EQ(v3ConfigLoad(config.get(), nullptr), -1);  // would drop sections
  EXPECT_EQ(Dump(config.get()), "[a]{k=v}");

  // An empty file fails after the old content is forgotten.
  WriteBytes(dir / "empty.cfg", "");
  // Here the open succeeds, so the old content is already gone when the load fails; callers cannot
  // count on it after -1.
  EXPECT_EQ(v3ConfigLoad(config.get(), (dir / "empty.cfg").c_str()), -1);
  EXPECT_EQ(Dump(config.get()), "");
  EXPECT_EQ(config.config.text, nullptr);
  EXPECT_EQ(v3ConfigLoad(config.get(), nullptr), 0);
  EXPECT_EQ(v3ConfigLoad(nullptr, path.c_str()), -1);
}

TEST_F(ConfigLoad, RefusedWhileAnotherProcessHoldsAnExclusiveLock) {
  WriteBytes(path, "[a]\nk=v\n");
  {
    // The block ends the holder's life, so its exclusive lock is gone before the second part takes
    // a shared one.
    LockHolder writer(path, V3_FILE_WRITE, V3_LOCK_EXCLUSIVE);
    ASSERT_EQ(writer.result(), 0);
    // A load needs a shared lock, which an exclusive one shuts out; it returns an error and leaves
    // the config empty.
    EXPECT_EQ(v3ConfigLoad(config.get(), path.c_str()), kV3FileSharedRefused);
    EXPECT_EQ(Dump(config.get()), "");
  }
  {
    LockHolder reader(path, V3_FILE_READ, V3_LOCK_SHARED);
    ASSERT_EQ(reader.result(), 0);
    EXPECT_EQ(v3ConfigLoad(config.get(), path.c_str()), 0);  // readers share
    EXPECT_EQ(Dump(config.get()), "[a]{k=v}");
  }
}

TEST_F(ConfigGet, FindsTheFirstEntryAcrossRepeatedSectionsByExactName) {
  LoadText("[settings]\nteamname=x\nk=1\nk=2\n[other]\nteam=no\n[settings]\nteam=7\n");
  // The first [settings] has no "team", so the search has to go on past [other] to the second one.
  // "teamname" and "tea" differ from the key at one end and must not match it.
  EXPECT_STREQ(v3ConfigGet(config.get(), "settings", "team"), "7");
  EXPECT_STREQ(v3ConfigGet(config.get(), "settings", "k"), "1");
  EXPECT_STREQ(v3ConfigGet(config.get(), "settings", "teamname"), "x");
  EXPECT_EQ(v3ConfigGet(config.get(), "settings", "tea"), nullptr);
  EXPECT_EQ(v3ConfigGet(config.get(), "Settings", "team"), nullptr);
  EXPECT_EQ(v3ConfigGet(config.get(), "none", "team"), nullptr);
  EXPECT_EQ(v3ConfigGet(config.get(), nullptr, "team"), nullptr);
  EXPECT_EQ(v3ConfigGet(config.get(), "settings", nullptr), nullptr);
  EXPECT_EQ(v3ConfigGet(nullptr, "settings", "team"), nullptr);
}

TEST_F(ConfigSet, ShorterValueStaysInPlaceLongerMovesToOwnStorage) {
  LoadText("[settings]\nusername=Anonymous\nteam=0\n");
  // Kept through the whole test and read after each set, to watch the record itself. No set here
  // adds an entry, they just change this one.
  v3ConfigEntry* entry = &config.config.sections[0].entries[0];
  const char* before = v3ConfigGet(config.get(), "settings", "username");

  // Three characters fit in the nine of "Anonymous", so the text is overwritten where it lies. The
  // pointer fetched earlier stays good and now reads the new value.
  ASSERT_EQ(v3ConfigSet(config.get(), "settings", "username", "Ann"), 0);
  EXPECT_EQ(v3ConfigGet(config.get(), "settings", "username"), before);
  EXPECT_STREQ(before, "Ann");
  EXPECT_EQ(entry->origin, kV3ConfigInText);

  ASSERT_EQ(v3ConfigSet(config.get(), "settings", "username", "Annabel Lee, volunteer"), 0);
  // The pointer has to be fetched again, because the value has left the loaded text and "before"
  // no longer leads to it.
  const char* moved = v3ConfigGet(config.get(), "settings", "username");
  EXPECT_STREQ(moved, "Annabel Lee, volunteer");
  EXPECT_EQ(entry->origin, kV3ConfigOwnStorage);
  // Key 8, zero byte 1, value 22, zero byte 1: 32 bytes in one piece, with the value 9 bytes after
  // the key.
  EXPECT_EQ(entry->size, 8u + 1u + 22u + 1u);
  EXPECT_EQ(entry->key + 9, moved);  // key, zero byte, value in one piece
  EXPECT_STREQ(entry->key, "username");

  // Own storage grows again; its recorded size stays as first made.
  ASSERT_EQ(v3ConfigSet(config.get(), "settings", "username", std::string(100, 'n').c_str()), 0);
  EXPECT_EQ(v3ConfigGet(config.get(), "settings", "username"), std::string(100, 'n'));
  // Still 32, though the value alone now has 100 characters, so this size must not be taken as the
  // room or length of an entry that was changed again.
  EXPECT_EQ(entry->size, 32u);
  ASSERT_EQ(v3ConfigSet(config.get(), "settings", "username", "Bo"), 0);
  EXPECT_STREQ(v3ConfigGet(config.get(), "settings", "username"), "Bo");
  EXPECT_EQ(Dump(config.get()), "[settings]{username=Bo,team=0}");
}

TEST_F(ConfigSet, ValueTakenFromTheSameEntryIsCopiedSafely) {
  ASSERT_EQ(v3ConfigSet(config.get(), "s", "k", "value"), 0);
  const char* own = v3ConfigGet(config.get(), "s", "k");
  // The new value is the old one, so it must be copied before the storage that holds it is given
  // up.
  ASSERT_EQ(v3ConfigSet(config.get(), "s", "k", own), 0);  // same length: moves
  EXPECT_STREQ(v3ConfigGet(config.get(), "s", "k"), "value");
  // The source starts inside the bytes to be replaced: "value" from its third character is "lue".
  ASSERT_EQ(v3ConfigSet(config.get(), "s", "k", v3ConfigGet(config.get(), "s", "k") + 2), 0);
  EXPECT_STREQ(v3ConfigGet(config.get(), "s", "k"), "lue");
}

TEST_F(ConfigSet, AppendsNewKeysAndSectionsAtTheEnd) {
  LoadText("[a]\nk=1\n[b]\nx=1\n[a]\nk=2\n");
  ASSERT_EQ(v3ConfigSet(config.get(), "a", "k", "9"), 0);    // the first of repeated ones
  // With two [a] sections the new key joins the first, which is also the one a lookup reaches
  // first.
  ASSERT_EQ(v3ConfigSet(config.get(), "a", "new", "n"), 0);  // into the first [a]
  ASSERT_EQ(v3ConfigSet(config.get(), "c", "y", ""), 0);
  // A missing value is stored as an empty string; a null kept in the entry would turn it into a
  // comment line.
  ASSERT_EQ(v3ConfigSet(config.get(), "c", "z", nullptr), 0);  // no value: empty
  EXPECT_EQ(Dump(config.get()), "[a]{k=9,new=n}[b]{x=1}[a]{k=2}[c]{y=,z=}");
  EXPECT_EQ(config.config.sections[3].origin, kV3ConfigOwnStorage);
  // One letter and its closing zero byte. The section is at index 3 because both [a] sections and
  // [b] come before it.
  EXPECT_EQ(config.config.sections[3].size, 2u);

  EXPECT_EQ(v3ConfigSet(nullptr, "a", "k", "v"), -1);
  EXPECT_EQ(v3ConfigSet(config.get(), nullptr, "k", "v"), -1);
  EXPECT_EQ(v3ConfigSet(config.get(), "a", nullptr, "v"), -1);
}

TEST_F(ConfigSave, WritesTheFileSyntaxAndSkipsEmptySections) {
  // Loaded from another file, so path does not exist yet and the save creates it, which is when
  // the 0600 passed below counts.
  const std::string source = dir / "source.cfg";
  WriteBytes(source, "[empty]\n[settings]\nusername=Anonymous\nteam=0\n");
  ASSERT_EQ(v3ConfigLoad(config.get(), source.c_str()), 0);
  ASSERT_EQ(v3ConfigSet(config.get(), "settings", "asknet", "no"), 0);
  ASSERT_EQ(v3ConfigSet(config.get(), "settings", "machineid", "1"), 0);
  ASSERT_EQ(v3ConfigSet(config.get(), "http", "active", "no"), 0);
  ASSERT_EQ(v3ConfigSet(config.get(), "http", "host", "localhost"), 0);
  ASSERT_EQ(v3ConfigSet(config.get(), "http", "port", "8080"), 0);
  EXPECT_EQ(v3ConfigSave(config.get(), path.c_str(), 0600), 0);
  // The [empty] section is held in the config but not written. An empty line follows each written
  // section, the last one too.
  EXPECT_EQ(ReadBytes(path),
            "[settings]\nusername=Anonymous\nteam=0\nasknet=no\nmachineid=1\n\n"
            "[http]\nactive=no\nhost=localhost\nport=8080\n\n");
  EXPECT_EQ(Bits(path), 0600u);
  EXPECT_EQ(v3ConfigSave(config.get(), nullptr), -1);
  EXPECT_EQ(v3ConfigSave(nullptr, path.c_str()), -1);
}

TEST_F(ConfigSave, SavedFileLoadsBackToTheSameContent) {
  const std::string source = dir / "source.cfg";
  // Holds the forms a save could spoil: a line before any section, blanks around =, a second = in
  // a value, a repeated section, and an entry with neither key nor value.
  WriteBytes(source, "lead-in\n[a]\nk = v\nurl=h?x=y\n\n[b]\nx=1\n[a]\nk=2\n=\n");
  ScopedConfig first;
  ASSERT_EQ(v3ConfigLoad(first.get(), source.c_str()), 0);
  ASSERT_EQ(v3ConfigSet(first.get(), "b", "x", "a longer value than before"), 0);
  ASSERT_EQ(v3ConfigSet(first.get(), "new", "key", "value"), 0);
  ASSERT_EQ(v3ConfigSave(first.get(), path.c_str()), 0);
  ScopedConfig second;
  ASSERT_EQ(v3ConfigLoad(second.get(), path.c_str()), 0);
  // The records are compared here, not the bytes of the source, since a save sets its own empty
  // lines between sections. From then on the bytes are stable, as the second save checks.
  EXPECT_EQ(Dump(second.get()), Dump(first.get()));
  EXPECT_EQ(Dump(second.get()),
            "[a]{k = v,url=h?x=y}[b]{x=a longer value than before}[a]{k=2,=}[new]{key=value}");
  const std::string saved = ReadBytes(path);
  ASSERT_EQ(v3ConfigSave(second.get(), path.c_str()), 0);
  EXPECT_EQ(ReadBytes(path), saved);
}

// The bits passed to the save are for a new file. Here one exists with 0640, and those bits win
// over the 0600 in the call.
TEST_F(ConfigSave, ReplacementKeepsTheBitsOfTheFileItReplaces) {
  WriteBytes(path, "[a]\nk=old\n");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  ASSERT_EQ(v3ConfigSet(config.get(), "a", "k", "new"), 0);
  EXPECT_EQ(v3ConfigSave(config.get(), path.c_str(), 0600), 0);
  EXPECT_EQ(ReadBytes(path), "[a]\nk=new\n\n");
  EXPECT_EQ(Bits(path), 0640u);
  // Counts the entries of the directory; client.cfg must be the single one.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);  // no temporary file left beside it
}

TEST_F(ConfigSave, NewFileGetsTheCreateBitsLessTheUmask) {
  ASSERT_EQ(v3ConfigSet(config.get(), "a", "k", "v"), 0);
  // The umask can be read just by setting it, so it is set to 0 and put back at once.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(v3ConfigSave(config.get(), path.c_str()), 0);
  // Without a third argument the create bits are 0750. Under a umask of 077 that leaves 0700.
  EXPECT_EQ(Bits(path), 0750u & ~mask);
  const std::string secret = dir / "secret.cfg";
  EXPECT_EQ(v3ConfigSave(config.get(), secret.c_str(), 0600), 0);
  EXPECT_EQ(Bits(secret), 0600u & ~mask);
  EXPECT_EQ(ReadBytes(secret), "[a]\nk=v\n\n");
}

TEST_F(ConfigSave, RefusedWhileAnotherProcessHoldsALockAndTheFileStays) {
  // A save wants the file to itself, so even a reader's shared lock refuses it, unlike a load,
  // which shares with readers.
  const uint32_t held[] = {V3_LOCK_SHARED, V3_LOCK_EXCLUSIVE};
  for (uint32_t lock : held) {
    SCOPED_TRACE(lock);
    // Written anew for each lock, because the pass before ended with a successful save.
    WriteBytes(path, "[a]\nk=old\n");
    ASSERT_EQ(v3ConfigSet(config.get(), "a", "k", "new"), 0);
    {
      LockHolder other(path, lock == V3_LOCK_SHARED ? V3_FILE_READ : V3_FILE_WRITE, lock);
      ASSERT_EQ(other.result(), 0);
      EXPECT_EQ(v3ConfigSave(config.get(), path.c_str()), kV3FileExclusiveRefused);
      EXPECT_EQ(ReadBytes(path), "[a]\nk=old\n");
    }
    // The holder is gone after the block, and the same call now succeeds: the refusal left the
    // config able to be saved.
    EXPECT_EQ(v3ConfigSave(config.get(), path.c_str()), 0);
    EXPECT_EQ(ReadBytes(path), "[a]\nk=new\n\n");
  }
}

TEST_F(ConfigSave, SaverKilledAtRandomMomentsLeavesALoadableOldOrNewFile) {
  // The lengths, 9 and 3000, are far apart, so a file cut short or mixed from both texts equals
  // neither.
  const std::string values[2] = {"Anonymous", std::string(3000, 'V')};
  const std::string texts[2] = {"[settings]\nusername=" + values[0] + "\nteam=0\n\n",
                                "[settings]\nusername=" + values[1] + "\nteam=0\n\n"};
  WriteBytes(path, texts[0]);
  // The fixed seed repeats the pauses, though the exact point of each kill still depends on the
  // scheduler.
  std::mt19937 random(4006);
  std::uniform_int_distribution<int> pause_us(0, 3000);
  for (int round = 0; round < 150; ++round) {
    ChildProcess saver([&](ChildProcess& self) {
      v3Config saving{};
      if (v3ConfigLoad(&saving, path.c_str()) != 0) return 1;
      // Sent after the load, so the kill falls into the loop of sets and saves and not into the
      // start of the process.
      self.Send('r');
      // Starts at 1, so the long value is saved first, and the two then alternate. The loop ends
      // by itself just when a set or save fails, with code 2 or 3.
      for (uint32_t i = 1;; ++i) {
        if (v3ConfigSet(&saving, "settings", "username", values[i % 2].c_str()) != 0) return 2;
        if (v3ConfigSave(&saving, path.c_str()) != 0) return 3;
      }
    });
    ASSERT_TRUE(saver.started());
    ASSERT_EQ(saver.Receive(), 'r');
    usleep(static_cast<useconds_t>(pause_us(random)));  // the moment of the crash
    saver.Kill();
    // Ending by a signal proves that the saver was still working when killed; an exit code would
    // mean one of its calls had failed.
    ASSERT_TRUE(WIFSIGNALED(saver.Wait())) << "the saver stopped by itself in round " << round;
    // The survivor is also the file the next round's saver loads, so damage from one kill would
    // carry on into later rounds.
    const std::string survived = ReadBytes(path);
    ASSERT_TRUE(survived == texts[0] || survived == texts[1])
        << "round " << round << ": " << survived.size() << " bytes";
    // Picks the value that belongs to the text found, so the load is checked against what this
    // kill really left.
    const std::string& value = values[survived == texts[0] ? 0 : 1];
    ScopedConfig loaded;
    ASSERT_EQ(v3ConfigLoad(loaded.get(), path.c_str()), 0);
    EXPECT_EQ(Dump(loaded.get()), "[settings]{username=" + value + ",team=0}");
  }
}

}  // namespace
