// Loading the settings: every run-time value client.cfg sets, the keys the
// loader repairs, the proxy, the deployment section and the user ID from
// machinedependent.dat or from a real tvx-server. Each row checks the whole
// log, the whole client.cfg afterwards and the values it is about.
#include "client/load_settings.h"

#include <gtest/gtest.h>
#include <sys/sysinfo.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "lib/v3.h"
#include "local/log.h"
#include "local/options.h"
#include "local/settings.h"
#include "net/assignment.h"
#include "server/server_harness.h"
#include "support/file_bytes.h"
#include "support/log_stamps.h"
#include "support/refusing_port.h"
#include "support/temp_dir.h"
#include "support/work_dir.h"

namespace {

using tvxtest::ReadBytes;
using tvxtest::WithoutStamps;
using tvxtest::WriteBytes;

// Drives LoadSettings with table rows and compares what it leaves behind with what the row
// expects. Run gives a row a new directory and clean globals, writes its client.cfg and ID file,
// calls the loader, then compares result, log and file before the row's own check looks at
// g_settings. Because the tests loop over many rows inside one fixture, state that must not leak
// between rows is reset in Run, while SetUp and TearDown handle the sleep hook and leftovers. A
// row that needs the ID server depends on StartServer having run first, since Run copies the port
// into client.cfg.
constexpr uint64_t kStoredId = 0x1A2B3C4D5E6F7081;

// Copies the eight bytes in the host's own order, so on a little-endian machine kStoredId starts
// with 0x81. The tests use it both to write the ID file and to check the one the loader writes.
std::string IdFileBytes(uint64_t id) { return std::string(reinterpret_cast<const char*>(&id), sizeof id); }

// The machine's memory in MiB, as the system reports it.
uint32_t PhysicalMib() {
  // On failure the result is 0, which the callers' check for more than 1024 MiB turns into a test
  // failure.
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return 0;
  // totalram counts units of mem_unit bytes. It is widened to 64 bits before multiplying, because
  // the byte count can pass 4 GiB where unsigned long has 32 bits.
  return static_cast<uint32_t>(static_cast<uint64_t>(info.totalram) * info.mem_unit / 1048576);
}

// Installed as the v3 sleep hook so that waits made through it return at once, which matters most
// for the row with ten retries.
void NoSleep(uint32_t) {}

// The search starts again from the beginning after each replacement, so the new text must not
// contain the old one and the old one must not be empty; either would loop forever. An empty
// replacement simply removes the placeholder.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  return text;
}

// Ends with a blank line so that further sections can be appended directly. It is compared byte
// for byte after the load, so spacing counts.
const char kUser[] = "[settings]\nusername=Ann\nteam=42\nmachineid=2\n\n";
// Spelled out in rows that expect an unchanged client.cfg: without http/active the loader adds
// this very section, as the "http/active missing" row shows.
const char kNoProxy[] = "[http]\nactive=no\n\n";
// Proxy messages are logged between these two lines, so the proxy rows write them out instead of
// using this constant. Complaints about the deployment section come after both.
const char kLogHead[] = "[T] - Ask before connecting: No\n[T] - User name: Ann (Team 42)\n";
// Holds kStoredId in hexadecimal and the machineid from kUser; a change to either constant has to
// be made here too. The last entry is a stamp with no text.
const char kLogIdAndMachine[] = "[T] - User ID: 1A2B3C4D5E6F7081\n[T] - Machine ID: 2\n[T] \n";

// The defaults describe a successful load with a stored ID and an unchanged client.cfg, so a row
// names just what differs. Designated initializers must follow the order of declaration, so moving
// a field means reordering the rows. An empty cfg means that no client.cfg is written and none is
// compared afterwards.
struct Row {
  const char* name = "";
  std::string cfg = "";  // "{PRIMARY}" and "{REFUSING}" become loopback addresses
  // Without a value no ID file is written at all, which differs from a file that is present but
  // too short.
  std::optional<std::string> id_file = IdFileBytes(kStoredId);
  bool advmethods = false;
  // The two tests that follow the request for a new ID raise this to 4 and expect its progress
  // messages.
  uint32_t verbosity = 3;
  int result = kSettingsLoaded;
  std::string log = "";               // with "{ID}" for the ID the server issued
  std::optional<std::string> after = std::nullopt;  // client.cfg afterwards; none: unchanged
  // The default is an empty lambda rather than an empty function, so Run can call it
  // unconditionally; calling an empty std::function would throw.
  std::function<void()> check = [] {};
};

class LoadSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    v3SleepSetHook(NoSleep);
  }
  // Run clears the stream pointer after closing it, so the stream is closed here just when a row
  // ended early. Removing the hook keeps NoSleep from reaching later tests in the same process.
  void TearDown() override {
    v3SleepSetHook(nullptr);
    if (g_log.stream != nullptr) std::fclose(g_log.stream);
    g_log.stream = nullptr;
    v3ConfigFree(&g_config);
  }

  // Runs one row in a fresh directory of its own.
  void Run(const Row& row) {
    SCOPED_TRACE(row.name);
    // Must come before any file is opened or written, because test.log, client.cfg and
    // machinedependent.dat are relative names.
    tvxtest::WorkDir dir;
    // Comes before the row's own options, which a later reset would wipe out.
    g_options.Reset();
    g_options.verbosity = row.verbosity;
    if (row.advmethods) {
      // Imitates the command-line switch: the override holds the type, and the flag says that it
      // came from the command line.
      g_options.client_type_override = kClientTypeAdvMethods;
      g_options.type_from_command_line = 1;
    }
    // Without this and the call that frees the parsed configuration, a value loaded by an earlier
    // row could satisfy a later row's check.
    g_settings = SettingsValues{};
    v3ConfigFree(&g_config);
    g_log.console_echo = false;
    // The expected logs open with a stamp, so the logger must not carry over a half-written line
    // from the row before.
    g_log.line_start = true;
    g_log.stream = std::fopen("test.log", "w+");
    // A fatal assertion returns from Run alone; the loop in the calling test goes on with its next
    // row.
    ASSERT_NE(g_log.stream, nullptr);

    // server_port_ is still 0 unless StartServer ran, so a row using {PRIMARY} needs that call
    // first.
    const std::string cfg = Replace(Replace(row.cfg, "{PRIMARY}", "127.0.0.1:" + std::to_string(server_port_)),
                                    "{REFUSING}", "127.0.0.1:" + std::to_string(refusing_.port()));
    if (!row.cfg.empty()) WriteBytes("client.cfg", cfg);
    if (row.id_file) WriteBytes("machinedependent.dat", *row.id_file);

    EXPECT_EQ(LoadSettings(), row.result);

    // Closing flushes the buffered text, so it has to happen before test.log is read back.
    // Clearing the pointer stops TearDown from closing the stream twice.
    std::fclose(g_log.stream);
    g_log.stream = nullptr;
    // {ID} is filled in here and not with the other placeholders, because the server issues the ID
    // during the load.
    EXPECT_EQ(WithoutStamps(ReadBytes("test.log")), Replace(row.log, "{ID}", IssuedId()));
    if (!row.cfg.empty()) {
      // Unless the row gives another text, the file must equal what was written, after placeholder
      // replacement. This is how rows show that the loader leaves a good file alone.
      EXPECT_EQ(ReadBytes("client.cfg"), row.after.value_or(cfg));
    }
    // Runs while the row's directory still exists, so a check can look at files by their relative
    // names.
    row.check();
  }

  // Starts the server that issues user IDs, for the rows that need one.
  void StartServer() {
    // If the start fails, this returns to the test with server_port_ still 0; it does not end the
    // test by itself.
    ASSERT_TRUE(server_.Start({"--state", state_.path()}));
    server_port_ = server_.primary;
  }

  // The one user ID the server has issued, as the client writes it
  // (upper-case hexadecimal without leading zeros), asked of the server;
  // empty when it issued none (or runs no longer).
  std::string IssuedId() const {
    if (!server_.running()) return "";
    const std::vector<uint64_t> ids = tvxtest::IssuedUserIds(server_);
    return ids.size() == 1 ? tvxtest::ClientHex(ids[0]) : "";
  }

  // Declared before the server so that it is destroyed after it: the directory outlives the
  // process that uses it.
  tvxtest::TempDir state_;
  tvxtest::ServerProcess server_;
  tvxtest::RefusingPort refusing_;
  uint16_t server_port_ = 0;
};

TEST_F(LoadSettingsTest, RunTimeValuesFromTheFile) {
  const uint32_t physical = PhysicalMib();
  // Also stops the test when sysinfo failed, since PhysicalMib then returns 0.
  ASSERT_GT(physical, 1024u);
  const std::string plain_log = std::string(kLogHead) + kLogIdAndMachine;
  const Row rows[] = {
      {.name = "no client.cfg", .cfg = "", .result = kSettingsUnusable, .log = "", .check = [] { EXPECT_EQ(g_settings.user_id, 0u); }},
      {.name = "asknet=Yes is no",
       .cfg = std::string("[settings]\nusername=Ann\nteam=42\nmachineid=2\nasknet=Yes\n\n") + kNoProxy,
       .log = plain_log,
       .check =
           [] {
             // The two asknet rows together show that case matters for this key and that text
             // after a lower-case yes does not. Both flags are checked because they must stay
             // opposites.
             EXPECT_FALSE(g_settings.ask_before_connect);
             EXPECT_TRUE(g_settings.connect_without_asking);
           }},
      {.name = "asknet=yesplease is yes",
       .cfg = std::string("[settings]\nusername=Ann\nteam=42\nmachineid=2\nasknet=yesplease\n\n") + kNoProxy,
       .log = "[T] - Ask before connecting: Yes\n[T] - User name: Ann (Team 42)\n" + std::string(kLogIdAndMachine),
       .check =
           [] {
             EXPECT_TRUE(g_settings.ask_before_connect);
             EXPECT_FALSE(g_settings.connect_without_asking);
           }},
      {.name = "everything at its default",
       .cfg = std::string(kUser) + kNoProxy,
       .log = plain_log,
       .check =
           [physical] {
             EXPECT_EQ(g_settings.core_priority, 0);
             EXPECT_EQ(g_settings.cpu_usage, 100);
             EXPECT_TRUE(g_settings.assembly_allowed);
             EXPECT_EQ(g_settings.checkpoint_minutes, 15u);
             EXPECT_TRUE(g_settings.honour_deadlines);
             EXPECT_EQ(g_settings.physical_memory_mib, physical);
             // With no memory key the indicated size falls back to the physical one.
             EXPECT_EQ(g_settings.indicated_memory_mib, physical);
             EXPECT_EQ(g_settings.client_type, 0u);
             EXPECT_FALSE(g_settings.batch_networking);
             EXPECT_EQ(g_settings.smp, 0);
             // Zero stands for no proxy; the unresolvable host in the Proxy test ends with the
             // same value.
             EXPECT_EQ(g_settings.proxy_ip, 0u);
             EXPECT_EQ(g_settings.packet_limit, kPacketLimitSmall);
             EXPECT_EQ(g_settings.user_id, kStoredId);
             EXPECT_EQ(g_settings.machine_id, 2u);
             // Without a deployment section both servers are on localhost, but with different
             // default ports.
             EXPECT_STREQ(g_settings.primary_host, "localhost");
             EXPECT_EQ(g_settings.primary_port, 8080);
             EXPECT_STREQ(g_settings.secondary_host, "localhost");
             EXPECT_EQ(g_settings.secondary_port, 80);
           }},
      {.name = "core and client type keys",
       .cfg = std::string(kUser) + kNoProxy +
              "[core]\npriority=96\ncpuusage=60\ndisableassembly=Yes\nignoredeadlines=y\n\n"
              "[clienttype]\ntype=2\nnonet=yes\nsmp=4\n\n",
       .log = plain_log,
       .check =
           [] {
             EXPECT_EQ(g_settings.core_priority, 96);
             EXPECT_EQ(g_settings.cpu_usage, 60);
             // Unlike asknet, disableassembly accepts a capital Yes, and a lone y is enough for
             // ignoredeadlines. Both keys are negative, so the settings come out false.
             EXPECT_FALSE(g_settings.assembly_allowed);
             EXPECT_FALSE(g_settings.honour_deadlines);
             EXPECT_EQ(g_settings.client_type, 2u);
             // nonet takes effect here together with type 2; the next row keeps nonet=yes but
             // changes the type.
             EXPECT_TRUE(g_settings.batch_networking);
             EXPECT_EQ(g_settings.smp, 4);
           }},
      {.name = "-advmethods overrides type 2 and so nonet",
       .cfg = std::string(kUser) + kNoProxy + "[clienttype]\ntype=2\nnonet=yes\n\n",
       .advmethods = true,
       .log = plain_log,
       .check =
           [] {
             // The file still says 2, so 3 can only come from the override. Batch networking
             // follows the type finally chosen, which is why it is off despite nonet=yes.
             EXPECT_EQ(g_settings.client_type, 3u);
             EXPECT_FALSE(g_settings.batch_networking);
           }},
      {.name = "bigpackets",
       .cfg = std::string("[settings]\nusername=Ann\nteam=42\nmachineid=2\nbigpackets=yes\n\n") + kNoProxy,
       .log = plain_log,
       .check = [] { EXPECT_EQ(g_settings.packet_limit, kPacketLimitBig); }},
      {.name = "user name without team",
       .cfg = std::string("[settings]\nusername=Ann\nmachineid=2\n\n") + kNoProxy,
       .log = "[T] - Ask before connecting: No\n[T] - User name: Ann\n" + std::string(kLogIdAndMachine)},
  };
  for (const Row& row : rows) Run(row);
}

// Pairs a checkpoint with a memory value in each case, since the two keys are handled
// independently. Checkpoints 3 and 30 are kept while 2, 31 and a word give 15. Memory is capped at
// the physical size.
TEST_F(LoadSettingsTest, CheckpointAndMemoryBounds) {
  const uint32_t physical = PhysicalMib();
  // The memory=1024 case expects its value back unchanged, so the machine must have more than
  // that.
  ASSERT_GT(physical, 1024u);
  struct Case {
    const char* core;
    uint32_t checkpoint;
    const char* memory;
    uint32_t indicated;
  };
  // Text with a stray letter, such as 12a, counts as no setting and gives the physical size, while
  // an empty value gives 0. The last case catches a cut to 32 bits: 4294968320 is 4294967296 +
  // 1024, so it would wrongly come out as 1024 instead of being capped.
  const Case cases[] = {
      {"checkpoint=2", 15, "memory=256", 256},
      {"checkpoint=31", 15, "memory=999999999", physical},
      {"checkpoint=3", 3, "memory=12a", physical},
      {"checkpoint=30", 30, "memory=1024", 1024},
      {"checkpoint=ten", 15, "memory=", 0},
      // Values past 32 bits are still numbers, and far above any machine.
      {"checkpoint=4", 4, "memory=4294967290", physical},
      {"checkpoint=5", 5, "memory=4294967296", physical},
      {"checkpoint=6", 6, "memory=999999999999", physical},
      {"checkpoint=7", 7, "memory=4294968320", physical},
  };
  for (const Case& c : cases) {
    const uint32_t checkpoint = c.checkpoint;
    const uint32_t indicated = c.indicated;
    // The checkpoint text doubles as the row name, so a failure message identifies the case.
    Run({.name = c.core,
         .cfg = std::string(kUser) + kNoProxy + "[core]\n" + c.core + "\n\n[clienttype]\n" + c.memory + "\n\n",
         .log = std::string(kLogHead) + kLogIdAndMachine,
         .check =
             [checkpoint, indicated] {
               EXPECT_EQ(g_settings.checkpoint_minutes, checkpoint);
               EXPECT_EQ(g_settings.indicated_memory_mib, indicated);
             }});
  }
}

// Checks that a repair reaches the file as well as g_settings. A machineid that is out of range or
// missing becomes 1, and 8 is still accepted.
TEST_F(LoadSettingsTest, RepairedKeysAreSaved) {
  const std::string log_machine_1 = std::string(kLogHead) + "[T] - User ID: 1A2B3C4D5E6F7081\n[T] - Machine ID: 1\n[T] \n";
  // The expected files also fix where a repair goes: a missing machineid is added at the end of
  // its section, a missing http section at the end of the file. The row for 8 gives no new text,
  // so its file must stay byte for byte the same.
  const Row rows[] = {
      {.name = "machineid=9",
       .cfg = std::string("[settings]\nusername=Ann\nteam=42\nmachineid=9\n\n") + kNoProxy,
       .log = log_machine_1,
       .after = std::string("[settings]\nusername=Ann\nteam=42\nmachineid=1\n\n") + kNoProxy,
       .check = [] { EXPECT_EQ(g_settings.machine_id, 1u); }},
      {.name = "machineid=a is ten",
       .cfg = std::string("[settings]\nusername=Ann\nteam=42\nmachineid=a\n\n") + kNoProxy,
       .log = log_machine_1,
       .after = std::string("[settings]\nusername=Ann\nteam=42\nmachineid=1\n\n") + kNoProxy},
      {.name = "machineid missing",
       .cfg = std::string("[settings]\nusername=Ann\nteam=42\n\n") + kNoProxy,
       .log = log_machine_1,
       .after = std::string("[settings]\nusername=Ann\nteam=42\nmachineid=1\n\n") + kNoProxy},
      {.name = "machineid=8 stays",
       .cfg = std::string("[settings]\nusername=Ann\nteam=42\nmachineid=8\n\n") + kNoProxy,
       .log = std::string(kLogHead) + "[T] - User ID: 1A2B3C4D5E6F7081\n[T] - Machine ID: 8\n[T] \n"},
      {.name = "http/active missing",
       .cfg = std::string(kUser),
       .log = std::string(kLogHead) + kLogIdAndMachine,
       .after = std::string(kUser) + "[http]\nactive=no\n\n"},
  };
  for (const Row& row : rows) Run(row);
}

// Separates faults the loader survives from those it does not. A host that cannot be resolved or a
// missing password still loads; an active proxy without host or port makes the settings unusable.
TEST_F(LoadSettingsTest, Proxy) {
  const std::string id_lines = kLogIdAndMachine;
  const Row rows[] = {
      {.name = "port=70000 keeps its low 16 bits, usepasswd is added",
       .cfg = std::string(kUser) + "[http]\nactive=yes\nhost=127.0.0.1\nport=70000\n\n",
       .log = std::string("[T] - Ask before connecting: No\n[T] - Proxy: 127.0.0.1:4464\n[T] - User name: Ann (Team 42)\n") +
              id_lines,
       .after = std::string(kUser) + "[http]\nactive=yes\nhost=127.0.0.1\nport=70000\nusepasswd=no\n\n",
       .check =
           [] {
             EXPECT_EQ(g_settings.proxy_ip, 0x7F000001u);
             // 70000 - 65536 = 4464. The reduced port appears in the log and in g_settings, while
             // client.cfg keeps 70000.
             EXPECT_EQ(g_settings.proxy_port, 4464);
             EXPECT_STREQ(g_settings.proxy_name, "");
           }},
      {.name = "name and scrambled password",
       .cfg = std::string(kUser) +
              "[http]\nactive=yes\nhost=127.0.0.1\nport=3128\nusepasswd=yes\nproxy_name=pat\nproxy_passwd=\xF3\xE5\xE3\xF2\xE5\xF4\xFF\n\n",
       .log = std::string("[T] - Ask before connecting: No\n[T] - Proxy: 127.0.0.1:3128\n[T] - Proxy password enabled\n"
                          "[T] - User name: Ann (Team 42)\n") +
              id_lines,
       .check =
           [] {
             // The password is unscrambled in memory only; the row expects client.cfg to keep the
             // scrambled bytes.
             EXPECT_STREQ(g_settings.proxy_name, "pat");
             EXPECT_STREQ(g_settings.proxy_password, "secret");
           }},
      {.name = "usepasswd=yes without a password: no authentication",
       .cfg = std::string(kUser) +
              "[http]\nactive=yes\nhost=127.0.0.1\nport=3128\nusepasswd=yes\nproxy_name=pat\nproxy_passwd=\n\n",
       .log = std::string("[T] - Ask before connecting: No\n[T] - Proxy: 127.0.0.1:3128\n[T] - User name: Ann (Team 42)\n") +
              id_lines,
       .check =
           [] {
             // The name is dropped along with the empty password, and the log has no line about a
             // proxy password.
             EXPECT_STREQ(g_settings.proxy_name, "");
             EXPECT_STREQ(g_settings.proxy_password, "");
           }},
      {.name = "unresolvable host: direct connections",
       .cfg = std::string(kUser) + "[http]\nactive=yes\nhost=no-such-host.invalid\nport=3128\nusepasswd=no\n\n",
       .log = std::string("[T] - Ask before connecting: No\n"
                          "[T] Failed to resolve hostname for proxy. Will connect directly.\n"
                          "[T] - Proxy: no-such-host.invalid:3128\n[T] - User name: Ann (Team 42)\n") +
              id_lines,
       .check =
           [] {
             // The address is what marks the proxy as unused. Port and log line are still filled
             // in, so neither of them tells whether a proxy is in effect.
             EXPECT_EQ(g_settings.proxy_ip, 0u);
             EXPECT_EQ(g_settings.proxy_port, 3128);
           }},
      {.name = "active without host",
       .cfg = std::string(kUser) + "[http]\nactive=yes\nport=3128\n\n",
       .result = kSettingsUnusable,
       .log = "[T] - Ask before connecting: No\n[T] Bad proxy settings. Use tvx5 -config to reconfigure\n"},
      {.name = "active without port",
       .cfg = std::string(kUser) + "[http]\nactive=yes\nhost=127.0.0.1\n\n",
       .result = kSettingsUnusable,
       .log = "[T] - Ask before connecting: No\n[T] - Proxy: 127.0.0.1+ Bad proxy settings. Please reconfigure\n",
       .check = [] { EXPECT_EQ(g_settings.proxy_port, 0); }},
  };
  for (const Row& row : rows) Run(row);
}

// A bad address is reported and replaced as a whole, host and port together, but the load still
// succeeds and client.cfg is not rewritten.
TEST_F(LoadSettingsTest, DeploymentSection) {
  const std::string log = std::string(kLogHead) + kLogIdAndMachine;
  struct Case {
    const char* section;
    const char* log;
    const char* primary_host;
    uint16_t primary_port;
    const char* secondary_host;
    uint16_t secondary_port;
  };
  // An address without a port takes the default of its own role, 8080 for the primary and 80 for
  // the secondary. Ports 0 and 65536 lie just outside the accepted range; an empty host and a port
  // with a letter in it are refused too.
  const Case cases[] = {
      {"primary=10.1.2.3:8181\nsecondary=backup.example:8282\n", "", "10.1.2.3", 8181, "backup.example", 8282},
      {"primary=as.example\n", "", "as.example", 8080, "localhost", 80},
      {"secondary=as.example\n", "", "localhost", 8080, "as.example", 80},
      {"primary=as.example:0\n", "[T] - Bad primary assignment server address in client.cfg, using localhost:8080\n",
       "localhost", 8080, "localhost", 80},
      {"primary=as.example:65536\nsecondary=:81\n",
       "[T] - Bad primary assignment server address in client.cfg, using localhost:8080\n"
       "[T] - Bad secondary assignment server address in client.cfg, using localhost:80\n",
       "localhost", 8080, "localhost", 80},
      {"secondary=as.example:8o\n", "[T] - Bad secondary assignment server address in client.cfg, using localhost:80\n",
       "localhost", 8080, "localhost", 80},
  };
  for (const Case& c : cases) {
    // Gives the check its own copy of the case; the pointers in it refer to string literals and so
    // stay valid.
    const Case copy = c;
    Run({.name = c.section,
         .cfg = std::string(kUser) + kNoProxy + "[deployment]\n" + c.section + "\n",
         .log = std::string(kLogHead) + c.log + kLogIdAndMachine,
         .check =
             [copy] {
               EXPECT_STREQ(g_settings.primary_host, copy.primary_host);
               EXPECT_EQ(g_settings.primary_port, copy.primary_port);
               EXPECT_STREQ(g_settings.secondary_host, copy.secondary_host);
               EXPECT_EQ(g_settings.secondary_port, copy.secondary_port);
             }});
  }
}

TEST_F(LoadSettingsTest, UserIdFromTheServerWhenTheFileIsShort) {
  // Has to precede Run, which writes the server's port into client.cfg.
  StartServer();
  // One byte short of a full ID, the file counts as missing rather than being read in part.
  Run({.name = "7-byte machinedependent.dat",
       .cfg = std::string(kUser) + kNoProxy + "[deployment]\nprimary={PRIMARY}\n\n",
       .id_file = IdFileBytes(kStoredId).substr(0, 7),
       .verbosity = 4,
       .log = std::string(kLogHead) +
              "[T] - User ID not found locally\n[T] + Requesting User ID from server\n"
              "[T] - Received User ID = {ID}\n[T] - Machine ID: 2\n[T] \n",
       .check =
           [this] {
             const std::string issued = IssuedId();
             // The assertion leaves just this lambda, but that is enough to keep stoull from
             // throwing on empty text.
             ASSERT_FALSE(issued.empty());
             EXPECT_EQ(g_settings.user_id, std::stoull(issued, nullptr, 16));
             // The short file must have been replaced by a complete one, so that the next start
             // finds the ID locally.
             EXPECT_EQ(ReadBytes("machinedependent.dat"), IdFileBytes(g_settings.user_id));
             // Shows that the request went to the configured primary and not to the default port.
             EXPECT_EQ(g_server_port.load(), server_port_);
           }});
  EXPECT_TRUE(server_.Stop());
}

TEST_F(LoadSettingsTest, NoUserIdObtainableIsFatal) {
  // Eleven attempts, each asking the primary and then the secondary server.
  const std::string attempt =
      "[T] - Couldn't send HTTP request to server\n[T] + Could not connect to Primary Assignment Server for ID\n"
      "[T] - Couldn't send HTTP request to server\n[T] + Could not connect to Secondary Assignment Server for ID\n";
  std::string log = std::string(kLogHead) + "[T] - User ID not found locally\n[T] + Requesting User ID from server\n";
  // Ten failed attempts announce a retry; the eleventh, added below, ends with the fatal message
  // instead. The stamp stands before the line break, so the retry text itself has none.
  for (int i = 0; i < 10; ++i) log += attempt + "[T] \n+ Could not get ID from server. Retrying...\n";
  log += attempt + "[T] - Fatal: Could not get new user ID\n";
  // Both servers point at the same refusing port. The load stops before the machine ID is logged,
  // and no ID file may be left behind.
  Run({.name = "both assignment servers refuse",
       .cfg = std::string(kUser) + kNoProxy + "[deployment]\nprimary={REFUSING}\nsecondary={REFUSING}\n\n",
       .id_file = std::nullopt,
       .verbosity = 4,
       .result = kSettingsUnusable,
       .log = log,
       .check = [] { EXPECT_FALSE(std::filesystem::exists("machinedependent.dat")); }});
}

}  // namespace
