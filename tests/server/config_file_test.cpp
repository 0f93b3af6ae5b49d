// The configuration file: its keys are the command-line options' names, the
// command line overrides it, and every fault in it is refused with the file
// and the line named. The table runs the server's own option parsing on
// real files, as it does on the file the package ships and on the
// operator's guide's example; the last tests start the real program with a
// file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "server/config_file.h"
#include "server/options.h"
#include "server_fixture.h"

namespace tvxtest {
namespace {

using tvxserver::ParseOptions;
using tvxserver::ParseOutcome;
using tvxserver::ServerConfig;

// Binary mode keeps the bytes as the rows spell them, so a carriage return, a control character or
// an exact file size reaches the parser unchanged. Opening truncates, which lets a loop reuse one
// path, and the stream closes on return, so the text is on disk before the parser opens the file.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Runs the option parser on argv (program name added) and gives the error
// or, on success, the settings a row checks.
struct Parsed {
  // Starts as an error, so a result that was never filled in cannot pass for a successful parse.
  ParseOutcome outcome = ParseOutcome::kError;
  std::string error;
  ServerConfig config;
};

// The words are taken by value because the parser wants writable char pointers. They stay alive
// until the function returns, which is as long as argv points into them.
Parsed Parse(std::vector<std::string> words) {
  // This has to come before the pointers are collected: inserting at the front moves the strings
  // and may reallocate the vector, which would leave earlier pointers dangling.
  words.insert(words.begin(), "tvx-server");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  // The terminating null is in argv but not in the count passed below, as for a real main: two
  // words give a count of 3 and an array of 4 pointers.
  argv.push_back(nullptr);
  Parsed p;
  p.outcome = ParseOptions(static_cast<int>(words.size()), argv.data(), &p.config, &p.error);
  return p;
}

// The settings the rows change, in one line, so that a row checks them all.
std::string Summary(const ServerConfig& c) {
  std::string faults;
  // Brackets show both the number and the order of the rules: two rules print as [work 1
  // close][result * stall 5], and none leaves nothing after "faults=".
  for (const std::string& f : c.fault_rules) faults += "[" + f + "]";
  // The expected strings in the rows match this layout character for character, so a change here
  // means changing them too. An admin port that is off prints as -1, and " public" appears only
  // when the flag is set.
  return "state=" + c.state_dir + " primary=" + std::to_string(c.primary_port) +
         " secondary=" + std::to_string(c.secondary_port) + " news=" + c.news +
         " faults=" + faults + " admin=" + c.admin_address + ":" + std::to_string(c.admin_port) +
         (c.admin_public ? " public" : "") + " threads=" + std::to_string(c.threads);
}

// The default news in the form Summary prints it, leading space included, so that a row can splice
// it in between the secondary port and the fault rules.
const std::string kNews = " news=Welcome to the Tarvex reference server.";

// Each row is written to the same file and parsed with --config. The expected text is compared
// whole, so rewording an error in the parser breaks its row. Refusals that concern a single line
// start with file and line; the one for the file's total size and the one for the admin address
// carry no line number.
TEST(ConfigFile, FileCasesAreTakenOrRefusedWithFileAndLine) {
  TempDir dir;
  const std::string file = dir / "tvx-server.conf";
  // Ends in a colon so that a row only adds the line number and the message, as in where + "2:
  // unknown key frobnicate".
  const std::string where = file + ":";
  // The limit rows sit one byte either side of the edge. "#" and 4094 letters make a line of 4095
  // bytes, which is taken; one letter more makes 4096, which is refused. "state = /s" with its
  // newline is 11 bytes, so limit - 1 - 11 further newlines give a file one byte short of the
  // limit, and limit - 11 give one exactly at it.
  struct Row {
    const char* name;
    std::string text;                // the file's content
    std::vector<std::string> extra;  // command-line words after --config FILE
    std::string expected;            // Summary on success, else the whole error
    bool ok;
  } rows[] = {
      {"every form a line takes",
       "# the deployment's server\n"
       "\n"
       "state = /var/lib/tvx-server\n"
       "  primary=8080\t\n"
       "news = Hello # volunteers\r\n"
       "fault = work 1 close\n"
       "   # an indented comment\n"
       "fault = result * stall 5\n"
       "admin-port = 9100",
       {},
       "state=/var/lib/tvx-server primary=8080 secondary=80"
           " news=Hello # volunteers faults=[work 1 close][result * stall 5] admin=127.0.0.1:9100"
           " threads=8",
       true},
      {"command line overrides, a repeatable option as a whole",
       "state = /from/file\nprimary = 1111\nthreads = 3\nfault = work 1 close\nfault = work 2 close\n",
       {"--primary", "2222", "--fault", "core * crlf"},
       "state=/from/file primary=2222 secondary=80" + kNews + " faults=[core * crlf]"
           " admin=127.0.0.1:8081 threads=3",
       true},
      {"a flag as a key", "state = /s\nadmin-address = 0.0.0.0\nadmin-public = yes\n", {},
       "state=/s primary=8080 secondary=80" + kNews + " faults= admin=0.0.0.0:8081 public threads=8", true},
      {"no admin listener, no address check", "state = /s\nadmin-address = 0.0.0.0\nadmin-port = off\n", {},
       "state=/s primary=8080 secondary=80" + kNews + " faults= admin=0.0.0.0:-1 threads=8", true},
      {"unknown key", "state = /s\nfrobnicate = 1\n", {}, where + "2: unknown key frobnicate", false},
      {"the file cannot name another", "config = /etc/other.conf\n", {},
       where + "1: unknown key config", false},
      {"missing value", "state = /s\nnews =   \n", {}, where + "2: no value for news", false},
      {"missing key", "= 8080\n", {}, where + "1: no key before \"=\"", false},
      {"no equals sign", "state = /s\n\nprimary 8080\n", {}, where + "3: expected \"key = value\"", false},
      {"duplicate single-valued key", "primary = 1\nstate = /s\nprimary = 2\n", {},
       where + "3: primary given again (first on line 1)", false},
      {"duplicate key also when the command line overrides it", "primary = 1\nprimary = 2\n",
       {"--primary", "3"}, where + "2: primary given again (first on line 1)", false},
      {"bad value", "state = /s\nprimary = 70000\n", {}, where + "2: bad value for primary: 70000", false},
      {"bad flag value", "admin-public = maybe\n", {}, where + "1: bad value for admin-public: maybe",
       false},
      {"control character", "state = /s\nnews = a\x01z\n", {}, where + "2: control character in the line",
       false},
      {"line at the limit", "state = /s\n#" + std::string(4094, 'x') + "\n", {},
       "state=/s primary=8080 secondary=80" + kNews + " faults= admin=127.0.0.1:8081 threads=8", true},
      {"line over the limit", "state = /s\n#" + std::string(4095, 'x') + "\n", {},
       where + "2: line of 4096 bytes or more: refused", false},
      {"file just under the limit",
       "state = /s\n" + std::string(tvxserver::kConfigFileLimit - 1 - 11, '\n'), {},
       "state=/s primary=8080 secondary=80" + kNews + " faults= admin=127.0.0.1:8081 threads=8", true},
      {"file at the limit", "state = /s\n" + std::string(tvxserver::kConfigFileLimit - 11, '\n'), {},
       "configuration file " + file + " is 1048576 bytes or more: refused", false},
      {"non-loopback admin address", "state = /s\nadmin-address = 192.0.2.7\n", {},
       "admin address 192.0.2.7 is not a loopback address (--admin-public allows it)", false},
  };
  for (const Row& row : rows) {
    // The checks below are shared by all rows, so a failure would not tell which row it belongs to
    // without this name.
    SCOPED_TRACE(row.name);
    WriteFile(file, row.text);
    std::vector<std::string> words = {"--config", file};
    // In the override row the one --fault word replaces both fault lines of the file instead of
    // joining them, while threads = 3, which the command line leaves alone, survives. The file is
    // still checked in full: a key given twice is refused even when --primary would override it.
    words.insert(words.end(), row.extra.begin(), row.extra.end());
    Parsed p = Parse(words);
    if (row.ok) {
      EXPECT_EQ(p.outcome, ParseOutcome::kRun) << p.error;
      EXPECT_EQ(Summary(p.config), row.expected);
    } else {
      EXPECT_EQ(p.outcome, ParseOutcome::kError);
      EXPECT_EQ(p.error, row.expected);
    }
  }
}

// The keys of the role processes: work-server lines (one per server, in
// file order), the collection server, the roles and the check interval;
// and each bad value refused with the file and line.
TEST(ConfigFile, RoleKeysAreTakenOrRefusedWithFileAndLine) {
  TempDir dir;
  const std::string file = dir / "roles.conf";
  const std::string where = file + ":";
  // The tail shared by the errors for a bad work-server value. The parser gives the same
  // explanation whatever is wrong with the value, so the rows differ only in the line number and
  // the value quoted.
  const std::string work_form =
      " (expected IP[,weight=1..1000][,health=ADDR:PORT], IP one clients can be sent to)";
  // Everything the role keys set, in one line.
  auto roles = [](const ServerConfig& c) {
    // The roles are a bit mask printed as a number. The rows show work as 2 and work,collection as
    // 6, so collection is 4; assignment is 1, web is 16 and all is 31. Naming a role beside all
    // adds nothing: core,all is still 31.
    std::string text = "roles=" + std::to_string(c.roles);
    for (const tvxserver::WorkServerSpec& w : c.work_servers) {
      // Prints address*weight@health address:health port. With no attributes the weight is 1 and
      // the health address is the server's own with port 0, so such a server ends in "*1@", its
      // own address again and ":0".
      text += " ws=" + tvxserver::DottedAddress(w.ip) + "*" + std::to_string(w.weight) + "@" +
              tvxserver::DottedAddress(w.health_ip) + ":" + std::to_string(w.health_port);
    }
    // Printed only when the key was given, so a row without "cs=" also checks that the flag stayed
    // false.
    if (c.collection_server_given) text += " cs=" + tvxserver::DottedAddress(c.collection_server);
    return text + " every=" + std::to_string(c.health_interval);
  };
  const std::string head = "state = /s\ncore-url = cores.example/c\n";
  // Listing one work server twice is refused even when the weights differ, and that error names
  // the option and the address instead of a file and line.
  struct Row {
    const char* name;
    std::string text;
    std::string expected;  // roles() on success, else the whole error
    bool ok;
  } rows[] = {
      {"an assignment server with three work servers",
       head +
           "role = assignment\n"
           "work-server = 203.0.113.21\n"
           "work-server = 203.0.113.22,weight=1000\n"
           "work-server = 203.0.113.23,health=10.0.0.23:8080,weight=3\n"
           "health-interval = 1\n",
       "roles=1 ws=203.0.113.21*1@203.0.113.21:0 ws=203.0.113.22*1000@203.0.113.22:0"
       " ws=203.0.113.23*3@10.0.0.23:8080 every=1",
       true},
      {"a work and collection server", head + "role = work,collection\n", "roles=6 every=5", true},
      {"a work server sending results elsewhere",
       head + "role = work\ncollection-server = 203.0.113.30\n", "roles=2 cs=203.0.113.30 every=5",
       true},
      {"all named", head + "role = core,all\n", "roles=31 every=5", true},
      {"the web pages only", head + "role = web\n", "roles=16 every=5", true},
      {"no roles", head + "role = \n", where + "3: no value for role", false},
      {"unknown role", head + "role = work,www\n",
       where + "3: bad value for role: work,www (expected roles from assignment, work, collection,"
               " core, web, all, comma-separated)",
       false},
      {"empty role in the list", head + "role = work,,collection\n",
       where + "3: bad value for role: work,,collection (expected roles from assignment, work,"
               " collection, core, web, all, comma-separated)",
       false},
      {"weight 0", head + "work-server = 203.0.113.21\nwork-server = 203.0.113.22,weight=0\n",
       where + "4: bad value for work-server: 203.0.113.22,weight=0" + work_form, false},
      {"weight over 1000", head + "work-server = 203.0.113.22,weight=1001\n",
       where + "3: bad value for work-server: 203.0.113.22,weight=1001" + work_form, false},
      {"weight with a sign", head + "work-server = 203.0.113.22,weight=+5\n",
       where + "3: bad value for work-server: 203.0.113.22,weight=+5" + work_form, false},
      {"weight twice", head + "work-server = 203.0.113.22,weight=2,weight=3\n",
       where + "3: bad value for work-server: 203.0.113.22,weight=2,weight=3" + work_form, false},
      {"a host name", head + "work-server = ws1.example.org\n",
       where + "3: bad value for work-server: ws1.example.org" + work_form, false},
      {"a wildcard address", head + "work-server = 0.0.0.0\n",
       where + "3: bad value for work-server: 0.0.0.0" + work_form, false},
      {"a multicast address", head + "work-server = 224.0.0.9\n",
       where + "3: bad value for work-server: 224.0.0.9" + work_form, false},
      {"an octet too large", head + "work-server = 203.0.113.256\n",
       where + "3: bad value for work-server: 203.0.113.256" + work_form, false},
      {"a health address without its port", head + "work-server = 203.0.113.22,health=10.0.0.22\n",
       where + "3: bad value for work-server: 203.0.113.22,health=10.0.0.22" + work_form, false},
      {"an unknown attribute", head + "work-server = 203.0.113.22,speed=3\n",
       where + "3: bad value for work-server: 203.0.113.22,speed=3" + work_form, false},
      {"a trailing comma", head + "work-server = 203.0.113.22,\n",
       where + "3: bad value for work-server: 203.0.113.22," + work_form, false},
      {"one work server twice", head + "work-server = 203.0.113.22\nwork-server = 203.0.113.22,weight=2\n",
       "--work-server 203.0.113.22 given twice", false},
      {"a collection server that names no machine", head + "collection-server = 0.0.0.0\n",
       where + "3: bad value for collection-server: 0.0.0.0 (expected an IPv4 address clients can be"
               " sent to)",
       false},
      {"checks never", head + "health-interval = 0\n",
       where + "3: bad value for health-interval: 0 (expected seconds, 1..3600)", false},
      {"checks too rare", head + "health-interval = 3601\n",
       where + "3: bad value for health-interval: 3601 (expected seconds, 1..3600)", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteFile(file, row.text);
    Parsed p = Parse({"--config", file});
    if (row.ok) {
      EXPECT_EQ(p.outcome, ParseOutcome::kRun) << p.error;
      EXPECT_EQ(roles(p.config), row.expected);
    } else {
      EXPECT_EQ(p.outcome, ParseOutcome::kError);
      EXPECT_EQ(p.error, row.expected);
    }
  }
}

// Both paths lie in a fresh temporary directory: one names a file that was never created, the
// other the directory itself. The directory case matters because on Linux a directory can be
// opened for reading and fails only when it is read.
TEST(ConfigFile, UnreadableFileIsRefusedWithItsName) {
  TempDir dir;
  struct Row {
    std::string path;
    std::string error;
  } rows[] = {
      {dir / "absent.conf", "cannot read configuration file " + (dir / "absent.conf") +
                                ": No such file or directory"},
      {dir.path(), "cannot read configuration file " + dir.path() + ": Is a directory"},
  };
  for (const Row& row : rows) {
    Parsed p = Parse({"--config", row.path});
    EXPECT_EQ(p.outcome, ParseOutcome::kError);
    EXPECT_EQ(p.error, row.error);
  }
  // --config is the last word, so the parser reaches the end of the count where the file name
  // belongs. It must report that and not take the null that Parse appends for a value.
  Parsed p = Parse({"--state", "/s", "--config"});
  EXPECT_EQ(p.error, "option --config needs a value");
}

TEST(ConfigFile, NoFileIsReadUnlessNamed) {
  // The command line alone: the machine's configuration, whatever it says,
  // plays no part.
  Parsed p = Parse({"--state", "/s"});
  ASSERT_EQ(p.outcome, ParseOutcome::kRun) << p.error;
  EXPECT_EQ(p.config.config_path, "");
  // The built-in defaults, with only the state directory given. The rows of the first table that
  // leave a setting out expect these same values, so a changed default has to be changed there as
  // well.
  EXPECT_EQ(Summary(p.config),
            "state=/s primary=8080 secondary=80" + kNews + " faults= admin=127.0.0.1:8081 threads=8");
}

// Every option of the usage text is a key of the file: the file reader goes
// through the option table, so a new option cannot be forgotten there.
TEST(ConfigFile, EveryOptionOfTheUsageIsAKey) {
  TempDir dir;
  const std::string usage = tvxserver::kUsage;
  size_t keys = 0;
  // An option's entry is recognised by a line that starts with exactly two spaces and two dashes.
  // Searching again from at + 1 moves past the match just handled.
  for (size_t at = usage.find("\n  --"); at != std::string::npos; at = usage.find("\n  --", at + 1)) {
    // The pattern is five characters long, newline included, so the option's name starts at at +
    // 5.
    const size_t start = at + 5;
    const size_t end = usage.find_first_of(" ,\n", start);
    const std::string key = usage.substr(start, end - start);
    // These three are not keys of the file; the first table checks that config is refused there as
    // an unknown key.
    if (key == "help" || key == "version" || key == "config") continue;
    ++keys;
    // Many options will refuse "x" as a value. That is fine here, because a bad value is reported
    // differently from an unknown key and only the latter fails the test.
    WriteFile(dir / "one.conf", key + " = x\n");
    Parsed p = Parse({"--config", dir / "one.conf"});
    // Whatever "x" means to it, the key is known.
    EXPECT_EQ(p.error.find("unknown key"), std::string::npos) << key << ": " << p.error;
  }
  // Without this floor, a change in the layout of the usage text could leave the loop with nothing
  // to find and the test would pass without checking a key.
  EXPECT_GT(keys, 20u);
}

// Every setting, so that two configurations compare whole.
std::string EverySetting(const ServerConfig& c) {
  // A setting that is not added here is not compared, so a new field of ServerConfig needs a line
  // below. config_path is not among them: the comparisons set a parse with a file against one
  // without, and that field concerns the file itself.
  std::string text;
  // One setting to a line, so that when two configurations differ gtest's line-by-line diff shows
  // the setting at fault.
  auto add = [&text](const char* name, const std::string& value) {
    text += std::string(name) + "=" + value + "\n";
  };
  // The brackets keep lists apart that would otherwise join to the same text: "a", "b" gives
  // [a][b], while the single value "ab" gives [ab].
  auto list = [](const std::vector<std::string>& values) {
    std::string joined;
    for (const std::string& v : values) joined += "[" + v + "]";
    return joined;
  };
  add("listen", c.listen_address);
  add("primary", std::to_string(c.primary_port));
  add("secondary", std::to_string(c.secondary_port));
  add("state", c.state_dir);
  add("db", c.db_url);
  add("core", c.core_path);
  add("key", c.key_path);
  add("key-record", c.key_record_path);
  add("bundle", list(c.bundles));
  add("bundles", list(c.bundle_dirs));
  add("ports-file", c.ports_file);
  add("log", c.log_path);
  add("core-number", std::to_string(c.core_number));
  add("deadline", std::to_string(c.deadline_seconds));
  add("clock-offset", std::to_string(c.clock_offset));
  add("unit-steps", std::to_string(c.unit_steps));
  add("news", c.news);
  add("max-body", std::to_string(c.max_body));
  add("threads", std::to_string(c.threads));
  add("fault", list(c.fault_rules));
  add("faults", list(c.fault_files));
  add("connection-deadline", std::to_string(c.connection_deadline));
  add("max-connections", std::to_string(c.max_connections));
  add("max-per-address", std::to_string(c.max_per_address));
  add("memory-budget", std::to_string(c.memory_budget));
  add("user-id-rate", std::to_string(c.user_id_rate));
  add("user-id-burst", std::to_string(c.user_id_burst));
  add("work-rate", std::to_string(c.work_rate));
  add("work-burst", std::to_string(c.work_burst));
  add("admin-address", c.admin_address);
  add("admin-port", std::to_string(c.admin_port));
  add("admin-public", c.admin_public ? "yes" : "no");
  // The given flag is printed with the address, so an address that was never set differs from one
  // set to the same numbers.
  add("public-address", std::to_string(c.public_address.given) + " " +
                            std::to_string(c.public_address.ip) + " " +
                            std::to_string(c.public_address.port));
  add("core-url", c.core_url);
  add("role", std::to_string(c.roles));
  std::string work_servers;
  for (const tvxserver::WorkServerSpec& w : c.work_servers) {
    work_servers += "[" + std::to_string(w.ip) + " " + std::to_string(w.weight) + " " +
                    std::to_string(w.health_ip) + ":" + std::to_string(w.health_port) + "]";
  }
  add("work-server", work_servers);
  add("collection-server",
      std::to_string(c.collection_server_given) + " " + std::to_string(c.collection_server));
  add("health-interval", std::to_string(c.health_interval));
  return text;
}

// The configuration file the package installs: as shipped it sets only the
// state directory; each "#key = value" line shows the real default (taking
// it out of its comment changes nothing); and every option of the usage is
// there, as a default or as a "# key = value" example.
TEST(ConfigFile, ShippedFileShowsEveryOptionAndTheRealDefaults) {
  // TVX_SOURCE_DIR has to be a string literal, since it is joined to the next one at compile time.
  // The file is read from the source tree, which must therefore be present when the test runs.
  const std::string shipped = TVX_SOURCE_DIR "/packaging/tvx-server.conf";
  std::ifstream in(shipped);
  ASSERT_TRUE(in.good()) << shipped;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);

  // The baseline for every comparison below. It names the same state directory as the shipped
  // file, so any difference comes from another setting.
  const Parsed defaults = Parse({"--state", "/var/lib/tvx-server"});
  ASSERT_EQ(defaults.outcome, ParseOutcome::kRun) << defaults.error;
  const Parsed as_shipped = Parse({"--config", shipped});
  ASSERT_EQ(as_shipped.outcome, ParseOutcome::kRun) << as_shipped.error;
  EXPECT_EQ(EverySetting(as_shipped.config), EverySetting(defaults.config));

  TempDir dir;
  std::set<std::string> named;
  size_t default_lines = 0;
  for (const std::string& line : lines) {
    // A default has its key directly after the "#", as in "#threads = 8"; prose has a space there.
    // The cast is needed because islower is undefined for a negative char, which a non-ASCII byte
    // can be.
    const bool is_default = line.size() > 1 && line[0] == '#' && std::islower(static_cast<unsigned char>(line[1]));
    // An example is told from prose by having one word before " = ". In "# news = Hello" the first
    // space after the key and the " = " are both at index 6, so it counts. In "# set news = x" the
    // first space is at 5 and the " = " at 10, so it is taken as prose.
    const bool is_example = line.rfind("# ", 0) == 0 && line.find(" = ") != std::string::npos &&
                            line.find_first_of(" ", 2) == line.find(" = ");
    const bool is_set = !line.empty() && std::islower(static_cast<unsigned char>(line[0]));
    if (!is_default && !is_example && !is_set) continue;
    // Drops one character from a default, two from an example and none from a line in force, which
    // leaves a plain "key = value".
    const std::string entry = line.substr(is_default ? 1 : is_example ? 2 : 0);
    named.insert(entry.substr(0, entry.find(" = ")));
    // Examples count as naming their option but are not parsed, because their values may differ
    // from the defaults.
    if (!is_default) continue;
    ++default_lines;
    SCOPED_TRACE(line);
    // Each default is tried alone on top of the state directory, so a stale value in the shipped
    // file is reported under its own line and cannot be hidden by another.
    WriteFile(dir / "one.conf", "state = /var/lib/tvx-server\n" + entry + "\n");
    const Parsed p = Parse({"--config", dir / "one.conf"});
    ASSERT_EQ(p.outcome, ParseOutcome::kRun) << p.error;
    EXPECT_EQ(EverySetting(p.config), EverySetting(defaults.config));
  }
  EXPECT_GT(default_lines, 20u);

  const std::string usage = tvxserver::kUsage;
  for (size_t at = usage.find("\n  --"); at != std::string::npos; at = usage.find("\n  --", at + 1)) {
    const size_t start = at + 5;
    const std::string key = usage.substr(start, usage.find_first_of(" ,\n", start) - start);
    if (key == "help" || key == "version" || key == "config") continue;
    // A set holds a name once at most, so a key shown on several lines still counts 1, and 0 means
    // that the shipped file does not mention the option.
    EXPECT_EQ(named.count(key), 1u) << key << " is not in " << shipped;
  }
}

// The operator's guide: every "key = value" it shows (in its examples or
// inline) names a real option, and its one-machine example is a file the
// server takes, advertising the address it names; without that address the
// wildcard listener is refused, as the guide says.
TEST(ConfigFile, OperatorGuideShowsRealKeysAndATakenExample) {
  const std::string guide_path = TVX_SOURCE_DIR "/docs/operator.md";
  std::ifstream in(guide_path);
  ASSERT_TRUE(in.good()) << guide_path;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);

  const std::string usage = tvxserver::kUsage;
  // A setting is a lower-case key after exactly four spaces at the start of a line, or right after
  // a backtick, followed by " = ". Group 1 is that opening and group 2 the key. A line with
  // several inline settings gives one match for each.
  const std::regex setting("(^ {4}|`)([a-z][a-z-]*) = ");
  size_t named = 0;
  for (const std::string& line : lines) {
    for (std::sregex_iterator it(line.begin(), line.end(), setting), end; it != end; ++it) {
      const std::string key = (*it)[2];
      ++named;
      // The space after the key makes the whole name match: "admin" is not accepted on the
      // strength of "--admin-port". It also means that the usage text must have a space, not a
      // comma or a line end, after the option's name.
      EXPECT_NE(usage.find("\n  --" + key + " "), std::string::npos) << key << " in: " << line;
    }
  }
  EXPECT_GT(named, 10u);

  // The example: the indented lines after the sentence that introduces it.
  std::string example;
  // The example is found through this phrase, so rewording that sentence in the guide means
  // changing it here too. The iterator is then moved on to the example itself.
  auto at = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("A one-machine deployment") != std::string::npos;
  });
  ASSERT_NE(at, lines.end());
  while (at != lines.end() && at->rfind("    ", 0) != 0) ++at;
  // The example ends at the first line without the four-space indent, and a blank line is one, so
  // the example must be a single block. The indent is removed and each line gets its newline back.
  for (; at != lines.end() && at->rfind("    ", 0) == 0; ++at) example += at->substr(4) + "\n";
  TempDir dir;
  WriteFile(dir / "example.conf", example);
  const Parsed p = Parse({"--config", dir / "example.conf"});
  ASSERT_EQ(p.outcome, ParseOutcome::kRun) << p.error << "\n" << example;
  EXPECT_EQ(p.config.listen_address, "0.0.0.0");
  EXPECT_EQ(p.config.state_dir, "/var/lib/tvx-server");
  EXPECT_TRUE(p.config.public_address.given);
  // The address as a number with its first octet in the top byte: 203, 0, 113 and 10 give
  // 3405803786. The second octet is zero and needs no term; the u keeps 203 shifted by 24 from
  // overflowing a signed int.
  EXPECT_EQ(p.config.public_address.ip, (203u << 24) | (113u << 8) | 10u);
  EXPECT_EQ(p.config.bundle_dirs, std::vector<std::string>{"/srv/tvx-server/cores"});

  std::string without;
  // Relies on every line of the example ending in a newline, as the loop that built it ensures.
  // Otherwise find would return npos, to + 1 would wrap to 0 and the copy would start over.
  for (size_t from = 0, to; from < example.size(); from = to + 1) {
    to = example.find('\n', from);
    const std::string line = example.substr(from, to - from);
    if (line.rfind("public-address", 0) != 0) without += line + "\n";
  }
  WriteFile(dir / "without.conf", without);
  const Parsed refused = Parse({"--config", dir / "without.conf"});
  EXPECT_EQ(refused.outcome, ParseOutcome::kError);
  EXPECT_NE(refused.error.find("needs --public-address"), std::string::npos) << refused.error;
}

// Goes past the parser to a running server: one setting is checked through a reply's status, one
// through the content of an assignment and one through a file the server writes.
TEST_F(ServerTest, ConfigurationFileSetsTheRunningServer) {
  const std::string file = dir_ / "tvx-server.conf";
  const std::string log = dir_ / "requests.log";
  WriteFile(file, "# a test deployment\nnews = From the file\nlog = " + log +
                      "\nfault = assignment 1 status 503\n");
  StartServer({"--config", file});
  // The fault from the file answers the first assignment, the news from
  // the file comes with the second, and the log goes where the file says.
  uint64_t user = NewUserId();
  // The user-ID request just made does not use up the fault, which counts assignments only: this
  // is the first one and gets the 503, and the next one is served normally.
  Response refused = Post(port(), AssignmentRequestBytes(10, user, 1));
  EXPECT_EQ(refused.status, 503);
  Assignment a = NewAssignment(user);
  EXPECT_EQ(a.news, "From the file");
  // The server is still running, so the log entry has to reach the file while it serves, not only
  // when it stops.
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The match starts at a space inside the entry, which leaves whatever stands before it
  // unchecked, and ends with the newline, so nothing may follow the fault's note.
  EXPECT_NE(text.find(" primary POST / assignment 503 0 forced status [fault status 503]\n"),
            std::string::npos)
      << text;
}

TEST_F(ServerTest, FaultInTheConfigurationFileStopsTheStart) {
  const std::string file = dir_ / "tvx-server.conf";
  WriteFile(file, "news = fine\nprimray = 8080\n");
  // Start is called directly because here it is expected to fail, and its result is what the test
  // checks.
  EXPECT_FALSE(server_.Start({"--state", dir_ / "state", "--config", file}));
  // The same message as in the parser's table, now with the program's name in front, as an
  // operator would see it. Other output around it is allowed.
  EXPECT_NE(server_.Output().find("tvx-server: " + file + ":2: unknown key primray"),
            std::string::npos)
      << server_.Output();
}

}  // namespace
}  // namespace tvxtest
