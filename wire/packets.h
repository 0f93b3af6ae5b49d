// The binary packets exchanged with the project's servers: type codes,
// sizes and field offsets, and the routines that move a packet between its
// wire bytes and a host-order record.
//
// Every multi-byte integer on the wire is big-endian and goes through the
// v3LoadBE*/v3StoreBE* helpers, except three words of the work assignment
// (ws_ip, ws_port, cs_ip), which work servers send little-endian. The
// records below are plain host-order structs whose member offsets equal the
// wire offsets (checked by static_assert), so that code may fill a record
// field by field and convert it in place; a received buffer is never cast
// to a record, it is decoded field by field.
//
// Text fields have a fixed size and hold a NUL-terminated string padded
// with zeros. A value is copied only when it fits with its terminator; a
// longer value is not copied at all and the field keeps its preset.
// Every byte no layout names is zero.
//
// The work assignment, which a queue slot also keeps, has a header of its
// own (wire/work_assignment.h). Used by the client's conversations, the
// reference server, the tests and the fuzz targets.
#ifndef TVX_WIRE_PACKETS_H
#define TVX_WIRE_PACKETS_H

#include <cstddef>
#include <cstdint>

#include "wire/codec.h"

// ---------------------------------------------------------------------------
// Type words (u32 at offset 0 of every packet that has one)
// ---------------------------------------------------------------------------

enum class PacketType : uint32_t {
  kAssignmentRequest = 10,          // client -> assignment server
  kUserIdRequest = 11,              // client -> assignment server
  kWorkRequest = 100,               // client -> work server
  kWorkAssignment = 200,            // work server -> client
  kResultsToWorkServer = 300,       // client -> work server
  kResultsToCollectionServer = 600, // client -> collection server
  kResultsAccepted = 400,           // work or collection server -> client
  kNotAuthenticated = 460,          // work server -> client
  kStoredAssignment = 500,          // marks the copy kept in a queue slot; never sent
};

// Acknowledgment types of a result upload. 400 accepts; the others refuse.
enum class AckType : uint32_t {
  kAccepted = 400,
  kUnitProblem = 404,
  kCoreVersionTooOld = 420,
  kWrongCoreType = 430,
  kAlreadyReceived = 434,
  kDeadlinePassed = 440,
  kSignatureMismatch = 444,
  kZeroDataSize = 450,
  kIncompletePayload = 454,
  kUnknownUnit = 464,
};

constexpr uint32_t TypeCode(PacketType t) { return static_cast<uint32_t>(t); }
constexpr uint32_t TypeCode(AckType t) { return static_cast<uint32_t>(t); }

// The type word every typed packet starts with (big-endian at offset 0).
inline uint32_t PacketTypeOf(const uint8_t* packet) { return WireLoadBE32(packet); }

// Fixed values the client puts into its packets.
constexpr uint32_t kPacketClientVersion = 504;    // PacketHeader.client_version
constexpr char kVersionText[] = "5.04";           // AssignmentRequest.version_text
constexpr uint32_t kFixedA = 1;                   // fixed_a of every request
constexpr uint32_t kFixedB = 4;                   // fixed_b of every request
constexpr uint32_t kWorkMarker = 1;               // PacketHeader.work_marker of type 100
constexpr uint32_t kAssignmentMarker = 1;         // AssignmentRequest.as_marker of type 10
constexpr uint32_t kCoreFamilyDefault = 101;      // work request core_number
constexpr uint32_t kCoreFamilyClientType2 = 201;  // ... when the client type is 2
constexpr uint8_t kCoreUrlNamesFile = 0x10;       // core_url_flags: path names a file

// ---------------------------------------------------------------------------
// Reply authentication
// ---------------------------------------------------------------------------

// An assignment reply proves it comes from one of our assignment servers by
// answering the request's challenge: either with the fixed acceptance value
// or with the challenge transformed below. Both sides share these values.
constexpr uint32_t kAuthAcceptance = 0x54565835;
constexpr uint32_t kAuthAddend = 0x13579BDF;
constexpr uint32_t kAuthMask = 0x2468ACE0;

constexpr uint32_t ChallengeAnswer(uint32_t challenge) {
  return (challenge + kAuthAddend) ^ kAuthMask;  // unsigned: wraps modulo 2^32
}
constexpr bool AnswerMatches(uint32_t challenge, uint32_t answer) {
  return answer == kAuthAcceptance || answer == ChallengeAnswer(challenge);
}

// ---------------------------------------------------------------------------
// PacketHeader: work request (100) and result upload (300, 600)
// ---------------------------------------------------------------------------
//
//  off size field             work request (100)          result upload (300/600)
//    0   4  type              100                         300 or 600
//    4   4  core_number       201 (client type 2) or 101  the unit's core_number
//    8   4  client_version    504                         504
//   12   4  payload_length    0                           result bytes after the header
//   16  68  zero
//   84   4  machine_id        1..8                        same
//   88   4  ws_ip             work server being asked     the unit's ws_ip
//   92  68  zero
//  160  64  user_name         username, empty if too long same
//  224  64  team              team, "0" if absent/long    same
//  288   8  user_machine_sum  user ID + machine ID        same
//  296   8  benchmark         benchmark result            zero
//  304   4  fixed_a           1                           1
//  308   4  fixed_b           4                           4
//  312   8  zero
//  320   4  zero (deadline_seconds of the work assignment lies here)
//  324   4  pending_results   DONE slots for this server  zero
//  328   4  client_type       16-bit client type, widened same
//  332   4  work_marker       1                           zero
//  336   4  ticket1           from the assignment reply   zero
//  340   4  ticket2           from the assignment reply   zero
//  344   4  cs_ip             zero                        the unit's cs_ip
//  348   4  since_cs_upload   seconds since last CS upload zero
//  352   4  limit_mb          (packet limit >> 20) + 1    zero
//  356   4  edition           edition number              same
//  360   8  zero
//  368   4  smp               processor count hint        same
//  372 140  zero
//
// A result upload is this header followed by payload_length result bytes.
// The user ID is never sent alone: it is user_machine_sum - machine_id.
constexpr size_t kPacketHeaderSize = 512;

struct PacketHeader {
  uint32_t type;
  uint32_t core_number;
  uint32_t client_version;
  uint32_t payload_length;
  uint8_t zero_16[68];
  uint32_t machine_id;
  uint32_t ws_ip;
  uint8_t zero_92[68];
  char user_name[64];
  char team[64];
  uint64_t user_machine_sum;
  uint64_t benchmark;
  uint32_t fixed_a;
  uint32_t fixed_b;
  uint8_t zero_312[8];
  uint32_t zero_320;
  uint32_t pending_results;
  uint32_t client_type;
  uint32_t work_marker;
  uint32_t ticket1;
  uint32_t ticket2;
  uint32_t cs_ip;
  uint32_t since_cs_upload;
  uint32_t limit_mb;
  uint32_t edition;
  uint8_t zero_360[8];
  uint32_t smp;
  uint8_t zero_372[140];
};
static_assert(sizeof(PacketHeader) == kPacketHeaderSize);
static_assert(offsetof(PacketHeader, type) == 0);
static_assert(offsetof(PacketHeader, core_number) == 4);
static_assert(offsetof(PacketHeader, client_version) == 8);
static_assert(offsetof(PacketHeader, payload_length) == 12);
static_assert(offsetof(PacketHeader, machine_id) == 84);
static_assert(offsetof(PacketHeader, ws_ip) == 88);
static_assert(offsetof(PacketHeader, user_name) == 160);
static_assert(offsetof(PacketHeader, team) == 224);
static_assert(offsetof(PacketHeader, user_machine_sum) == 288);
static_assert(offsetof(PacketHeader, benchmark) == 296);
static_assert(offsetof(PacketHeader, fixed_a) == 304);
static_assert(offsetof(PacketHeader, fixed_b) == 308);
static_assert(offsetof(PacketHeader, zero_320) == 320);
static_assert(offsetof(PacketHeader, pending_results) == 324);
static_assert(offsetof(PacketHeader, client_type) == 328);
static_assert(offsetof(PacketHeader, work_marker) == 332);
static_assert(offsetof(PacketHeader, ticket1) == 336);
static_assert(offsetof(PacketHeader, ticket2) == 340);
static_assert(offsetof(PacketHeader, cs_ip) == 344);
static_assert(offsetof(PacketHeader, since_cs_upload) == 348);
static_assert(offsetof(PacketHeader, limit_mb) == 352);
static_assert(offsetof(PacketHeader, edition) == 356);
static_assert(offsetof(PacketHeader, smp) == 368);
static_assert(offsetof(PacketHeader, zero_372) == 372);

// The named fields; the zero areas go out as zero whatever the record
// holds, and text fields are copied whole (readers bound them with
// TextFieldView).
inline constexpr WireField kPacketHeaderFields[] = {
    TVX_WIRE_FIELD(PacketHeader, type, kBigEndian),
    TVX_WIRE_FIELD(PacketHeader, core_number, kBigEndian),
    TVX_WIRE_FIELD(PacketHeader, client_version, kBigEndian),
    TVX_WIRE_FIELD(PacketHeader, payload_length, kBigEndian),
    TVX_WIRE_FIELD(PacketHeader, machine_id, kBigEndian),
    TVX_WIRE_FIELD(PacketHeader, ws_ip, kBigEndian),
    TVX_WIRE_FIELD(PacketHeader, user_name, kBytes),
    TVX_WIRE_FIELD(PacketHeader, team, kBytes),
    TVX_WIRE_FIELD(PacketHeader, user_machine_sum, kBigEndian),
    TVX_WIRE_FIELD(PacketHeader, benchmark, kBigEndian),
    TVX_WIRE_FIELD(PacketHeader, fixed_a, kBigEndian),
    TVX_WIRE_FIELD(PacketHeader, fixed_b, kBigEndian),
    TVX_WIRE_FIELD(PacketHeader, pending_results, kBigEndian),
    TVX_WIRE_FIELD(PacketHeader, client_type, kBigEndian),
    TVX_WIRE_FIELD(PacketHeader, work_marker, kBigEndian),
    TVX_WIRE_FIELD(PacketHeader, ticket1, kBigEndian),
    TVX_WIRE_FIELD(PacketHeader, ticket2, kBigEndian),
    TVX_WIRE_FIELD(PacketHeader, cs_ip, kBigEndian),
    TVX_WIRE_FIELD(PacketHeader, since_cs_upload, kBigEndian),
    TVX_WIRE_FIELD(PacketHeader, limit_mb, kBigEndian),
    TVX_WIRE_FIELD(PacketHeader, edition, kBigEndian),
    TVX_WIRE_FIELD(PacketHeader, smp, kBigEndian),
};

inline void EncodePacketHeader(const PacketHeader& h, uint8_t out[kPacketHeaderSize]) {
  EncodeWireFields(h, kPacketHeaderFields, out);
}

inline void DecodePacketHeader(const uint8_t in[kPacketHeaderSize], PacketHeader* h) {
  DecodeWireFields(in, kPacketHeaderFields, h);
}

// ---------------------------------------------------------------------------
// ResultAck: the 512-byte reply to a result upload; only its type is read
// ---------------------------------------------------------------------------
constexpr size_t kResultAckSize = 512;

inline void EncodeResultAck(AckType type, uint8_t out[kResultAckSize]) {
  std::memset(out, 0, kResultAckSize);
  WireStoreBE32(out, TypeCode(type));
}

// ---------------------------------------------------------------------------
// AssignmentRequest: 432 bytes, type 11 (user ID) or 10 (assignment)
// ---------------------------------------------------------------------------
//
//  off size field          type 11        type 10
//    0   4  type           11             10
//    4   4  zero
//    8   8  benchmark      zero           benchmark result
//   16   8  user_id        zero           the user ID
//   24   8  version_text   "5.04"         "5.04"
//   32   4  fixed_a        1              1
//   36   4  zero
//   40   4  fixed_b        4              4
//   44   4  zero
//   48  64  user_name      username, empty when absent or too long
//  112  64  team           team, empty when absent or too long (no "0" preset)
//  176   8  memory_bytes   zero           indicated memory MiB * 1048576
//  184   2  client_type    zero           client type (16-bit)
//  186   2  edition        zero           edition (low 16 bits)
//  188   4  perf_fraction  zero           bit pattern of the queue's float perf_fraction
//  192   4  upload_kbps    zero           upload_rate >> 10
//  196   4  download_kbps  zero           download_rate >> 10
//  200   4  as_marker      zero           1
//  204   4  challenge      zero           low 32 bits of the current v3Time seconds
//  208   4  limit_mb       zero           (packet limit >> 20) + 1
//  212  12  zero
//  224   4  smp            zero           processor count hint
//  228 204  zero
constexpr size_t kAssignmentRequestSize = 432;

struct AssignmentRequest {
  uint32_t type;
  uint32_t zero_4;
  uint64_t benchmark;
  uint64_t user_id;
  char version_text[8];
  uint32_t fixed_a;
  uint32_t zero_36;
  uint32_t fixed_b;
  uint32_t zero_44;
  char user_name[64];
  char team[64];
  uint64_t memory_bytes;
  uint16_t client_type;
  uint16_t edition;
  uint32_t perf_fraction;
  uint32_t upload_kbps;
  uint32_t download_kbps;
  uint32_t as_marker;
  uint32_t challenge;
  uint32_t limit_mb;
  uint8_t zero_212[12];
  uint32_t smp;
  uint8_t zero_228[204];
};
static_assert(sizeof(AssignmentRequest) == kAssignmentRequestSize);
static_assert(offsetof(AssignmentRequest, benchmark) == 8);
static_assert(offsetof(AssignmentRequest, user_id) == 16);
static_assert(offsetof(AssignmentRequest, version_text) == 24);
static_assert(offsetof(AssignmentRequest, fixed_a) == 32);
static_assert(offsetof(AssignmentRequest, fixed_b) == 40);
static_assert(offsetof(AssignmentRequest, user_name) == 48);
static_assert(offsetof(AssignmentRequest, team) == 112);
static_assert(offsetof(AssignmentRequest, memory_bytes) == 176);
static_assert(offsetof(AssignmentRequest, client_type) == 184);
static_assert(offsetof(AssignmentRequest, edition) == 186);
static_assert(offsetof(AssignmentRequest, perf_fraction) == 188);
static_assert(offsetof(AssignmentRequest, upload_kbps) == 192);
static_assert(offsetof(AssignmentRequest, download_kbps) == 196);
static_assert(offsetof(AssignmentRequest, as_marker) == 200);
static_assert(offsetof(AssignmentRequest, challenge) == 204);
static_assert(offsetof(AssignmentRequest, limit_mb) == 208);
static_assert(offsetof(AssignmentRequest, smp) == 224);
static_assert(offsetof(AssignmentRequest, zero_228) == 228);

inline constexpr WireField kAssignmentRequestFields[] = {
    TVX_WIRE_FIELD(AssignmentRequest, type, kBigEndian),
    TVX_WIRE_FIELD(AssignmentRequest, benchmark, kBigEndian),
    TVX_WIRE_FIELD(AssignmentRequest, user_id, kBigEndian),
    TVX_WIRE_FIELD(AssignmentRequest, version_text, kBytes),
    TVX_WIRE_FIELD(AssignmentRequest, fixed_a, kBigEndian),
    TVX_WIRE_FIELD(AssignmentRequest, fixed_b, kBigEndian),
    TVX_WIRE_FIELD(AssignmentRequest, user_name, kBytes),
    TVX_WIRE_FIELD(AssignmentRequest, team, kBytes),
    TVX_WIRE_FIELD(AssignmentRequest, memory_bytes, kBigEndian),
    TVX_WIRE_FIELD(AssignmentRequest, client_type, kBigEndian),
    TVX_WIRE_FIELD(AssignmentRequest, edition, kBigEndian),
    TVX_WIRE_FIELD(AssignmentRequest, perf_fraction, kBigEndian),
    TVX_WIRE_FIELD(AssignmentRequest, upload_kbps, kBigEndian),
    TVX_WIRE_FIELD(AssignmentRequest, download_kbps, kBigEndian),
    TVX_WIRE_FIELD(AssignmentRequest, as_marker, kBigEndian),
    TVX_WIRE_FIELD(AssignmentRequest, challenge, kBigEndian),
    TVX_WIRE_FIELD(AssignmentRequest, limit_mb, kBigEndian),
    TVX_WIRE_FIELD(AssignmentRequest, smp, kBigEndian),
};

inline void EncodeAssignmentRequest(const AssignmentRequest& r,
                                    uint8_t out[kAssignmentRequestSize]) {
  EncodeWireFields(r, kAssignmentRequestFields, out);
}

inline void DecodeAssignmentRequest(const uint8_t in[kAssignmentRequestSize],
                                    AssignmentRequest* r) {
  DecodeWireFields(in, kAssignmentRequestFields, r);
}

// ---------------------------------------------------------------------------
// User-ID reply: 8 bytes, the new user ID big-endian; no type word, no check
// ---------------------------------------------------------------------------
constexpr size_t kUserIdReplySize = 8;

inline void EncodeUserIdReply(uint64_t user_id, uint8_t out[kUserIdReplySize]) {
  WireStoreBE64(out, user_id);
}
inline uint64_t DecodeUserIdReply(const uint8_t in[kUserIdReplySize]) { return WireLoadBE64(in); }

// ---------------------------------------------------------------------------
// AssignmentReply: the first 272 bytes of the reply to a type-10 request
// ---------------------------------------------------------------------------
//
//  off size field           meaning
//    0   4  work_server_ip  IPv4 of the work server (big-endian); 0: none
//    4 127  core_url        host[:port] then the path from its first "/", NUL-terminated
//  131   1  core_url_flags  bit 0x10: the path already names a file
//  132 128  news            NUL-terminated text for the volunteer
//  260   4  answer          answer to the request's challenge (big-endian)
//  264   4  ticket1         opaque, passed unchanged to the work server
//  268   4  ticket2         opaque, passed unchanged to the work server
//
// core_url and core_url_flags are adjacent so that a queue slot holds them
// as one 128-byte field.
constexpr size_t kAssignmentReplySize = 272;

struct AssignmentReply {
  uint32_t work_server_ip;
  char core_url[127];
  uint8_t core_url_flags;
  char news[128];
  uint32_t answer;
  uint32_t ticket1;
  uint32_t ticket2;
};
static_assert(sizeof(AssignmentReply) == kAssignmentReplySize);
static_assert(offsetof(AssignmentReply, core_url) == 4);
static_assert(offsetof(AssignmentReply, core_url_flags) == 131);
static_assert(offsetof(AssignmentReply, news) == 132);
static_assert(offsetof(AssignmentReply, answer) == 260);
static_assert(offsetof(AssignmentReply, ticket1) == 264);
static_assert(offsetof(AssignmentReply, ticket2) == 268);

inline constexpr WireField kAssignmentReplyFields[] = {
    TVX_WIRE_FIELD(AssignmentReply, work_server_ip, kBigEndian),
    TVX_WIRE_FIELD(AssignmentReply, core_url, kBytes),
    TVX_WIRE_FIELD(AssignmentReply, core_url_flags, kBytes),
    TVX_WIRE_FIELD(AssignmentReply, news, kBytes),
    TVX_WIRE_FIELD(AssignmentReply, answer, kBigEndian),
    TVX_WIRE_FIELD(AssignmentReply, ticket1, kBigEndian),
    TVX_WIRE_FIELD(AssignmentReply, ticket2, kBigEndian),
};

inline void EncodeAssignmentReply(const AssignmentReply& r, uint8_t out[kAssignmentReplySize]) {
  EncodeWireFields(r, kAssignmentReplyFields, out);
}

inline void DecodeAssignmentReply(const uint8_t in[kAssignmentReplySize], AssignmentReply* r) {
  DecodeWireFields(in, kAssignmentReplyFields, r);
}

#endif  // TVX_WIRE_PACKETS_H
