// A real caching proxy for the tests: Squid with its own configuration,
// password file, logs and pid file in the test's temporary directory, on a
// free loopback port, in the foreground, letting only users who pass Basic
// authentication through, and only to the given loopback ports; stopped
// with the object.
#ifndef TVX_TESTS_SUPPORT_SQUID_H
#define TVX_TESTS_SUPPORT_SQUID_H

#include <cstdint>
#include <string>
#include <vector>

#include "spawned_program.h"

namespace tvxtest {

class Squid {
 public:
  // True when squid and its password helper are installed here.
  static bool Installed();

  // Starts the proxy with the one user, forwarding to 127.0.0.1 on these
  // ports only; port() is 0 when that failed, and Failure() says why.
  Squid(const std::string& directory, const std::string& user, const std::string& password,
        const std::vector<uint16_t>& server_ports);
  ~Squid() { process_.Stop(); }
  uint16_t port() const { return port_; }
  const std::string& Failure() const { return failure_; }

  // The requests the proxy handled, in order, one per line of its access
  // log: "<result code>/<HTTP status> <method> <URL> <user or ->".
  std::vector<std::string> Requests() const;
  // What the proxy has written to its own log so far.
  std::string CacheLog() const;

 private:
  bool WritePasswordFile(const std::string& user, const std::string& password);
  bool TryPort(uint16_t port, const std::vector<uint16_t>& server_ports);

  SpawnedProgram process_;
  std::string directory_;
  std::string service_;
  uint16_t port_ = 0;
  std::string failure_;
};

}  // namespace tvxtest

#endif  // TVX_TESTS_SUPPORT_SQUID_H
