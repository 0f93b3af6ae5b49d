// A real nginx as the HTTP front of a deployment, for the tests: Debian's
// nginx started as the test's own process with its own prefix directory
// (configuration, logs, pid file and temporary files all inside it), on a
// loopback address, proxying the protocol's POSTs to tvx-server and serving
// the signed core bundles from a directory as static files; stopped, by its
// process ID, with the object.
//
// The site it runs is deploy/nginx/tvx-server.conf, the one operators are
// given, with the test's addresses and directories put in for its
// placeholders; the test adds only what keeps nginx inside its directory.
#ifndef TVX_TESTS_SUPPORT_NGINX_H
#define TVX_TESTS_SUPPORT_NGINX_H

#include <cstdint>
#include <string>
#include <vector>

#include "spawned_program.h"

namespace tvxtest {

// The values of the site file's placeholders. tvx-server listens on
// 127.0.0.1 on the same two ports.
struct NginxSite {
  std::string address = "127.0.0.2";  // where the front listens
  uint16_t primary_port = 0;
  uint16_t secondary_port = 0;
  std::string bundles;                 // the directory served under /cores/, in the prefix
};

// Two distinct ports free both at the site's address and at 127.0.0.1,
// from the system (bound at port 0, then let go): the front takes them on
// its address, tvx-server the same two on loopback. Another process may
// take one in between; Start says so (AddressInUse) and a test picks again.
bool PickSitePorts(NginxSite* site);

// The operators' site file, deploy/nginx/tvx-server.conf, with the site's
// values for its placeholders; empty, with the reason, when the file cannot
// be read or holds a placeholder the site has no value for.
std::string SiteConfiguration(const NginxSite& site, std::string* failure);

class Nginx {
 public:
  // prefix: a directory of the test's own, nginx's files put in it. Run by
  // root, nginx's workers serve as nobody, and the prefix and bundles are
  // opened to them.
  explicit Nginx(const std::string& prefix) : prefix_(prefix) {}
  ~Nginx() { Stop(); }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // Starts nginx with the site and waits until it listens. False when it
  // did not start: Failure() says why, AddressInUse() whether another
  // process holds one of the ports (try others), Unavailable() whether
  // nginx is not installed here.
  bool Start(const NginxSite& site);
  // Ends nginx (SIGTERM: a fast shutdown) and reaps it; its logs are then
  // complete.
  void Stop() { process_.Stop(); }

  bool Unavailable() const { return unavailable_; }
  bool AddressInUse() const;
  const std::string& Failure() const { return failure_; }

  // The requests nginx handled, in order, one per line of its access log:
  // "<method> <URI> <status> <upstream>", the upstream being "-" for what
  // nginx served itself.
  std::vector<std::string> Requests() const;
  // What nginx wrote on its standard error (its error log).
  std::string ErrorLog() const;

 private:
  bool WaitUntilListening(int watch);

  std::string prefix_;
  SpawnedProgram process_;
  bool unavailable_ = false;
  std::string failure_;
};

}  // namespace tvxtest

#endif  // TVX_TESTS_SUPPORT_NGINX_H
