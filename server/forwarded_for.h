// Whose request it is when a front stands before us. Behind a reverse
// proxy every connection comes from the proxy's address, so the
// per-address rate limits would count all clients as one. A front the
// operator names (--trusted-front) says whom it forwards for in
// X-Forwarded-For; the server believes that header from those addresses
// and from no one else, since any client can write one.
#ifndef TVX_SERVER_FORWARDED_FOR_H
#define TVX_SERVER_FORWARDED_FOR_H

#include <cstdint>
#include <string_view>
#include <vector>

namespace tvxserver {

// The X-Forwarded-For fields of a request, in the order they came.
using ForwardedFields = std::vector<std::string_view>;

// The address of the client a request is for: the connection's own
// address (peer, host order), unless peer is one of the trusted fronts and
// its X-Forwarded-For ends in an IPv4 address. Only that last entry counts:
// a front appends the address it accepted the connection from to whatever
// the client sent, so every entry before it is the client's own say. A
// trusted front's request without a usable entry is its own.
uint32_t RequestingAddress(const std::vector<uint32_t>& trusted_fronts, uint32_t peer,
                           const ForwardedFields& fields);

// --trusted-front ADDR: a dotted quad naming one machine (not a wildcard
// or broadcast address).
bool ParseTrustedFront(std::string_view text, uint32_t* ip);

}  // namespace tvxserver

#endif  // TVX_SERVER_FORWARDED_FOR_H
