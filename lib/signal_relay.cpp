// Hand-over of caught signals to a waiting thread through a pipe. A signal
// handler may interrupt code that holds a lock (the log's stream, the queue
// mutex); the work that follows a stop signal therefore runs in a thread of
// its own, and the handler only writes the signal number into the pipe.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "lib/v3.h"

namespace {

// Read by handlers, so plain lock-free atomics; set once by the first open.
std::atomic<int> g_reader{-1};
std::atomic<int> g_writer{-1};
std::mutex g_open_lock;
static_assert(std::atomic<int>::is_always_lock_free, "handlers may read only lock-free atomics");

}  // namespace

int v3SignalRelayOpen() {
  std::lock_guard<std::mutex> hold(g_open_lock);
  if (g_writer.load() >= 0) return 0;
  int fds[2];
  // Close-on-exec: the core must not inherit the pipe. The write end never
  // blocks, so a handler cannot hang on a full pipe.
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  if (fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  g_reader.store(fds[0]);
  g_writer.store(fds[1]);
  return 0;
}

void v3SignalRelayPost(int signal) {
  const int saved = errno;  // the interrupted code may be about to read it
  const int fd = g_writer.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const unsigned char number = static_cast<unsigned char>(signal);
    ssize_t put;
    do {
      put = write(fd, &number, 1);
    } while (put < 0 && errno == EINTR);
  }
  errno = saved;
}

int v3SignalRelayWait() {
  const int fd = g_reader.load();
  if (fd < 0) return -1;
  unsigned char number = 0;
  for (;;) {
    const ssize_t got = read(fd, &number, 1);
    if (got == 1) return number;
    if (got < 0 && errno == EINTR) continue;
    return -1;
  }
}
