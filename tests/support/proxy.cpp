// Running tinyproxy for a test: configuration file, free port with retries
// when another process takes it first, and a wait until it accepts.
#include "proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace tvxtest {

// Picks a free loopback port, starts tinyproxy on it and polls until a connection succeeds. The
// port is released before the proxy binds it, so another process can take it in between; the
// constructor then tries again with a new one. A port_ of 0 means that no attempt has succeeded.
uint16_t FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof sa;
  uint16_t port = 0;
  // The port in sa is still 0, so the kernel chooses one at bind, and getsockname reads it back.
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &size) == 0) {
    port = ntohs(sa.sin_port);
  }
  close(fd);
  return port;
}

bool AcceptsConnections(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

TinyProxy::TinyProxy(const std::string& directory, const std::string& user,
                     const std::string& password)
    : directory_(directory) {
  // At most five attempts; the first success sets port_ and ends the loop.
  for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
    const uint16_t port = FreeLoopbackPort();
    if (port != 0 && TryPort(port, user, password)) port_ = port;
  }
}

bool TinyProxy::TryPort(uint16_t port, const std::string& user, const std::string& password) {
  const std::string config = directory_ + "/tinyproxy.conf";
  {
    // The inner block closes the stream, so the whole configuration is on file before the proxy
    // reads it.
    std::ofstream out(config);
    out << "Port " << port << "\n"
        << "Listen 127.0.0.1\n"
        << "Timeout 60\n"
        << "MaxClients 64\n"
        << "Allow 127.0.0.1\n"
        << "BasicAuth " << user << " " << password << "\n"
        << "LogLevel Connect\n"
        << "DisableViaHeader Yes\n";
  }
  process_.Stop();
  if (!process_.Start({"tinyproxy", "-d", "-c", config}, directory_ + "/tinyproxy.log")) {
    return false;
  }
  // Ready once it accepts a connection; a proxy that ended lost the port.
  for (int i = 0; i < 1000; ++i) {
    // Checked before connecting, because a process that took the port first would accept the
    // connection too. With 1000 rounds of 10 ms, the wait is about 10 seconds at least before
    // giving up.
    if (!process_.Running()) return false;
    if (AcceptsConnections(port)) return true;
    usleep(10000);
  }
  process_.Stop();
  return false;
}

std::string TinyProxy::Log() const {
  std::ifstream in(directory_ + "/tinyproxy.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace tvxtest
