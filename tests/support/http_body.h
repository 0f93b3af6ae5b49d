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
std::string ReadWholeBody(v3HTTPConnection* c, uint64_t piece, uint32_t limit);

}  // namespace tvxtest

#endif  // TVX_TESTS_SUPPORT_HTTP_BODY_H
