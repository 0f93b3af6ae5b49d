// The largest unit payload a work download accepts, and the range a queue
// slot's stored limit must lie in when its result is uploaded. The settings
// choose one of the two; a stored value outside them is repaired to the
// upper one.
#ifndef TVX_WIRE_PACKET_LIMITS_H
#define TVX_WIRE_PACKET_LIMITS_H

#include <cstdint>

constexpr uint32_t kPacketLimitSmall = 5241856;   // 5 MiB less 1 KiB
constexpr uint32_t kPacketLimitBig = 524286976;   // 500 MiB less 1 KiB, with bigpackets

#endif  // TVX_WIRE_PACKET_LIMITS_H
