// What the whole-program tests share: the real tvx5 run on a pseudo-terminal
// in a volunteer directory of its own, with a /tmp/tvx of its own
// (support/private_tmp.h), against a real tvx-server on free loopback ports
// that serves the reference core signed with the development key; the texts
// the client shows at every start, written out independently.
#ifndef TVX_TESTS_E2E_E2E_HARNESS_H
#define TVX_TESTS_E2E_E2E_HARNESS_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "server/server_harness.h"
#include "support/file_bytes.h"
#include "support/log_stamps.h"
#include "support/private_tmp.h"
#include "support/pty.h"
#include "support/temp_dir.h"

namespace tvxtest {

inline const std::string kClient = kClientProgram;

// A unit with the core's download, verification and run takes seconds;
// these bounds only stop a run that hangs.
constexpr std::chrono::milliseconds kUnitTimeout{120000};

// The terminal shows every "\n" as "\r\n"; the comparisons work on the
// text as the client wrote it.
std::string OffScreen(const std::string& screen);
// The text as the terminal shows it.
std::string OnScreen(const std::string& text);

inline const std::string kNotice =
    "tvx5: Tarvex volunteer computing client, used under licence only.\n"
    "Run \"tvx5 -license\" to read the licence agreement.\n"
    "\n";

inline std::string Hashes() { return std::string(79, '#'); }

// The log's opening line and the banner, with stamps as "[D]".
std::string OpeningAndBanner();
// The start-up lines after the banner. The tests run a client built with
// the development key, which says so at once.
std::string LaunchLines(const std::string& directory, const std::vector<std::string>& words);

uint32_t PhysicalMib();
unsigned PermissionBits(const std::string& path);

// True when the lines appear in text in this order (other lines between).
::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& lines);

// The reference deployment: tvx-server with a state directory of its own,
// serving the reference core signed with the development key.
class Deployment {
 public:
  bool Start(const std::vector<std::string>& extra = {});
  // Serves only the cores these arguments name (bundles made offline, with
  // --bundle, --bundles and --key-record): the server holds no private key.
  bool StartWithCores(const std::vector<std::string>& cores);
  bool Stop() { return server_.Stop(); }

  // client.cfg's section that points the client at this server.
  std::string Section() const;
  // What the server wrote to its output and error streams.
  std::string Output() { return server_.Output(); }
  // The server's own account of what it has issued and accepted.
  std::string Status() { return Get(server_.admin, "/status").body; }

  uint16_t primary() const { return server_.primary; }
  uint16_t admin() const { return server_.admin; }
  // The server's state directory (with --db it holds no state).
  const std::string& state_dir() const { return state_.path(); }
  uint16_t secondary() const { return server_.secondary; }

  // The user IDs the server has issued, as its admin /status lists them,
  // written as the client writes them ("%Y": upper-case hexadecimal, no
  // leading zeros).
  std::vector<std::string> IssuedIds() const;

 private:
  TempDir state_;
  ServerProcess server_;
};

// What the dialogue leaves for a volunteer who accepted every default and
// chose this machine ID (and, when given, this user name and team),
// followed by the deployment section.
std::string ConfiguredSettings(uint32_t machine_id, const Deployment& deployment,
                               const std::string& username = "Anonymous", const std::string& team = "0");

// The volunteer's directory, removed with the test.
class Volunteer {
 public:
  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }
  void Write(const std::string& name, const std::string& bytes) const { WriteBytes(dir_ / name, bytes); }
  std::string Read(const std::string& name) const { return ReadBytes(dir_ / name); }
  bool Has(const std::string& name) const;

  // Runs tvx5 with these words on a terminal to its end; its exit status,
  // and the screen as the client wrote it.
  int Run(const std::vector<std::string>& words, std::string* screen) const;

  // Starts tvx5 with these words on a fresh terminal in this directory.
  bool Start(Pty* pty, const std::vector<std::string>& words) const;

 private:
  TempDir dir_;
};

}  // namespace tvxtest

#endif  // TVX_TESTS_E2E_E2E_HARNESS_H
