// What the whole-program tests share: the real tvx5 run on a pseudo-terminal
// in a volunteer directory of its own, against a real tvx-server on free
// loopback ports that serves the reference core signed with the development
// key; the texts the client shows at every start, written out independently.
#ifndef TVX_TESTS_E2E_E2E_HARNESS_H
#define TVX_TESTS_E2E_E2E_HARNESS_H

#include <sys/stat.h>
#include <sys/sysinfo.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "server/server_harness.h"
#include "support/file_bytes.h"
#include "support/log_stamps.h"
#include "support/pty.h"
#include "support/temp_dir.h"

namespace tvxtest {

inline const std::string kClient = TVX_BIN_DIR "/tvx5";

// A unit with the core's download, verification and run takes seconds;
// these bounds only stop a run that hangs.
constexpr std::chrono::milliseconds kUnitTimeout{120000};

// The terminal shows every "\n" as "\r\n"; the comparisons work on the
// text as the client wrote it.
inline std::string OffScreen(const std::string& screen) {
  std::string text;
  for (size_t i = 0; i < screen.size(); ++i) {
    if (screen[i] == '\r' && i + 1 < screen.size() && screen[i + 1] == '\n') continue;
    text += screen[i];
  }
  return text;
}

// The text as the terminal shows it.
inline std::string OnScreen(const std::string& text) {
  std::string screen;
  for (char c : text) {
    if (c == '\n') screen += '\r';
    screen += c;
  }
  return screen;
}

inline const std::string kNotice =
    "tvx5: Tarvex volunteer computing client, used under licence only.\n"
    "Run \"tvx5 -license\" to read the licence agreement.\n"
    "\n";

inline std::string Hashes() { return std::string(79, '#'); }

// The log's opening line and the banner, with stamps as "[D]".
inline std::string OpeningAndBanner() {
  return "\n\n--- Opening Log file [D] \n\n"
         "\n# Linux Console Edition #######################################################\n" +
         Hashes() +
         "\n"
         "                       Tarvex Client Version 5.04beta\n"
         "\n"
         "                          http://www.tarvex.example/\n"
         "\n" +
         Hashes() + "\n" + Hashes() + "\n\n";
}

// The start-up lines after the banner. The tests run a client built with
// the development key, which says so at once.
inline std::string LaunchLines(const std::string& directory, const std::vector<std::string>& words) {
  std::string text = "Launch directory: " + directory + "\nExecutable: " + kClient + "\n";
  if (!words.empty()) {
    text += "Arguments: ";
    for (const std::string& w : words) text += w + " ";
  }
  return text + "\n\n[T] + Built with the development core key: for testing only\n";
}

inline uint32_t PhysicalMib() {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(info.totalram) * info.mem_unit / 1048576);
}

inline unsigned PermissionBits(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return ~0u;
  return st.st_mode & 07777;
}

// True when the lines appear in text in this order (other lines between).
inline ::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const std::string& line : lines) {
    const size_t found = text.find(line, at);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure() << "missing, or out of order: \"" << line << "\" in\n" << text;
    }
    at = found + line.size();
  }
  return ::testing::AssertionSuccess();
}

// The reference deployment: tvx-server with a state directory of its own,
// serving the reference core signed with the development key.
class Deployment {
 public:
  bool Start(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--state",
                                     state_.path(),
                                     "--core",
                                     TVX_BIN_DIR "/TvxCore",
                                     "--key",
                                     TVX_SOURCE_DIR "/deploy/dev-core-key.pem",
                                     "--log",
                                     state_.path() + ".log"};
    args.insert(args.end(), extra.begin(), extra.end());
    return server_.Start(args);
  }
  bool Stop() { return server_.Stop(); }

  // client.cfg's section that points the client at this server.
  std::string Section() const {
    return "[deployment]\nprimary=127.0.0.1:" + std::to_string(server_.primary) +
           "\nsecondary=127.0.0.1:" + std::to_string(server_.secondary) + "\n\n";
  }
  // The server's own account of what it has issued and accepted.
  std::string Status() { return Get(server_.primary, "/status").body; }

  uint16_t primary() const { return server_.primary; }
  uint16_t secondary() const { return server_.secondary; }

  // The user IDs the server has issued, from its own state directory, as
  // the client writes them ("%Y": upper-case hexadecimal, no leading zeros).
  std::vector<std::string> IssuedIds() const {
    std::vector<std::string> ids;
    const std::filesystem::path users = std::filesystem::path(state_.path()) / "users";
    if (!std::filesystem::exists(users)) return ids;
    for (const auto& entry : std::filesystem::directory_iterator(users)) {
      const std::string name = entry.path().filename().string();
      const size_t first = name.find_first_not_of('0');
      ids.push_back(first == std::string::npos ? "0" : name.substr(first));
    }
    return ids;
  }

 private:
  TempDir state_;
  ServerProcess server_;
};

// What the dialogue leaves for a volunteer who accepted every default and
// chose this machine ID, followed by the deployment section.
inline std::string ConfiguredSettings(uint32_t machine_id, const Deployment& deployment) {
  return "[settings]\nusername=Anonymous\nteam=0\nasknet=no\nmachineid=" + std::to_string(machine_id) +
         "\nbigpackets=no\n\n[http]\nactive=no\nhost=localhost\nport=8080\nusepasswd=no\n\n" +
         deployment.Section();
}

// The volunteer's directory, removed with the test.
class Volunteer {
 public:
  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }
  void Write(const std::string& name, const std::string& bytes) const { WriteBytes(dir_ / name, bytes); }
  std::string Read(const std::string& name) const { return ReadBytes(dir_ / name); }
  bool Has(const std::string& name) const { return std::filesystem::exists(dir_ / name); }

  // Runs tvx5 with these words on a terminal to its end; its exit status,
  // and the screen as the client wrote it.
  int Run(const std::vector<std::string>& words, std::string* screen) const {
    Pty pty;
    if (!Start(&pty, words)) return -1;
    const int status = pty.Wait(kUnitTimeout);
    (void)pty.ReadToEnd();
    *screen = OffScreen(pty.output());
    return status;
  }

  // Starts tvx5 with these words on a fresh terminal in this directory.
  bool Start(Pty* pty, const std::vector<std::string>& words) const {
    std::vector<std::string> argv = {kClient};
    argv.insert(argv.end(), words.begin(), words.end());
    return pty->StartProgram(argv, path());
  }

 private:
  TempDir dir_;
};

}  // namespace tvxtest

#endif  // TVX_TESTS_E2E_E2E_HARNESS_H
