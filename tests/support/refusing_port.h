// A loopback port that refuses connections for as long as the object lives:
// a socket bound to it that never listens, so nobody else can take it.
#ifndef TVX_TESTS_SUPPORT_REFUSING_PORT_H
#define TVX_TESTS_SUPPORT_REFUSING_PORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace tvxtest {

class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort() {
    if (fd_ >= 0) close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

}  // namespace tvxtest

#endif  // TVX_TESTS_SUPPORT_REFUSING_PORT_H
