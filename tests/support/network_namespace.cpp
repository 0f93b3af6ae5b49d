// The private network of network_namespace.h: unshare(CLONE_NEWNET) for the
// calling thread, the loopback interface brought up with the interface
// flags ioctl, and setns back to the namespace kept open from before.
#include "network_namespace.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tvxtest {

namespace {

// A new namespace's loopback interface starts down: nothing could connect.
bool BringLoopbackUp(std::string* failure) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *failure = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  ifreq request{};
  std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
  bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (ok) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    ok = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  if (!ok) *failure = std::string("bringing lo up: ") + std::strerror(errno);
  close(fd);
  return ok;
}

}  // namespace

PrivateNetwork::PrivateNetwork() {
  if (geteuid() != 0) {
    failure_ = "a network namespace of the test's own needs root";
    return;
  }
  // The thread's own namespace, not the process's: they may differ.
  original_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (original_ < 0) {
    failure_ = std::string("cannot open this thread's network namespace: ") + std::strerror(errno);
    return;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    failure_ = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return;
  }
  entered_ = true;
  BringLoopbackUp(&failure_);
}

PrivateNetwork::~PrivateNetwork() {
  if (entered_ && setns(original_, CLONE_NEWNET) != 0) {
    // Staying in the private network would run every later test of the
    // program there: better to stop than to mislead.
    std::perror("setns back to the original network namespace");
    std::abort();
  }
  if (original_ >= 0) close(original_);
}

}  // namespace tvxtest
