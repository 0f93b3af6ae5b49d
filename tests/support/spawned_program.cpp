// Test child processes: fork and exec with the output on a pipe or in a log
// file, line reads with a time limit, and a stop that always reaps.
#include "spawned_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace tvxtest {

// Runs one child at a time, with pid_ positive only while there is a child to reap. Start forks it
// with output on a pipe or in a log file, and ReadLine cuts lines from pending_, where bytes past
// the current line wait for the next call. Running and Stop reset pid_ once the child is reaped,
// so no later signal goes to an id the system may have reused.
bool SpawnedProgram::Start(const std::vector<std::string>& argv, const std::string& log_path) {
  if (pid_ > 0 || argv.empty()) return false;
  int pipe_fds[2] = {-1, -1};
  int log_fd = -1;
  if (log_path.empty()) {
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  } else {
    log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log_fd < 0) return false;
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = log_fd >= 0 ? log_fd : pipe_fds[1];
    dup2(out, STDOUT_FILENO);
    if (log_fd >= 0) dup2(log_fd, STDERR_FILENO);
    const int null_in = open("/dev/null", O_RDONLY);
    if (null_in >= 0) dup2(null_in, STDIN_FILENO);
    // Returns only on failure, which the parent's Start does not see: it still returns true, and
    // the child ends with status 127.
    execvp(args[0], args.data());
    _exit(127);
  }
  if (log_fd >= 0) close(log_fd);
  // While the parent held a write end, ReadLine would get no end of output after the child closed
  // its own.
  if (pipe_fds[1] >= 0) close(pipe_fds[1]);
  if (pid < 0) {
    if (pipe_fds[0] >= 0) close(pipe_fds[0]);
    return false;
  }
  pid_ = pid;
  out_ = pipe_fds[0];
  return true;
}

bool SpawnedProgram::ReadLine(std::string* line, int time_limit_ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(time_limit_ms);
  for (;;) {
    if (const size_t end = pending_.find('\n'); end != std::string::npos) {
      *line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return true;
    }
    if (out_ < 0) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    // A timeout or interruption goes back to the top, where the time left is computed from the
    // fixed deadline, so retries do not extend the limit.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[512];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

bool SpawnedProgram::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void SpawnedProgram::Stop() {
  if (out_ >= 0) {
    close(out_);
    out_ = -1;
  }
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Give it a moment to end cleanly, then insist.
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    // 200 rounds of 10 ms give the child about two seconds before SIGKILL.
    usleep(10000);
  }
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace tvxtest
