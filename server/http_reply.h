// The bytes of an HTTP reply as they go on the wire, in the normal form or
// in one of the broken forms a fault asks for. Replies are written by hand
// rather than by the HTTP library because the broken forms are exactly
// what a correct library refuses to produce.
#ifndef TVX_SERVER_HTTP_REPLY_H
#define TVX_SERVER_HTTP_REPLY_H

#include <string>

#include "server/faults.h"
#include "server/server_context.h"

namespace tvxserver {

// The reply's bytes; faults other than the delivery forms (crlf, chunked,
// http10, no-head, short) give the normal form.
std::string FormatReply(const Reply& reply, const Fault& fault);

// Spoils the challenge answer of an assignment reply so that no client
// accepts it.
void SpoilAnswer(Reply* reply);

// A 512-byte packet with only its type word set.
Reply TypeOnlyReply(uint32_t type);

}  // namespace tvxserver

#endif  // TVX_SERVER_HTTP_REPLY_H
