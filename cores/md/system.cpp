// POSIX side of the core's operating-system services.
#include "cores/md/system.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace tvxcore {
namespace {

// Written by the signal handler, read by the simulation loop.
std::atomic<bool> g_stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

// Does nothing but set the flag, since little else is allowed in a signal handler. Relaxed order
// is enough because no other data is handed over through it.
void OnStopSignal(int) { g_stop_requested.store(true, std::memory_order_relaxed); }

// Closes a descriptor when the write routine leaves, on every path.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes early so that the caller sees an error from close. fd_ is cleared first, which keeps
  // the destructor from closing the same number again.
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// A write may accept just part of the data, so this loops until all of it is taken. A return of 0
// counts as failure, which rules out spinning forever.
bool WriteAll(int fd, const unsigned char* p, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool CatchStopSignals() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART: a write that a signal interrupts simply goes on.
  action.sa_flags = SA_RESTART;
  return sigaction(SIGTERM, &action, nullptr) == 0 && sigaction(SIGINT, &action, nullptr) == 0;
}

bool StopRequested() { return g_stop_requested.load(std::memory_order_relaxed); }

// Signal 0 delivers nothing and just runs the checks; EPERM means the process is there but belongs
// to another user. Zero and negative values are refused because kill would take them as process
// groups.
bool ProcessExists(long pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

namespace {

constexpr int kIdleNice = 19;
constexpr int kLowNice = 10;

int CurrentNice() {
  // -1 is a valid nice value as well as the error return, so errno must be cleared first to tell
  // them apart.
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, 0);
  return errno == 0 ? nice : 0;
}

// A nice value at least `wanted`; a process that is already nicer stays so.
void NiceAtLeast(int wanted) {
  if (CurrentNice() >= wanted) return;
  (void)::setpriority(PRIO_PROCESS, 0, wanted);
}

bool InIdleClass() {
#ifdef SCHED_IDLE
  return ::sched_getscheduler(0) == SCHED_IDLE;
#else
  return false;
#endif
}

}  // namespace

Priority LowerPriority(long priority) {
  if (priority == 0) {
#ifdef SCHED_IDLE
    sched_param param{};
    param.sched_priority = 0;
    if (::sched_setscheduler(0, SCHED_IDLE, &param) != 0) NiceAtLeast(kIdleNice);
#else
    NiceAtLeast(kIdleNice);
#endif
  } else {
    NiceAtLeast(kLowNice);
  }
  // Read back from the system rather than assumed, since the calls above may have failed without
  // notice.
  return Priority{InIdleClass(), CurrentNice()};
}

bool WriteFileAtomically(const std::string& path, const void* data, size_t size, bool durable) {
  // In the same directory as the target, because rename cannot replace a file across file systems.
  // RemoveUnitFiles looks for the same ".tmp" ending.
  const std::string temp = path + ".tmp";
  {
    Descriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) return false;
    bool ok = WriteAll(fd.get(), static_cast<const unsigned char*>(data), size);
    if (ok && durable) ok = ::fsync(fd.get()) == 0;
    // Close stands first so that it runs even when the write failed; its own failure also discards
    // the temporary file and leaves the old target untouched.
    if (!fd.Close() || !ok) {
      std::remove(temp.c_str());
      return false;
    }
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace tvxcore
