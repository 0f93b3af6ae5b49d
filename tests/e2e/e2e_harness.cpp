// The whole-program harness of e2e_harness.h, and the checks every
// whole-program test program makes around its tests: none runs where a
// private /tmp/tvx cannot be made, and none leaves a /tmp/tvx behind on a
// machine that had none.
#include "e2e_harness.h"

#include <sys/stat.h>
#include <sys/sysinfo.h>

#include <filesystem>
#include <system_error>

namespace tvxtest {

// A "\r" is dropped only when "\n" follows it directly, so a lone carriage return the client wrote
// itself survives: "a\r\r\n" becomes "a\r\n".
std::string OffScreen(const std::string& screen) {
  std::string text;
  for (size_t i = 0; i < screen.size(); ++i) {
    if (screen[i] == '\r' && i + 1 < screen.size() && screen[i + 1] == '\n') continue;
    text += screen[i];
  }
  return text;
}

// Adds a "\r" before each "\n" without looking for one already there, which is what lets OffScreen
// restore the text exactly.
std::string OnScreen(const std::string& text) {
  std::string screen;
  for (char c : text) {
    if (c == '\n') screen += '\r';
    screen += c;
  }
  return screen;
}

std::string OpeningAndBanner() {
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

// Each word is followed by a blank, so the arguments line ends in one: {"-oneunit"} gives
// "Arguments: -oneunit ". With no words that line is left out, and two empty lines instead of one
// come before the "[T]" line.
std::string LaunchLines(const std::string& directory, const std::vector<std::string>& words) {
  std::string text = "Launch directory: " + directory + "\nExecutable: " + kClient + "\n";
  if (!words.empty()) {
    text += "Arguments: ";
    for (const std::string& w : words) text += w + " ";
  }
  return text + "\n\n[T] + Built with the development core key: for testing only\n";
}

uint32_t PhysicalMib() {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return 0;
  // totalram counts blocks of mem_unit bytes. The product is taken in 64 bits so that it cannot
  // wrap where long has 32: 2097152 blocks of 4096 bytes give 8192 MiB. Fractions are cut off.
  return static_cast<uint32_t>(static_cast<uint64_t>(info.totalram) * info.mem_unit / 1048576);
}

unsigned PermissionBits(const std::string& path) {
  struct stat st {};
  // No masked mode can equal ~0u, so a path that cannot be read fails a comparison with any
  // expected permissions.
  if (stat(path.c_str(), &st) != 0) return ~0u;
  return st.st_mode & 07777;
}

::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const std::string& line : lines) {
    const size_t found = text.find(line, at);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure() << "missing, or out of order: \"" << line << "\" in\n" << text;
    }
    // The search goes on behind the whole match, so a line listed twice must occur twice, without
    // overlap.
    at = found + line.size();
  }
  return ::testing::AssertionSuccess();
}

bool Deployment::Start(const std::vector<std::string>& extra) {
  std::vector<std::string> cores = {"--core", TVX_BIN_DIR "/TvxCore", "--key",
                                    TVX_SOURCE_DIR "/deploy/dev-core-key.pem"};
  cores.insert(cores.end(), extra.begin(), extra.end());
  return StartWithCores(cores);
}

bool Deployment::StartWithCores(const std::vector<std::string>& cores) {
  // The log's name is the state directory's path with ".log" added, which puts it beside that
  // directory and not among the server's state files.
  std::vector<std::string> args = {"--state", state_.path(), "--log", state_.path() + ".log"};
  args.insert(args.end(), cores.begin(), cores.end());
  return server_.Start(args);
}

// The ports are read at the moment of the call, so build this text after the server has started.
std::string Deployment::Section() const {
  return "[deployment]\nprimary=127.0.0.1:" + std::to_string(server_.primary) +
         "\nsecondary=127.0.0.1:" + std::to_string(server_.secondary) + "\n\n";
}

std::vector<std::string> Deployment::IssuedIds() const {
  std::vector<std::string> ids;
  for (uint64_t id : IssuedUserIds(server_)) ids.push_back(ClientHex(id));
  return ids;
}

std::string ConfiguredSettings(uint32_t machine_id, const Deployment& deployment, const std::string& username,
                               const std::string& team) {
  return "[settings]\nusername=" + username + "\nteam=" + team + "\nasknet=no\nmachineid=" +
         std::to_string(machine_id) +
         "\nbigpackets=no\n\n[http]\nactive=no\nhost=localhost\nport=8080\nusepasswd=no\n\n" +
         deployment.Section();
}

// Follows symbolic links: a link whose target is gone counts as absent.
bool Volunteer::Has(const std::string& name) const { return std::filesystem::exists(dir_ / name); }

// Returns -1 and leaves *screen untouched when the client cannot be started. Otherwise the
// terminal is read to its end after the wait, so that the client's last lines are in *screen too.
int Volunteer::Run(const std::vector<std::string>& words, std::string* screen) const {
  Pty pty;
  if (!Start(&pty, words)) return -1;
  const int status = pty.Wait(kUnitTimeout);
  (void)pty.ReadToEnd();
  *screen = OffScreen(pty.output());
  return status;
}

bool Volunteer::Start(Pty* pty, const std::vector<std::string>& words) const {
  std::vector<std::string> argv = {kClient};
  argv.insert(argv.end(), words.begin(), words.end());
  return pty->StartProgram(argv, path());
}

namespace {

bool HostHasGuardDirectory() {
  std::error_code ec;
  // The link itself is looked at, not its target, so even a dangling link at /tmp/tvx counts as
  // present.
  return std::filesystem::exists(std::filesystem::symlink_status("/tmp/tvx", ec));
}

// Every whole-program test needs a private /tmp/tvx; where the machine
// allows no mount namespace they are skipped, saying why, rather than run
// against the machine's own guard directory.
class PrivateTmpEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Must come before the check below, which can leave SetUp early: TearDown needs the state from
    // before any test.
    host_had_guard_directory_ = HostHasGuardDirectory();
    std::string why;
    if (!PrivateTmpAvailable(&why)) {
      GTEST_SKIP() << "whole-program tests need a private mount namespace for /tmp/tvx "
                      "(run as root, or allow unprivileged user namespaces): "
                   << why;
    }
  }
  void TearDown() override {
    // The tests' clients had guard directories of their own; one of them
    // making the machine's /tmp/tvx would mean it ran outside its namespace.
    if (!host_had_guard_directory_) {
      EXPECT_FALSE(HostHasGuardDirectory()) << "a test created the machine's /tmp/tvx";
    }
  }

 private:
  bool host_had_guard_directory_ = false;
};

// Registration happens during static initialisation, ahead of the test run, in each program that
// links this file. GoogleTest owns the object and deletes it; the pointer exists only to make the
// call happen.
[[maybe_unused]] ::testing::Environment* const kPrivateTmpEnvironment =
    ::testing::AddGlobalTestEnvironment(new PrivateTmpEnvironment);

}  // namespace

}  // namespace tvxtest
