// The tvx-server child process of tvx_server.h.
#include "support/tvx_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cores/md/unit_format.h"

// Runs the server as a child process and lets a test wait for what it prints. Start puts both
// output streams on one pipe and gives its read end to a thread in Drain, which appends to output_
// under mutex_ and signals changed_. The waiting methods sleep on that condition until their text
// is there, the output closes or ten seconds pass. Stop and Kill reap the child before joining the
// reader, which runs until the pipe ends. ReferenceResultFor stands apart and encodes a result
// record for given unit data.
extern char** environ;

namespace tvxtest {

bool ServerProcess::Start(const std::vector<std::string>& args) {
  Kill();  // what an earlier start left (a server that refused to run)
  refusal_status_ = -1;
  // TVX_SERVER_BIN runs the tests against another build of the server (an
  // older one, to show that an attack works there); such a server may
  // predate the admin listener, so it is not asked for one.
  const char* other = std::getenv("TVX_SERVER_BIN");
  std::vector<std::string> all = {other != nullptr && *other != '\0' ? other : TVX_HOST_BIN_DIR "/tvx-server",
                                  "--primary", "0", "--secondary", "0"};
  if (other == nullptr || *other == '\0') all.insert(all.end(), {"--admin-port", "0"});
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  {
    std::lock_guard<std::mutex> lock(mutex_);
    output_.clear();
    closed_ = false;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    pid_ = -1;
    return false;
  }
  reader_ = std::thread([this, fd = fds[0]] { Drain(fd); });
  std::string first;
  unsigned p = 0, s = 0, a = 0;
  // "admin off" (no admin listener) leaves the admin port 0.
  if (!WaitForLine(0, &first) ||
      std::sscanf(first.c_str(), "tvx-server listening on %*s primary %u secondary %u admin %u", &p,
                  &s, &a) < 2) {
    // A server that refused to start is exiting: let it finish saying why.
    bool ended = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ended = changed_.wait_for(lock, std::chrono::seconds(10), [&] { return closed_; });
    }
    // Its output closed as it exited: the wait is for its status, not for
    // its end.
    int status = 0;
    if (ended && waitpid(pid_, &status, 0) == pid_) {
      pid_ = -1;
      if (WIFEXITED(status)) refusal_status_ = WEXITSTATUS(status);
    }
    Kill();
    return false;
  }
  primary = static_cast<uint16_t>(p);
  secondary = static_cast<uint16_t>(s);
  admin = static_cast<uint16_t>(a);
  return true;
}

bool ServerProcess::Stop() {
  if (pid_ <= 0) return false;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  // Joining lets Drain take in the last bytes, so Output() is complete after Stop.
  if (reader_.joinable()) reader_.join();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Lines count from 0 since the last Start. closed_ also ends the wait, so a server that exits
// early fails here without using up the ten seconds.
bool ServerProcess::WaitForLine(size_t n, std::string* line) {
  std::unique_lock<std::mutex> lock(mutex_);
  bool have = changed_.wait_for(lock, std::chrono::seconds(10), [&] {
    return Lines().size() > n || closed_;
  });
  std::vector<std::string> lines = Lines();
  if (!have || lines.size() <= n) return false;
  *line = lines[n];
  return true;
}

bool ServerProcess::WaitForText(const std::string& text) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
    // The text is looked for again after the wait, because closed_ may have ended it; text already
    // printed by a server that has since exited still counts.
    return output_.find(text) != std::string::npos || closed_;
  }) && output_.find(text) != std::string::npos;
}

std::string ServerProcess::Output() {
  std::lock_guard<std::mutex> lock(mutex_);
  return output_;
}

void ServerProcess::Drain(int fd) {
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Locked only after read returns, so the test's thread can use the output while this one
    // blocks for more.
    std::lock_guard<std::mutex> lock(mutex_);
    if (n <= 0) {
      closed_ = true;
      changed_.notify_all();
      break;
    }
    output_.append(buffer, static_cast<size_t>(n));
    changed_.notify_all();
  }
  close(fd);
}

// The caller holds mutex_. An unfinished last line is left out: "a\nb" gives only "a".
std::vector<std::string> ServerProcess::Lines() const {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = output_.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(output_.substr(start, nl - start));
  }
  return lines;
}

void ServerProcess::Kill() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Needed even without a child: Start assigns a new thread to reader_, and assigning over a
  // joinable std::thread terminates the process.
  if (reader_.joinable()) reader_.join();
}

std::string ReferenceResultFor(const std::string& unit_data) {
  // Whoever holds the unit's bytes holds its secret: the result is sealed
  // as the core seals it. Bytes that are no unit (for the server's
  // unknown-unit answers) get a result of the latest version, keyed with
  // an all-zero secret.
  tvxcore::UnitRecord unit{};
  const bool is_unit =
      tvxcore::DecodeUnit(unit_data.data(), unit_data.size(), &unit) == tvxcore::UnitProblem::kNone;
  tvxcore::ResultRecord r{};
  std::memcpy(r.magic, tvxcore::kResultMagic, 4);
  r.version = is_unit && unit.version == tvxcore::kUnitVersion1 ? tvxcore::kResultVersion1
                                                                : tvxcore::kResultVersion2;
  r.unit_digest = tvxcore::UnitDigest(unit_data.data(), unit_data.size());
  r.particles = 108;
  r.steps_total = r.steps_done = 1000;
  std::strcpy(r.name, "unit");
  tvxcore::ResultBytes b = tvxcore::EncodeResult(r, unit.secret);
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace tvxtest
