// A real HTTP proxy for the tests: tinyproxy with its own configuration in
// the test's temporary directory, on a free loopback port, in the
// foreground, requiring Basic authorization; stopped with the object.
#ifndef TVX_TESTS_SUPPORT_PROXY_H
#define TVX_TESTS_SUPPORT_PROXY_H

#include <cstdint>
#include <string>

#include "spawned_program.h"

namespace tvxtest {

class TinyProxy {
 public:
  // Starts the proxy with the one user; port() is 0 when that failed.
  TinyProxy(const std::string& directory, const std::string& user, const std::string& password);
  uint16_t port() const { return port_; }
  // What the proxy has logged so far.
  std::string Log() const;

 private:
  bool TryPort(uint16_t port, const std::string& user, const std::string& password);

  SpawnedProgram process_;
  std::string directory_;
  uint16_t port_ = 0;
};

// A loopback port that was free a moment ago (bind to port 0, then close).
uint16_t FreeLoopbackPort();

// True once a TCP connection to the loopback port is accepted.
bool AcceptsConnections(uint16_t port);

}  // namespace tvxtest

#endif  // TVX_TESTS_SUPPORT_PROXY_H
