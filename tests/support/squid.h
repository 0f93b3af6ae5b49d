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
  // Starts the proxy with the one user, forwarding to 127.0.0.1 on these
  // ports only; port() is 0 when that failed, and Failure() says why.
  Squid(const std::string& directory, const std::string& user, const std::string& password,
        const std::vector<uint16_t>& server_ports);
  ~Squid() { process_.Stop(); }
  uint16_t port() const { return port_; }
  const std::string& Failure() const { return failure_; }
  // True when the proxy could not be started for want of what it needs
  // here (not installed, no account to run as), rather than failing.
  bool Unavailable() const { return unavailable_; }
  // Ends the proxy; its logs are then complete.
  void Stop() { process_.Stop(); }

  // The requests the proxy handled, in order, one per line of its access
  // log: "<result code>/<HTTP status> <method> <URL> <user or ->". A line
  // is written once its transaction is over, so read them after Stop().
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
  bool unavailable_ = false;
};

}  // namespace tvxtest

#endif  // TVX_TESTS_SUPPORT_SQUID_H
