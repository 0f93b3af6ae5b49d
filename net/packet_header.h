// Filling the 512-byte header that work requests and result uploads share.
// The caller stores the few fields that depend on the conversation; the
// header routine adds everything the settings and the options determine.
#ifndef TVX_NET_PACKET_HEADER_H
#define TVX_NET_PACKET_HEADER_H

#include <cstdint>

#include "wire/packets.h"

// type 100 (work request; value ignored), 300 or 600 (result upload; value
// is the number of result bytes that follow the header). Before the call the
// caller has zeroed the header and stored, in host order: for 100
// core_number, ws_ip, pending_results, ticket1, ticket2 and since_cs_upload;
// for 300 and 600 core_number, ws_ip and cs_ip. The header stays a host-order
// record: EncodePacketHeader turns it into the wire bytes, so every field
// goes through the big-endian stores exactly once.
// Returns 0, or -1 for any other type (the header is then partly filled and
// must not be sent).
int FillPacketHeader(uint32_t type, uint32_t value, PacketHeader* header);

#endif  // TVX_NET_PACKET_HEADER_H
