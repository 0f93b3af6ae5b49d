// HTTP client helpers shared by the tests: a connection record closed at the
// end of the test, and reading a whole body the way the client does.
#ifndef TVX_TESTS_SUPPORT_HTTP_BODY_H
#define TVX_TESTS_SUPPORT_HTTP_BODY_H

#include <cstdint>
#include <string>

#include "lib/v3.h"

namespace tvxtest {

struct HttpClient {
  v3HTTPConnection c{};
  ~HttpClient() { v3HTTPClose(&c); }
};

// Reads in pieces of the given size until a read delivers nothing or the
// connection has left the body phase.
inline std::string ReadWholeBody(v3HTTPConnection* c, uint64_t piece, uint32_t limit) {
  std::string body;
  std::string buf(piece, '\0');
  for (;;) {
    uint64_t n = 0;
    if (v3HTTPRead(buf.data(), &n, c, piece, limit) != kV3HTTPOk || n == 0) break;
    body.append(buf, 0, n);
  }
  return body;
}

}  // namespace tvxtest

#endif  // TVX_TESTS_SUPPORT_HTTP_BODY_H
