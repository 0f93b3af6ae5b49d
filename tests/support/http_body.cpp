// The body reader of http_body.h.
#include "support/http_body.h"

namespace tvxtest {

// Collects a body until a read fails or delivers nothing; bytes counted by a failed read are
// dropped, earlier ones returned.
std::string ReadWholeBody(v3HTTPConnection* c, uint64_t piece, uint32_t limit) {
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
