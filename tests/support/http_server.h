// The real HTTP server of the tests (tests/support/http_server.py, Python's
// http.server) on a free loopback port, started and stopped by the test.
// Its bodies are the test pattern: the byte at offset i is i mod 251.
#ifndef TVX_TESTS_SUPPORT_HTTP_SERVER_H
#define TVX_TESTS_SUPPORT_HTTP_SERVER_H

#include <cstdint>
#include <string>

#include "spawned_program.h"

namespace tvxtest {

std::string PatternBytes(uint64_t offset, uint64_t count);

class PythonHttpServer {
 public:
  // Starts the server script; port() is 0 when that failed.
  explicit PythonHttpServer(const std::string& script);
  uint16_t port() const { return port_; }

 private:
  SpawnedProgram process_;
  uint16_t port_ = 0;
};

#ifdef TVX_SOURCE_DIR
// The script in this source tree (the test programs know where it is).
inline std::string HttpServerScript() { return TVX_SOURCE_DIR "/tests/support/http_server.py"; }
#endif

}  // namespace tvxtest

#endif  // TVX_TESTS_SUPPORT_HTTP_SERVER_H
