// The reference web server of the load benchmark: nginx as Debian ships it
// (a master and one worker per processor), serving one static file from a
// configuration, document root, logs and temporary files of its own in the
// benchmark's directory, on a free loopback port, in the foreground, and
// stopped by its process ID with the object.
#ifndef TVX_BENCH_NGINX_STATIC_HOST_H
#define TVX_BENCH_NGINX_STATIC_HOST_H

#include <cstdint>
#include <string>

#include "support/spawned_program.h"

namespace tvxbench {

class NginxStaticHost {
 public:
  // Serves `content` as /file; port() is 0 when nginx could not be
  // started, and Failure() says why.
  NginxStaticHost(const std::string& directory, const std::string& content);
  ~NginxStaticHost() { process_.Stop(); }
  NginxStaticHost(const NginxStaticHost&) = delete;
  NginxStaticHost& operator=(const NginxStaticHost&) = delete;

  uint16_t port() const { return port_; }
  const std::string& Failure() const { return failure_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/file"; }

 private:
  bool TryPort(uint16_t port);

  tvxtest::SpawnedProgram process_;
  std::string directory_;
  uint16_t port_ = 0;
  std::string failure_;
};

}  // namespace tvxbench

#endif  // TVX_BENCH_NGINX_STATIC_HOST_H
