// The child process of child_process.h.
#include "support/child_process.h"

namespace tvxtest {

// Ends and reaps the child and receives its bytes; reads and waits are retried when a signal
// interrupts them, and a child already reaped is not killed or waited for again.
ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    Wait();
  }
  if (read_fd_ >= 0) close(read_fd_);
  if (write_fd_ >= 0) close(write_fd_);
}

int ChildProcess::Receive() {
  char c = 0;
  ssize_t got;
  while ((got = read(read_fd_, &c, 1)) < 0 && errno == EINTR) {
  }
  return got == 1 ? static_cast<unsigned char>(c) : -1;
}

int ChildProcess::Wait() {
  if (pid_ <= 0 || reaped_) return status_;
  while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return status_;
}

}  // namespace tvxtest
