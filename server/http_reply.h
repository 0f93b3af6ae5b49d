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

// Whether a reply in this fault's form leaves the connection fit for the
// next request. The normal form does; the delivery forms (crlf, chunked,
// http10, no-head, short) end the connection after the reply, which is how
// the broken servers they imitate behave and the only safe end for a reply
// whose length is missing or wrong; close sends no reply at all.
bool FormKeepsConnection(const Fault& fault);

// The reply's bytes; faults other than the delivery forms give the normal
// form. keep_open: the connection stays open for the next request, so the
// head leaves out "Connection: close". It applies only to a form that
// keeps the connection; every other reply says it closes.
std::string FormatReply(const Reply& reply, const Fault& fault, bool keep_open = false);

// Spoils the challenge answer of an assignment reply so that no client
// accepts it.
void SpoilAnswer(Reply* reply);

// A 512-byte packet with only its type word set.
Reply TypeOnlyReply(uint32_t type);

}  // namespace tvxserver

#endif  // TVX_SERVER_HTTP_REPLY_H
