// v3ProcessSignal on real child processes (only signals 0, 2, 9 and 15 go
// out), and v3ProcessExit's cleanup and flushing.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "lib/v3.h"

namespace {

// A child process that the test stops and reaps before it ends.
class Child {
 public:
  // Forks; the child runs `body` and exits with its result.
  template <typename Body>
  explicit Child(Body body) : pid_(fork()) {
    if (pid_ == 0) _exit(body());
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  int Wait() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// A one-way channel between parent and child.
class Pipe {
 public:
  Pipe() {
    if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    for (const int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void CloseWriter() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }
  int reader() const { return fds_[0]; }
  int writer() const { return fds_[1]; }
  void Send(char c) const { (void)!write(fds_[1], &c, 1); }
  char Receive() const {
    char c = 0;
    return read(fds_[0], &c, 1) == 1 ? c : '\0';
  }

 private:
  int fds_[2];
};

TEST(ProcessId, IsTheOwnProcess) { EXPECT_EQ(v3ProcessId(), static_cast<uint64_t>(getpid())); }

TEST(ProcessSignal, SendsOnlyInterruptKillAndTerminate) {
  // The child blocks every signal we try, so whatever is sent stays pending
  // and the child reports the pending set as its exit status.
  const int tried[] = {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM};
  Pipe ready;
  Pipe go;
  Child child([&] {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int s : tried) sigaddset(&blocked, s);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    ready.Send('r');
    go.Receive();
    sigset_t pending;
    sigpending(&pending);
    int bits = 0;
    for (size_t i = 0; i < std::size(tried); ++i) {
      if (sigismember(&pending, tried[i])) bits |= 1 << i;
    }
    return bits;
  });
  ASSERT_GT(child.pid(), 0);
  ASSERT_EQ(ready.Receive(), 'r');
  const uint64_t pid = static_cast<uint64_t>(child.pid());
  for (const int s : {SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM}) {
    EXPECT_EQ(v3ProcessSignal(pid, s), -1) << s;
  }
  EXPECT_EQ(v3ProcessSignal(pid, SIGINT), 0);
  EXPECT_EQ(v3ProcessSignal(pid, SIGTERM), 0);
  go.Send('g');
  const int status = child.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), (1 << 1) | (1 << 6));  // SIGINT and SIGTERM only
}

TEST(ProcessSignal, TerminateAndKillEndARealChild) {
  for (const int s : {SIGTERM, SIGKILL, SIGINT}) {
    Pipe ready;
    Child child([&] {
      ready.Send('r');
      for (;;) pause();
      return 0;
    });
    ASSERT_EQ(ready.Receive(), 'r');
    EXPECT_EQ(v3ProcessSignal(static_cast<uint64_t>(child.pid()), s), 0);
    const int status = child.Wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << s;
    EXPECT_EQ(WTERMSIG(status), s);
  }
}

TEST(ProcessSignal, ProbeTellsLivingFromVanished) {
  EXPECT_EQ(v3ProcessSignal(v3ProcessId(), 0), 0);
  uint64_t vanished = 0;
  {
    Child child([] { return 0; });
    ASSERT_GT(child.pid(), 0);
    child.Wait();
    vanished = static_cast<uint64_t>(child.pid());
  }
  EXPECT_EQ(v3ProcessSignal(vanished, 0), -1);
}

TEST(ProcessSignal, RefusesIdsThatNameGroupsOrEveryProcess) {
  // kill() would read these as the own group, every process, or a group.
  const uint64_t ids[] = {0, ~uint64_t{0}, uint64_t{1} << 32, static_cast<uint64_t>(INT_MAX) + 1,
                          static_cast<uint64_t>(-static_cast<int64_t>(getpgrp()))};
  for (const uint64_t id : ids) {
    EXPECT_EQ(v3ProcessSignal(id, 0), -1) << id;
    EXPECT_EQ(v3ProcessSignal(id, SIGTERM), -1) << id;
  }
}

int g_cleanup_fd = -1;
void WriteCleanupMark() { (void)!write(g_cleanup_fd, "cleanup;", 8); }

TEST(ProcessExit, RunsTheCleanupFlushesStreamsAndExitsWithTheStatus) {
  Pipe out;
  Child child([&]() -> int {
    dup2(out.writer(), STDOUT_FILENO);
    g_cleanup_fd = out.writer();
    v3ProcessSetExitCleanup(WriteCleanupMark);
    std::fputs("buffered;", stdout);  // still in the stream's buffer at exit
    v3ProcessExit(7);
  });
  out.CloseWriter();  // only the child writes now; its exit ends the stream
  std::string text;
  char buffer[64];
  ssize_t n;
  while ((n = read(out.reader(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  const int status = child.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(text, "cleanup;buffered;");
}

}  // namespace
