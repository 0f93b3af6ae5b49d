// Pieces of the HTTP client shared by its source files (not part of the
// library's interface).
#ifndef TVX_LIB_HTTP_INTERNAL_H
#define TVX_LIB_HTTP_INTERNAL_H

#include "lib/v3.h"

namespace v3http {

// The connection is unusable: closes the socket and returns to "opened".
void Drop(v3HTTPConnection* connection);

// Reads the response head after a request has been sent and decides how the
// body ends. 0, or kV3HTTPRequestFailed / kV3HTTPNoMemory.
int ReadHead(v3HTTPConnection* connection, uint32_t time_limit_ms);

// Receives up to count body bytes; a receive that yields nothing drops the
// connection. Returns the number of bytes that arrived.
uint64_t Receive(v3HTTPConnection* connection, void* destination, uint64_t count,
                 uint32_t time_limit_ms);

// Whether a number of the base begins where the number reader looks for
// one in the text: after blanks and an optional "+".
bool NumberFollows(const char* text, int base);

// Reads one byte of the response; false when none arrived.
bool ReceiveByte(v3HTTPConnection* connection, char* byte, uint32_t time_limit_ms);

}  // namespace v3http

#endif  // TVX_LIB_HTTP_INTERNAL_H
