// A second process for tests that need one: a lock held by someone else, a
// writer killed in the middle of its work. The child runs a function and
// ends with its result; the two sides talk through a pair of pipes, one byte
// at a time, so that every wait is on an event. The destructor kills and
// reaps a child that is still running.
#ifndef TVX_TESTS_SUPPORT_CHILD_PROCESS_H
#define TVX_TESTS_SUPPORT_CHILD_PROCESS_H

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace tvxtest {

class ChildProcess {
 public:
  // body(ChildProcess&) runs in the child; its int result is the exit status.
  template <typename Body>
  explicit ChildProcess(Body body) {
    int up[2] = {-1, -1};
    int down[2] = {-1, -1};
    if (pipe(up) != 0 || pipe(down) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(up[0]);
      close(down[1]);
      write_fd_ = up[1];
      read_fd_ = down[0];
      _exit(body(*this));
    }
    close(up[1]);
    close(down[0]);
    read_fd_ = up[0];
    write_fd_ = down[1];
  }
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Either side: send one byte to the other.
  void Send(char c) {
    while (write(write_fd_, &c, 1) < 0 && errno == EINTR) {
    }
  }
  // Either side: wait for one byte from the other; -1 when the other side
  // has gone.
  int Receive();

  void Kill() {
    if (pid_ > 0 && !reaped_) kill(pid_, SIGKILL);
  }
  // Reaps the child; returns its wait status.
  int Wait();

 private:
  pid_t pid_ = -1;
  int read_fd_ = -1;
  int write_fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace tvxtest

#endif  // TVX_TESTS_SUPPORT_CHILD_PROCESS_H
