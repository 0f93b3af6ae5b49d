// The packet decoders. The input is taken as the wire bytes of every packet
// it is long enough for. For each: the decoded record, encoded again, must
// give back exactly the named fields' bytes (every other byte zero), and
// decoding that must give the same record; the words a reader looks at
// first are compared with loads done by hand; received texts are bounded by
// their fields.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "wire/packets.h"
#include "wire/work_assignment.h"

namespace {

uint32_t HandBE32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint32_t HandLE32(const uint8_t* p) {
  return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

// The wire bytes the named fields cover, the rest zero.
template <size_t N>
std::vector<uint8_t> NamedBytesOnly(const uint8_t* wire, size_t size,
                                    const WireField (&fields)[N]) {
  std::vector<uint8_t> kept(size, 0);
  for (const WireField& f : fields) {
    tvxfuzz::Expect(size_t{f.offset} + f.size <= size, "a field lies inside its packet");
    std::memcpy(kept.data() + f.offset, wire + f.offset, f.size);
  }
  return kept;
}

template <typename Record, size_t N, typename Decode, typename Encode>
Record RoundTrip(const uint8_t* data, const WireField (&fields)[N], Decode decode, Encode encode) {
  // Exactly the packet's bytes on the heap: a decoder reading past them is caught.
  const std::vector<uint8_t> wire(data, data + sizeof(Record));
  Record record;
  std::memset(&record, 0x5A, sizeof record);  // the decoder must set every byte
  decode(wire.data(), &record);
  std::vector<uint8_t> again(sizeof(Record), 0xA5);
  encode(record, again.data());
  tvxfuzz::Expect(again == NamedBytesOnly(wire.data(), wire.size(), fields),
                  "encoding a decoded packet keeps the named fields and zeroes the rest");
  Record twice;
  std::memset(&twice, 0xC3, sizeof twice);
  decode(again.data(), &twice);
  tvxfuzz::Expect(std::memcmp(&record, &twice, sizeof record) == 0, "decoding is stable");
  return record;
}

template <size_t N>
void ExpectBounded(const char (&field)[N]) {
  const std::string_view view = TextFieldView(field);
  const bool ends_at_nul = view.size() < N && field[view.size()] == '\0';
  const bool fills_field = view.size() == N && std::memchr(field, 0, N) == nullptr;
  tvxfuzz::Expect(view.data() == field && (ends_at_nul || fills_field),
                  "a text view ends at its first zero byte or at its field's end");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 4) {
    tvxfuzz::Expect(PacketTypeOf(data) == HandBE32(data), "the type word is big-endian");
  }
  if (size >= kUserIdReplySize) {
    const uint64_t id = DecodeUserIdReply(data);
    tvxfuzz::Expect(id == (uint64_t{HandBE32(data)} << 32 | HandBE32(data + 4)),
                    "the user ID is big-endian");
    uint8_t back[kUserIdReplySize];
    EncodeUserIdReply(id, back);
    tvxfuzz::Expect(std::memcmp(back, data, sizeof back) == 0, "the user ID encodes back");
  }
  if (size >= kAssignmentReplySize) {
    const auto reply = RoundTrip<AssignmentReply>(data, kAssignmentReplyFields,
                                                  DecodeAssignmentReply, EncodeAssignmentReply);
    tvxfuzz::Expect(reply.answer == HandBE32(data + offsetof(AssignmentReply, answer)) && reply.work_server_ip == HandBE32(data),
                    "the reply's words are big-endian");
    ExpectBounded(reply.core_url);
    ExpectBounded(reply.news);
  }
  if (size >= kAssignmentRequestSize) {
    const auto request = RoundTrip<AssignmentRequest>(
        data, kAssignmentRequestFields, DecodeAssignmentRequest, EncodeAssignmentRequest);
    ExpectBounded(request.user_name);
    ExpectBounded(request.team);
    ExpectBounded(request.version_text);
  }
  if (size >= kWorkAssignmentSize) {
    const auto work = RoundTrip<WorkAssignment>(data, kWorkAssignmentFields, DecodeWorkAssignment,
                                                EncodeWorkAssignment);
    tvxfuzz::Expect(work.ws_ip == HandLE32(data + offsetof(WorkAssignment, ws_ip)) &&
                        work.ws_port == HandLE32(data + offsetof(WorkAssignment, ws_port)) &&
                        work.cs_ip == HandLE32(data + offsetof(WorkAssignment, cs_ip)),
                    "the three addresses are little-endian");
    tvxfuzz::Expect(static_cast<uint32_t>(work.deadline_seconds) ==
                            HandBE32(data + offsetof(WorkAssignment, deadline_seconds)) &&
                        work.payload_length == HandBE32(data + offsetof(WorkAssignment, payload_length)),
                    "the other words are big-endian");
    ExpectBounded(work.core_name);
  }
  if (size >= kPacketHeaderSize) {
    const auto header =
        RoundTrip<PacketHeader>(data, kPacketHeaderFields, DecodePacketHeader, EncodePacketHeader);
    tvxfuzz::Expect(header.ws_ip == HandBE32(data + offsetof(PacketHeader, ws_ip)) &&
                        header.cs_ip == HandBE32(data + offsetof(PacketHeader, cs_ip)),
                    "the header's addresses are big-endian");
    ExpectBounded(header.user_name);
    ExpectBounded(header.team);
  }
  return 0;
}
