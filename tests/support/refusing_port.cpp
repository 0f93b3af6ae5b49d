// The refusing port of refusing_port.h.
#include "support/refusing_port.h"

namespace tvxtest {

// Binds a socket to a loopback port that the kernel picks and reads the number back; port_ stays 0
// if a step fails.
RefusingPort::RefusingPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof sa;
  if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &size) == 0) {
    port_ = ntohs(sa.sin_port);
  }
}

}  // namespace tvxtest
