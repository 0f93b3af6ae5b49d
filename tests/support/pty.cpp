// The pseudo-terminal harness of pty.h.
#include "pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "support/private_tmp.h"

namespace tvxtest {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as waiting without end. Fractions are cut
// off, so 0.9 ms left already counts as expired.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

Pty::~Pty() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    Reap(true);
  }
  if (pidfd_ >= 0) close(pidfd_);
  if (master_ >= 0) close(master_);
}

// The child runs in_child and should not come back from it; if it does, as after a failed execv,
// it exits with 127. A failed fork leaves pid_ negative, so Start may be called again.
bool Pty::Start(const std::function<void()>& in_child) {
  if (pid_ > 0) return false;  // one child per Pty
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  std::fflush(nullptr);  // the child must not write the parent's buffered output again
  pid_ = forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    in_child();
    _exit(127);
  }
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  // The pidfd becomes readable when the child ends, which lets poll watch the child and the
  // terminal together.
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  return pidfd_ >= 0;
}

bool Pty::StartProgram(const std::vector<std::string>& argv, const std::string& directory) {
  if (argv.empty()) return false;
  // The real client never meets the machine's /tmp/tvx.
  const std::vector<std::string> command = argv[0] == kClientProgram ? InPrivateTmp(argv) : argv;
  // Built before the fork: the child only calls what is safe after one.
  std::vector<char*> args;
  for (const std::string& a : command) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const char* dir = directory.empty() ? nullptr : directory.c_str();
  return Start([&] {
    if (dir != nullptr && chdir(dir) != 0) _exit(127);
    execv(args[0], args.data());
  });
}

bool Pty::StartFunction(const std::function<int()>& body) {
  return Start([&] {
    const int result = body();
    // _exit does not flush stdio buffers, so output of body still held there would be lost.
    std::fflush(nullptr);
    _exit(result);
  });
}

// The terminal may take only part of the keys at once, so the rest is sent in further rounds.
bool Pty::Write(std::string_view keys) {
  while (!keys.empty()) {
    const ssize_t n = write(master_, keys.data(), keys.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    keys.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool Pty::Pump(int wait_ms) {
  if (closed_) return false;
  pollfd p{master_, POLLIN, 0};
  const int ready = poll(&p, 1, wait_ms);
  // A timeout or an interrupting signal counts as true: nothing was read, but the terminal is
  // still usable.
  if (ready <= 0) return ready == 0 || errno == EINTR;
  char buffer[4096];
  const ssize_t n = read(master_, buffer, sizeof buffer);
  if (n > 0) {
    output_.append(buffer, static_cast<size_t>(n));
    return true;
  }
  if (n < 0 && errno == EINTR) return true;
  // EIO: every descriptor on the terminal's other side has been closed.
  closed_ = true;
  return false;
}

bool Pty::WaitFor(std::string_view text, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    // The search starts after the previous match, so calls match in order: in "ab ab", waiting for
    // "ab" sets consumed_ to 2, and a second call finds the one at 3 and sets it to 5.
    const size_t at = output_.find(text, consumed_);
    if (at != std::string::npos) {
      consumed_ = at + text.size();
      return true;
    }
    if (MillisecondsLeft(deadline) == 0 || !Pump(MillisecondsLeft(deadline))) {
      // Output may have arrived together with the end.
      const size_t last = output_.find(text, consumed_);
      if (last == std::string::npos) return false;
      consumed_ = last + text.size();
      return true;
    }
  }
}

bool Pty::ReadToEnd(std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (!closed_) {
    if (MillisecondsLeft(deadline) == 0) return false;
    // The result is not needed, since closed_ and the deadline decide when the loop ends.
    Pump(MillisecondsLeft(deadline));
  }
  return true;
}

bool Pty::WaitForMode(const std::function<bool(const termios&)>& ready,
                      std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    // The master reports the settings of the child's side of the terminal.
    termios now{};
    if (tcgetattr(master_, &now) == 0 && ready(now)) return true;
    if (reaped_ || MillisecondsLeft(deadline) == 0) return false;
    // A change of terminal mode wakes no poll, so the settings are sampled again after each 1 ms
    // wait on the child. A child that ended is left for Wait to reap.
    pollfd p{pidfd_, POLLIN, 0};
    if (poll(&p, 1, 1) > 0) return false;  // the child ended
  }
}

bool Pty::Reap(bool block) {
  if (reaped_) return true;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  reaped_ = true;
  // An exit code is kept as it is and a signal is added to 128, as shells do: exit 3 gives 3,
  // SIGKILL (9) gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

int Pty::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return kStillRunning;
  const Clock::time_point deadline = Clock::now() + timeout;
  while (!reaped_) {
    // poll skips a descriptor of -1; a closed terminal left in the set would report a hangup at
    // once and turn the wait into a busy loop.
    pollfd p[2] = {{pidfd_, POLLIN, 0}, {closed_ ? -1 : master_, POLLIN, 0}};
    const int ready = poll(p, 2, MillisecondsLeft(deadline));
    if (ready < 0 && errno != EINTR) return kStillRunning;
    // Output is drained while waiting, because a child blocked on a full terminal could not exit.
    if (p[1].revents != 0) Pump(0);
    if (p[0].revents != 0) Reap(true);
    if (!reaped_ && MillisecondsLeft(deadline) == 0) return kStillRunning;
  }
  // Whatever the child wrote last may still be waiting in the terminal.
  while (!closed_) {
    pollfd p{master_, POLLIN, 0};
    // Only what is ready now is taken: a process the child left behind may keep the terminal open,
    // so its end might not come.
    if (poll(&p, 1, 0) <= 0) break;
    Pump(0);
  }
  return status_;
}

}  // namespace tvxtest
