// The private /tmp/tvx of private_tmp.h.
#include "support/private_tmp.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

#include "support/temp_dir.h"

// Gives each test its own guard directory and builds, runs or probes the launcher command that
// makes a client see it. The directories live in one mutex-protected record, keyed by the name of
// the running test. A command has to be built before a fork, because building it may lock that
// mutex and allocate.
extern char** environ;

namespace tvxtest {

namespace {

const std::string kLauncher = TVX_TEST_BIN_DIR "/tvx-private-tmp";

// The name of the test now running ("" between tests).
std::string CurrentTest() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return "";
  return std::string(info->test_suite_name()) + "." + info->name();
}

struct GuardDirectories {
  std::mutex mutex;  // the test thread and threads a test starts
  std::string test;  // whose directory `current` is
  std::unique_ptr<TempDir> current;
  std::vector<std::unique_ptr<TempDir>> earlier;  // removed at exit, not while a client may run
};

GuardDirectories& Directories() {
  static GuardDirectories directories;
  return directories;
}

}  // namespace

const std::string& GuardDirectory() {
  GuardDirectories& d = Directories();
  std::lock_guard<std::mutex> lock(d.mutex);
  const std::string test = CurrentTest();
  // A new test name retires the old directory instead of deleting it. Each TempDir stays at its
  // own heap address, so path references handed out earlier remain valid until exit.
  if (d.current == nullptr || d.test != test) {
    if (d.current != nullptr) d.earlier.push_back(std::move(d.current));
    d.current = std::make_unique<TempDir>();
    d.test = test;
  }
  return d.current->path();
}

std::string GuardFile(uint32_t machine_id) { return GuardDirectory() + "/f" + std::to_string(machine_id); }

std::vector<std::string> InPrivateTmp(const std::vector<std::string>& argv) {
  std::vector<std::string> command = {kLauncher, GuardDirectory()};
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

void ExecInPrivateTmp(const std::vector<std::string>& command) {
  // No allocation here: this runs in a forked child.
  constexpr size_t kMaxWords = 64;
  // One slot more than the limit, for the null pointer that execv needs at the end. The launcher
  // and the directory take two of the 64 words, which leaves 62 for the client's command line.
  char* words[kMaxWords + 1];
  if (command.empty() || command.size() > kMaxWords) return;
  size_t n = 0;
  for (const std::string& word : command) words[n++] = const_cast<char*>(word.c_str());
  words[n] = nullptr;
  execv(words[0], words);
}

bool PrivateTmpAvailable(std::string* why) {
  static std::once_flag once;
  static bool available = false;
  static std::string reason;
  std::call_once(once, [] {
    int out[2];
    // Close-on-exec keeps the pipe's own descriptors out of the launcher; the copies made on 1 and
    // 2 do not inherit the flag.
    if (pipe2(out, O_CLOEXEC) != 0) {
      reason = "cannot make a pipe to run " + kLauncher;
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    char* argv[] = {const_cast<char*>(kLauncher.c_str()), const_cast<char*>("--check"), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent holds a write end, the read loop below would never see the end of the
    // output.
    close(out[1]);
    std::string said;
    char buffer[512];
    // Reading to the end comes before waitpid, since a launcher blocked on a full pipe would never
    // exit.
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      said.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    if (rc != 0) {
      reason = "cannot run " + kLauncher;
      return;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    available = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!available) reason = said.empty() ? kLauncher + " --check failed" : said;
  });
  if (!available && why != nullptr) *why = reason;
  return available;
}

}  // namespace tvxtest
