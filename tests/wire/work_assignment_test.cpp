// The work assignment: decoded from the wire (three words little-endian,
// the rest big-endian), the bytes no reader looks at kept as they arrived,
// and the record's image (what a queue slot stores) holding every word in
// host order at the packet's own offsets.
#include "wire/work_assignment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

void BE(std::string* p, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*p)[off + i] = static_cast<char>(v >> (8 * (3 - i)));
}
void LE(std::string* p, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*p)[off + i] = static_cast<char>(v >> (8 * i));
}
void Host(std::string* p, size_t off, uint32_t v) { std::memcpy(&(*p)[off], &v, 4); }

// A packet whose every byte is set: the named words, a name, and a pattern
// in the spans between them.
std::string FullPacket() {
  std::string wire(512, '\0');
  for (size_t i = 0; i < wire.size(); ++i) wire[i] = static_cast<char>(i * 7 + 1);
  BE(&wire, 0, 200);
  BE(&wire, 4, 0x78);
  BE(&wire, 8, 504);
  BE(&wire, 12, 4096);
  LE(&wire, 88, 0x7F000001);
  LE(&wire, 92, 0);
  BE(&wire, 320, 86400);
  LE(&wire, 344, 0x0A000002);
  return wire;
}

TEST(WorkAssignment, RoundTripKeepsEveryByte) {
  const std::string wire = FullPacket();
  WorkAssignment a;
  std::memset(&a, 0x5A, sizeof a);
  DecodeWorkAssignment(reinterpret_cast<const uint8_t*>(wire.data()), &a);
  uint8_t out[kWorkAssignmentSize];
  EncodeWorkAssignment(a, out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), sizeof out), wire);
}

TEST(WorkAssignment, RecordImageIsThePacketConvertedToHostOrder) {
  const std::string wire = FullPacket();
  WorkAssignment a;
  DecodeWorkAssignment(reinterpret_cast<const uint8_t*>(wire.data()), &a);
  a.type = TypeCode(PacketType::kStoredAssignment);

  // The slot's copy as it is meant to be: the packet as received, its words
  // converted in place, the type replaced by 500.
  std::string want = wire;
  Host(&want, 0, 500);
  Host(&want, 4, 0x78);
  Host(&want, 8, 504);
  Host(&want, 12, 4096);
  Host(&want, 88, 0x7F000001);
  Host(&want, 92, 0);
  Host(&want, 320, 86400);
  Host(&want, 344, 0x0A000002);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&a), sizeof a), want);
}

TEST(WorkAssignment, CoreNameNeverReadsPastItsField) {
  WorkAssignment a{};
  std::memset(a.core_name, 'N', sizeof a.core_name);  // no terminator at all
  a.deadline_seconds = 0x41414141;                  // the bytes right after it
  EXPECT_EQ(CoreNameOf(a), std::string(224, 'N'));
  SetTextField(a.core_name, "Tarvex MD");
  EXPECT_EQ(CoreNameOf(a), "Tarvex MD");
}

}  // namespace
