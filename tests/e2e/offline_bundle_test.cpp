// Cores signed away from the server: a project key made with the real
// tvx-keygen, the reference core bundled with the real tvx-bundle, and a
// tvx-server that holds no private key and serves the bundle file. A client
// built with the project's key record runs a whole unit with that core; a
// bundle no client would accept (and tvx-bundle makes only when forced), or
// one the server cannot check or serve under the name clients ask for,
// stops the server's start with its reason.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/e2e_harness.h"
#include "support/file_bytes.h"
#include "support/private_tmp.h"
#include "support/pty.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/tool_dates.h"
#include "support/tvx_server.h"

namespace tvxtest {
namespace {

ProgramResult Shell(const std::string& command) { return RunProgram({"sh", "-c", command + " 2>&1"}); }

// Runs one of the operator's tools to its end, with no input and both
// outputs kept.
ProgramResult RunTool(const std::string& tool, const std::vector<std::string>& args) {
  std::vector<std::string> words = {std::string(TVX_BIN_DIR) + "/" + tool};
  words.insert(words.end(), args.begin(), args.end());
  return RunProgram(words, {.capture_err = true, .null_input = true, .extra_env = {}});
}

// A signing key made by tvx-keygen in dir: its files and the id it printed.
struct ProjectKey {
  std::string pem;
  std::string record;
  std::string id;  // 16 lower-case hexadecimal digits
  int64_t valid_from = 0;
  int64_t valid_until = 0;
};

::testing::AssertionResult MakeKey(const TempDir& dir, const std::string& name,
                                   const std::vector<std::string>& options, ProjectKey* key) {
  key->pem = dir / (name + ".pem");
  key->record = dir / (name + ".pub");
  std::vector<std::string> args = options;
  args.insert(args.end(), {key->pem, key->record});
  const ProgramResult made = RunTool("tvx-keygen", args);
  if (made.status != 0) return ::testing::AssertionFailure() << "tvx-keygen: " << made.err;
  char id[17] = {};
  long long from = 0;
  long long until = 0;
  if (std::sscanf(made.out.c_str(), "key id %16[0-9a-f], 1024 bits, valid from %lld to %lld ", id, &from,
                  &until) != 3) {
    return ::testing::AssertionFailure() << "tvx-keygen said: " << made.out;
  }
  key->id = id;
  key->valid_from = from;
  key->valid_until = until;
  return ::testing::AssertionSuccess();
}

// The executable tvx-bundle signs unless told another.
constexpr const char* kCore = TVX_BIN_DIR "/TvxCore";

::testing::AssertionResult MakeBundle(const ProjectKey& key, const std::vector<std::string>& options,
                                      const std::string& bundle, const std::string& executable = kCore) {
  std::vector<std::string> args = options;
  args.insert(args.end(), {executable, key.pem, bundle});
  const ProgramResult made = RunTool("tvx-bundle", args);
  if (made.status != 0) return ::testing::AssertionFailure() << "tvx-bundle: " << made.err;
  return ::testing::AssertionSuccess();
}

// The bundle with one byte at `offset` (from the end when negative) changed.
void Damage(const std::string& path, int64_t offset) {
  std::string bytes = ReadBytes(path);
  const size_t at = offset < 0 ? bytes.size() - static_cast<size_t>(-offset) : static_cast<size_t>(offset);
  bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
  WriteBytes(path, bytes);
}

// The project's whole path: key, client built with its record, bundle, a
// server with no private key serving the bundle's directory, and a unit
// worked with the core it served.
TEST(OfflineBundle, AProjectKeyMadeOfflineSignsTheCoreAClientBuiltWithItRuns) {
  std::string why;
  if (!PrivateTmpAvailable(&why)) GTEST_SKIP() << why;
  TempDir project;
  ProjectKey key;
  ASSERT_TRUE(MakeKey(project, "project", {}, &key));
  std::filesystem::create_directory(project / "cores");
  ASSERT_TRUE(MakeBundle(key, {}, project / "cores/Core_78.tvx"));

  // The client of this project: a small build tree with the record compiled in.
  TempDir tree;
  std::string configure = "cmake -S " + ShellQuoted(TVX_SOURCE_DIR) + " -B " + ShellQuoted(tree.path()) +
                          " -DCMAKE_BUILD_TYPE=Debug -DTVX_TESTS=OFF -DTVX_BENCH=OFF " +
                          ShellQuoted("-DTVX_CORE_KEY=" + key.record);
  if (Shell("command -v ninja >/dev/null").status == 0) configure += " -G Ninja";
  const ProgramResult configured = Shell(configure);
  ASSERT_EQ(configured.status, 0) << configured.out;
  EXPECT_NE(configured.out.find("core key record              " + key.record), std::string::npos)
      << configured.out;
  const ProgramResult built = Shell("cmake --build " + ShellQuoted(tree.path()) + " -j4 --target tvx5");
  ASSERT_EQ(built.status, 0) << built.out;

  Deployment deployment;
  ASSERT_TRUE(deployment.StartWithCores({"--bundles", project / "cores", "--key-record", key.record}))
      << deployment.Output();
  Volunteer home;
  home.Write("client.cfg", ConfiguredSettings(9, deployment));

  Pty pty;
  ASSERT_TRUE(pty.StartProgram(InPrivateTmp({tree.path() + "/bin/tvx5", "-oneunit"}), home.path()));
  const int status = pty.Wait(kUnitTimeout);
  (void)pty.ReadToEnd();
  ASSERT_EQ(status, 0) << OffScreen(pty.output());

  const std::string log = WithoutStamps(home.Read("TVXlog.txt"));
  EXPECT_TRUE(InOrder(log, {
                               "[T] Core not found.\n",
                               "[T] + Downloading new core: TvxCore_78.exe\n",
                               "[T] Verifying core Core_78.tvx...\n[T] Signature is VALID\n",
                               "[T] + Core successfully engaged\n",
                               "[T] + Results successfully sent\n",
                               "[T] + -oneunit flag given and have now finished a unit. Exiting.\n",
                           }));
  // This client trusts the project's key, not the development one.
  EXPECT_EQ(log.find("development core key"), std::string::npos) << log;
  EXPECT_EQ(home.Read("TvxCore_78.exe"), ReadBytes(TVX_BIN_DIR "/TvxCore"));
  EXPECT_TRUE(InOrder(deployment.Status(), {"\"results_accepted\":1"}));
  EXPECT_EQ(deployment.Output().find("warning"), std::string::npos) << deployment.Output();
  EXPECT_TRUE(deployment.Stop());
}

// The shipped client, whose record is the development key's: the same key
// signing offline, the bundle named by --bundle HEX=FILE under a name of
// the operator's choosing.
TEST(OfflineBundle, TheDevelopmentKeySigningOfflineServesTheShippedClient) {
  TempDir project;
  const std::string bundle = project / "reference-core.tvx";
  const ProgramResult made =
      RunTool("tvx-bundle", {kCore, TVX_SOURCE_DIR "/deploy/dev-core-key.pem", bundle});
  ASSERT_EQ(made.status, 0) << made.err;

  Deployment deployment;
  ASSERT_TRUE(deployment.StartWithCores(
      {"--bundle", "78=" + bundle, "--key-record", TVX_SOURCE_DIR "/deploy/dev-core-key.pub"}))
      << deployment.Output();
  Volunteer home;
  home.Write("client.cfg", ConfiguredSettings(4, deployment));
  std::string screen;
  ASSERT_EQ(home.Run({"-oneunit"}, &screen), 0) << screen;
  const std::string log = WithoutStamps(home.Read("TVXlog.txt"));
  EXPECT_TRUE(InOrder(log, {
                               "[T] Verifying core Core_78.tvx...\n[T] Signature is VALID\n",
                               "[T] + Core successfully engaged\n",
                               "[T] + Results successfully sent\n",
                           }));
  EXPECT_EQ(home.Read("TvxCore_78.exe"), ReadBytes(TVX_BIN_DIR "/TvxCore"));
  EXPECT_TRUE(InOrder(deployment.Status(), {"\"results_accepted\":1"}));
  EXPECT_TRUE(deployment.Stop());
}

// Every bundle a client would refuse stops the start: status 1, one line
// naming the file and why, and no port taken.
TEST(OfflineBundle, ABundleEveryClientRefusesStopsTheStart) {
  TempDir dir;
  ProjectKey key;
  ProjectKey other;
  ASSERT_TRUE(MakeKey(dir, "project", {}, &key));
  ASSERT_TRUE(MakeKey(dir, "other", {}, &other));
  const int64_t today = Midnight(0);
  const int64_t tomorrow = Midnight(1);
  // A key whose window begins tomorrow, and one whose window ended yesterday.
  ProjectKey early;
  ProjectKey over;
  ASSERT_TRUE(MakeKey(dir, "early", {"--valid-from", Utc(tomorrow)}, &early));
  ASSERT_TRUE(MakeKey(dir, "over", {"--force", "--valid-from", "2020-01-01", "--valid-until", Utc(today - 1)},
                      &over));
  ASSERT_EQ(early.valid_from, tomorrow);
  ASSERT_EQ(over.valid_until, today - 1);
  const std::string good = dir / "good.tvx";
  ASSERT_TRUE(MakeBundle(key, {}, good));
  const int64_t size = static_cast<int64_t>(ReadBytes(good).size());
  // The bundle ends with the 162-byte signature record: a 34-byte head
  // (its key's window start at 8, key id at 16), then the RSA block.
  const int64_t record = size - 162;

  struct Row {
    const char* name;
    ProjectKey signer;
    std::vector<std::string> bundle_options;
    int64_t damage;  // byte to change, or 0 for none
    ProjectKey checker;
    bool in_directory;  // --bundles DIR, else --bundle FILE
    std::string reason;
    // What tvx-bundle says when the row's bundle is asked for without
    // --force, or empty when the row needs no --force.
    std::string tool_refusal = {};
    // Another executable, signed by the row's signer, whose signature
    // record is then replaced by the good bundle's: a signature that opens
    // with the right key but vouches for another payload.
    bool foreign_signature = false;
  };
  const std::string outside = "): every client would refuse the bundle; not written (--force makes it anyway)\n";
  const std::vector<Row> rows = {
      {"bad signature", key, {}, size - 5, key, false,
       "its signature does not open with the key record (damaged signature)"},
      {"payload changed after signing", key, {}, 600, key, true,
       "its signature does not cover its payload (damaged payload or signature, or a wrong "
       "algorithm or marker byte)"},
      {"not yet valid", early, {"--force", "--time", Utc(today)}, 0, early, false,
       "signed at " + Utc(today) + ", before the key's validity window (" + Utc(tomorrow) + " to " +
           Utc(early.valid_until) + "): clients refuse it",
       "tvx-bundle: signing time " + Utc(today) + " is before the key's validity window (" + Utc(tomorrow) +
           " to " + Utc(early.valid_until) + outside},
      {"signed after the window", over, {"--force", "--time", Utc(today)}, 0, over, true,
       "signed at " + Utc(today) + ", after the key's validity window (2020-01-01T00:00:00 to " +
           Utc(today - 1) + "): clients refuse it",
       "tvx-bundle: signing time " + Utc(today) + " is after the key's validity window (2020-01-01T00:00:00 to " +
           Utc(today - 1) + outside},
      {"wrong key record", key, {}, 0, other, false,
       "signed with another key (key id " + key.id + ") than the key record's (key id " + other.id + ")"},
      {"key window start in the record changed", key, {}, record + 8, key, true,
       "its signature record names the key record's key id but another validity window or key "
       "length (a damaged signature record, or another key with the same id)"},
      {"signature record's head damaged", key, {}, record + 2, key, false,
       "its signature record is damaged"},
      {"signature of another payload", key, {}, 0, key, true,
       "its signature does not cover its payload (damaged payload or signature, or a wrong "
       "algorithm or marker byte)",
       "", true},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string place = dir / ("case" + std::to_string(++n));
    std::filesystem::create_directory(place);
    const std::string bundle = place + "/Core_78.tvx";
    if (!row.tool_refusal.empty()) {
      // The tool will not make it unless forced, and writes nothing.
      std::vector<std::string> unforced;
      for (const std::string& word : row.bundle_options) {
        if (word != "--force") unforced.push_back(word);
      }
      unforced.insert(unforced.end(), {kCore, row.signer.pem, bundle});
      const ProgramResult refused = RunTool("tvx-bundle", unforced);
      EXPECT_EQ(refused.status, 3);
      EXPECT_EQ(refused.out, "");
      EXPECT_EQ(refused.err, row.tool_refusal);
      EXPECT_FALSE(std::filesystem::exists(bundle));
    }
    ASSERT_TRUE(MakeBundle(row.signer, row.bundle_options, bundle,
                           row.foreign_signature ? TVX_BIN_DIR "/tvx-mkunit" : kCore));
    if (row.damage != 0) Damage(bundle, row.damage);
    if (row.foreign_signature) {
      const std::string ours = ReadBytes(good);
      std::string bytes = ReadBytes(bundle);
      ASSERT_GT(bytes.size(), 162u);
      bytes.replace(bytes.size() - 162, 162, ours.substr(ours.size() - 162));
      WriteBytes(bundle, bytes);
    }

    TempDir state;
    ServerProcess server;
    EXPECT_FALSE(server.Start({"--state", state.path(), row.in_directory ? "--bundles" : "--bundle",
                               row.in_directory ? place : bundle, "--key-record", row.checker.record}));
    EXPECT_EQ(server.refusal_status(), 1);
    EXPECT_EQ(server.Output(), "tvx-server: bundle " + bundle + ": " + row.reason + "\n");
  }
}

// Bundles the server cannot check, or cannot serve under the name clients
// ask for, stop the start as well.
TEST(OfflineBundle, BundlesItCannotCheckOrNameStopTheStart) {
  TempDir dir;
  const std::string record = TVX_SOURCE_DIR "/deploy/dev-core-key.pub";
  for (const char* sub : {"empty", "cores", "upper"}) std::filesystem::create_directory(dir / sub);
  const std::string core = dir / "cores/Core_78.tvx";
  ASSERT_EQ(RunTool("tvx-bundle", {kCore, TVX_SOURCE_DIR "/deploy/dev-core-key.pem", core}).status, 0);
  const std::string bytes = ReadBytes(core);
  WriteBytes(dir / "upper/Core_7A.tvx", bytes);
  WriteBytes(dir / "reference.tvx", bytes);

  struct Row {
    std::vector<std::string> args;
    std::string output;
  };
  const std::string misnamed =
      ": its name is not Core_%x.tvx with a lower-case hexadecimal core number (the name clients ask for)";
  const std::vector<Row> rows = {
      {{"--bundles", dir / "cores"},
       "core bundles are served only when checked: name the project's public key record with --key-record"},
      {{"--bundles", dir / "empty", "--key-record", record},
       "bundle directory " + dir / "empty" + " holds no Core_*.tvx bundle"},
      {{"--bundles", dir / "missing", "--key-record", record},
       "cannot read bundle directory " + dir / "missing" + " (No such file or directory)"},
      {{"--bundle", dir / "reference.tvx", "--key-record", record},
       "bundle " + dir / "reference.tvx" + misnamed + "; rename it or give the number as --bundle HEX=FILE"},
      {{"--bundles", dir / "upper", "--key-record", record}, "bundle " + dir / "upper/Core_7A.tvx" + misnamed},
      {{"--bundle", "78=" + dir / "reference.tvx", "--bundles", dir / "cores", "--key-record", record},
       "bundle " + core + ": core 78 already comes from bundle " + dir / "reference.tvx"},
      {{"--bundle", "78=", "--key-record", record}, "--bundle 78=: no file after the core number"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.output);
    TempDir state;
    std::vector<std::string> args = {"--state", state.path()};
    args.insert(args.end(), row.args.begin(), row.args.end());
    ServerProcess server;
    EXPECT_FALSE(server.Start(args));
    EXPECT_EQ(server.refusal_status(), 1);
    EXPECT_EQ(server.Output(), "tvx-server: " + row.output + "\n");
  }
  // The same bundle, named as clients ask for it, is served.
  TempDir state;
  ServerProcess server;
  ASSERT_TRUE(server.Start({"--state", state.path(), "--bundle", "7a=" + dir / "upper/Core_7A.tvx", "--bundles",
                            dir / "cores", "--key-record", record}))
      << server.Output();
  EXPECT_EQ(Get(server.primary, "/cores/Core_7a.tvx").body, bytes);
  EXPECT_EQ(Get(server.primary, "/cores/Core_78.tvx").body, bytes);
  EXPECT_TRUE(server.Stop());
}

// What the key's window allows clients still accept, so the server starts,
// and says what the operator should hear.
TEST(OfflineBundle, AKeyWhoseWindowIsOverStillServesItsBundlesWithAWarning) {
  TempDir dir;
  const int64_t today = Midnight(0);
  ProjectKey over;
  ASSERT_TRUE(MakeKey(dir, "over", {"--force", "--valid-from", "2020-01-01", "--valid-until", Utc(today - 1)},
                      &over));
  const std::string bundle = dir / "Core_78.tvx";
  ASSERT_TRUE(MakeBundle(over, {"--time", Utc(today - kDay)}, bundle));

  TempDir state;
  ServerProcess server;
  ASSERT_TRUE(server.Start({"--state", state.path(), "--bundle", bundle, "--key-record", over.record}))
      << server.Output();
  EXPECT_TRUE(server.WaitForText("tvx-server: warning: bundle " + bundle +
                                 ": the key's validity window ended on " + Utc(today - 1) +
                                 ": clients still accept this bundle, but no new bundle can be "
                                 "signed with the key"))
      << server.Output();
  EXPECT_TRUE(server.Stop());
}

}  // namespace
}  // namespace tvxtest
