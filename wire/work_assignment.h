// The work assignment: the 512-byte packet a work server answers a work
// request with, and the copy of it that every queue slot keeps.
//
// On the wire the packet uses the PacketHeader offsets; its words are
// big-endian except ws_ip, ws_port and cs_ip, which work servers send
// little-endian. A queue slot keeps the decoded record itself (QueueEntry's
// `assignment` member), so queue.dat holds it in the machine's byte order at
// the same offsets, with its type word replaced by kStoredAssignment (500).
// The spans no reader looks at are kept as they arrived, so the slot holds
// the whole packet as received, only converted.
//
// Used by the client's work download, the queue, the reference server, the
// tests and the fuzz targets.
#ifndef TVX_WIRE_WORK_ASSIGNMENT_H
#define TVX_WIRE_WORK_ASSIGNMENT_H

#include <cstddef>
#include <cstdint>

#include "wire/codec.h"
#include "wire/packets.h"

//  off size field             byte order     meaning
//    0   4  type              big-endian     200 assignment, 460 not authenticated
//    4   4  core_number       big-endian     core that processes the unit (hex in file names)
//    8   4  word_8            big-endian     converted with the others, not used
//   12   4  payload_length    big-endian     unit-data bytes that follow the packet
//   16  72  unread_16         bytes          kept as received
//   88   4  ws_ip             little-endian  work server that takes the result; 0 invalid
//   92   4  ws_port           little-endian  result upload port (low 16 bits); 0: server port
//   96 224  core_name         text           NUL-terminated name of the core
//  320   4  deadline_seconds  big-endian     signed; seconds to the deadline, < 1: none
//  324  20  unread_324        bytes          kept as received
//  344   4  cs_ip             little-endian  collection server; 0 none
//  348 164  unread_348        bytes          kept as received
//
// The unit data follows the packet in the same response body. The client
// reads core_name only up to its NUL and nothing else between 96 and 320,
// so the whole span is the field.
constexpr size_t kWorkAssignmentSize = 512;

struct WorkAssignment {
  uint32_t type;
  uint32_t core_number;
  uint32_t word_8;
  uint32_t payload_length;
  uint8_t unread_16[72];
  uint32_t ws_ip;
  uint32_t ws_port;
  char core_name[224];
  int32_t deadline_seconds;
  uint8_t unread_324[20];
  uint32_t cs_ip;
  uint8_t unread_348[164];
};
static_assert(sizeof(WorkAssignment) == kWorkAssignmentSize);
static_assert(std::is_trivially_copyable_v<WorkAssignment>);
static_assert(offsetof(WorkAssignment, type) == offsetof(PacketHeader, type));
static_assert(offsetof(WorkAssignment, core_number) == offsetof(PacketHeader, core_number));
static_assert(offsetof(WorkAssignment, word_8) == offsetof(PacketHeader, client_version));
static_assert(offsetof(WorkAssignment, payload_length) == offsetof(PacketHeader, payload_length));
static_assert(offsetof(WorkAssignment, unread_16) == 16);
static_assert(offsetof(WorkAssignment, ws_ip) == offsetof(PacketHeader, ws_ip));
static_assert(offsetof(WorkAssignment, ws_port) == 92);
static_assert(offsetof(WorkAssignment, core_name) == 96);
static_assert(offsetof(WorkAssignment, deadline_seconds) == offsetof(PacketHeader, zero_320));
static_assert(offsetof(WorkAssignment, unread_324) == 324);
static_assert(offsetof(WorkAssignment, cs_ip) == offsetof(PacketHeader, cs_ip));
static_assert(offsetof(WorkAssignment, unread_348) == 348);

inline constexpr WireField kWorkAssignmentFields[] = {
    TVX_WIRE_FIELD(WorkAssignment, type, kBigEndian),
    TVX_WIRE_FIELD(WorkAssignment, core_number, kBigEndian),
    TVX_WIRE_FIELD(WorkAssignment, word_8, kBigEndian),
    TVX_WIRE_FIELD(WorkAssignment, payload_length, kBigEndian),
    TVX_WIRE_FIELD(WorkAssignment, unread_16, kBytes),
    TVX_WIRE_FIELD(WorkAssignment, ws_ip, kLittleEndian),
    TVX_WIRE_FIELD(WorkAssignment, ws_port, kLittleEndian),
    TVX_WIRE_FIELD(WorkAssignment, core_name, kBytes),
    TVX_WIRE_FIELD(WorkAssignment, deadline_seconds, kBigEndian),
    TVX_WIRE_FIELD(WorkAssignment, unread_324, kBytes),
    TVX_WIRE_FIELD(WorkAssignment, cs_ip, kLittleEndian),
    TVX_WIRE_FIELD(WorkAssignment, unread_348, kBytes),
};

inline void EncodeWorkAssignment(const WorkAssignment& a, uint8_t out[kWorkAssignmentSize]) {
  EncodeWireFields(a, kWorkAssignmentFields, out);
}

inline void DecodeWorkAssignment(const uint8_t in[kWorkAssignmentSize], WorkAssignment* a) {
  DecodeWireFields(in, kWorkAssignmentFields, a);
}

// The core name of a stored or decoded assignment, never read past its field.
inline std::string_view CoreNameOf(const WorkAssignment& a) { return TextFieldView(a.core_name); }

#endif  // TVX_WIRE_WORK_ASSIGNMENT_H
