// The packet layouts: every record encodes to the bytes its table gives and
// decodes back, text fields are copied only when they fit, and the
// challenge answer follows the deployment's rule.
#include "wire/packets.h"
#include "wire/work_assignment.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Expected bytes are written independently of the encoders: offset and
// value, most significant byte first unless stated otherwise.
void BE(std::string* p, size_t off, uint64_t v, int width) {
  // The shift runs from the top byte of the width down to 0. With width 4, 0x01020304 is shifted
  // by 24, 16, 8 and 0 and lands as 01 02 03 04.
  for (int i = 0; i < width; ++i) (*p)[off + i] = static_cast<char>(v >> (8 * (width - 1 - i)));
}
// The shift grows with the offset, so the lowest byte comes first: 8080 is 0x1F90 and lands as 90
// 1F 00 00.
void LE(std::string* p, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*p)[off + i] = static_cast<char>(v >> (8 * i));
}
// Replaces exactly as many bytes as the text has, so the string keeps its length. The terminator
// is not written; it comes from the zero fill behind the text.
void Text(std::string* p, size_t off, const char* s) { p->replace(off, strlen(s), s); }

// The explicit length keeps zero bytes in the string, so comparisons cover the whole buffer and
// not just the part before the first zero.
std::string Bytes(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// Goes one way at a time: the struct is encoded against hand-placed bytes, then those same bytes
// are decoded into a fresh struct. A wrong offset shared by encoder and decoder would therefore
// still show.
TEST(Packets, HeaderEncodesEveryFieldAtItsOffset) {
  PacketHeader h{};
  h.type = 100;
  h.core_number = 0x01020304;
  h.client_version = 504;
  h.payload_length = 0x0A0B0C0D;
  h.machine_id = 7;
  h.ws_ip = 0xC0A80001;
  SetTextField(h.user_name, "alice");
  SetTextField(h.team, "0");
  h.user_machine_sum = 0x1122334455667788;
  h.benchmark = 0x8877665544332211;
  h.fixed_a = 1;
  h.fixed_b = 4;
  h.pending_results = 3;
  h.client_type = 2;
  h.work_marker = 1;
  h.ticket1 = 0xDEADBEEF;
  h.ticket2 = 0xFEEDFACE;
  h.cs_ip = 0x0A000001;
  h.since_cs_upload = 86400;
  h.limit_mb = 5;
  h.edition = 6;
  h.smp = 4;
  std::memset(h.zero_372, 0xEE, sizeof h.zero_372);  // zero areas go out as zero whatever they hold

  std::string want(512, '\0');
  BE(&want, 0, 100, 4);
  BE(&want, 4, 0x01020304, 4);
  BE(&want, 8, 504, 4);
  BE(&want, 12, 0x0A0B0C0D, 4);
  BE(&want, 84, 7, 4);
  BE(&want, 88, 0xC0A80001, 4);
  Text(&want, 160, "alice");
  Text(&want, 224, "0");
  BE(&want, 288, 0x1122334455667788, 8);
  BE(&want, 296, 0x8877665544332211, 8);
  BE(&want, 304, 1, 4);
  BE(&want, 308, 4, 4);
  BE(&want, 324, 3, 4);
  BE(&want, 328, 2, 4);
  BE(&want, 332, 1, 4);
  BE(&want, 336, 0xDEADBEEF, 4);
  BE(&want, 340, 0xFEEDFACE, 4);
  BE(&want, 344, 0x0A000001, 4);
  BE(&want, 348, 86400, 4);
  BE(&want, 352, 5, 4);
  BE(&want, 356, 6, 4);
  BE(&want, 368, 4, 4);

  uint8_t out[kPacketHeaderSize];
  EncodePacketHeader(h, out);
  EXPECT_EQ(Bytes(out, sizeof out), want);

  // Left uninitialised, so the memcmp below holds only if the decoder sets every byte of the
  // struct, the zero areas included.
  PacketHeader back;
  DecodePacketHeader(reinterpret_cast<const uint8_t*>(want.data()), &back);
  // The encoder sent this area as zero, so the decoded copy holds zeros where the original still
  // has 0xEE. Clearing the original first makes the two comparable byte for byte.
  std::memset(h.zero_372, 0, sizeof h.zero_372);
  EXPECT_EQ(std::memcmp(&back, &h, sizeof h), 0);
}

TEST(Packets, WorkAssignmentHasThreeLittleEndianWords) {
  std::string wire(512, '\0');
  BE(&wire, 0, 200, 4);
  BE(&wire, 4, 0x78, 4);
  BE(&wire, 8, 504, 4);
  BE(&wire, 12, 152, 4);
  // The addresses at 88 and 344 and the port at 92 are the three little-endian words. 0x7F000001
  // lies on the wire as 01 00 00 7F, while its neighbours stay big-endian.
  LE(&wire, 88, 0x7F000001);
  LE(&wire, 92, 8080);
  Text(&wire, 96, "Tarvex MD");
  BE(&wire, 320, 0xFFFFFFFF, 4);  // -1: no deadline
  LE(&wire, 344, 0x0A000002);

  WorkAssignment a;
  DecodeWorkAssignment(reinterpret_cast<const uint8_t*>(wire.data()), &a);
  EXPECT_EQ(a.type, 200u);
  EXPECT_EQ(a.core_number, 0x78u);
  EXPECT_EQ(a.word_8, 504u);
  EXPECT_EQ(a.payload_length, 152u);
  EXPECT_EQ(a.ws_ip, 0x7F000001u);
  EXPECT_EQ(a.ws_port, 8080u);
  EXPECT_EQ(TextFieldView(a.core_name), "Tarvex MD");
  EXPECT_EQ(a.deadline_seconds, -1);
  EXPECT_EQ(a.cs_ip, 0x0A000002u);

  uint8_t out[kWorkAssignmentSize];
  EncodeWorkAssignment(a, out);
  // The expected string was zero apart from the words and the name set above, so this also checks
  // that the encoder puts nothing into the gaps.
  EXPECT_EQ(Bytes(out, sizeof out), wire);
}

TEST(Packets, AssignmentRequestAndReplyRoundTrip) {
  std::string request(432, '\0');
  BE(&request, 0, 10, 4);
  BE(&request, 8, 123456789, 8);
  BE(&request, 16, 0xABCDEF0123456789, 8);
  Text(&request, 24, "5.04");
  BE(&request, 32, 1, 4);
  BE(&request, 40, 4, 4);
  Text(&request, 48, "bob");
  Text(&request, 112, "team7");
  BE(&request, 176, 512ull << 20, 8);
  // Two 16-bit values share the word at 184, giving 00 03 00 06. Writing either with width 4 would
  // overwrite or displace the other.
  BE(&request, 184, 3, 2);
  BE(&request, 186, 6, 2);
  BE(&request, 188, 0x3F400000, 4);  // 0.75f
  BE(&request, 192, 12, 4);
  BE(&request, 196, 34, 4);
  BE(&request, 200, 1, 4);
  BE(&request, 204, 0x5A5A5A5A, 4);
  BE(&request, 208, 500, 4);
  BE(&request, 224, 8, 4);
  AssignmentRequest r;
  DecodeAssignmentRequest(reinterpret_cast<const uint8_t*>(request.data()), &r);
  EXPECT_EQ(r.user_id, 0xABCDEF0123456789u);
  EXPECT_EQ(r.memory_bytes, 512ull << 20);
  EXPECT_EQ(r.client_type, 3);
  EXPECT_EQ(r.edition, 6);
  EXPECT_EQ(r.challenge, 0x5A5A5A5Au);
  EXPECT_EQ(TextFieldView(r.team), "team7");
  uint8_t out[kAssignmentRequestSize];
  EncodeAssignmentRequest(r, out);
  // Fields without a check of their own, such as the 12 at 192 or the float at 188, are covered
  // here: they must come back out with the same bits at the same offsets.
  EXPECT_EQ(Bytes(out, sizeof out), request);

  std::string reply(272, '\0');
  BE(&reply, 0, 0x7F000001, 4);
  Text(&reply, 4, "127.0.0.1:8080/cores");
  // The flags take the single byte right before the news text at 132, so a URL field running one
  // byte too far would swallow them.
  reply[131] = 0x10;
  Text(&reply, 132, "news");
  BE(&reply, 260, 0x11111111, 4);
  BE(&reply, 264, 0x22222222, 4);
  BE(&reply, 268, 0x33333333, 4);
  AssignmentReply a;
  DecodeAssignmentReply(reinterpret_cast<const uint8_t*>(reply.data()), &a);
  EXPECT_EQ(a.work_server_ip, 0x7F000001u);
  EXPECT_EQ(TextFieldView(a.core_url), "127.0.0.1:8080/cores");
  EXPECT_EQ(a.core_url_flags, kCoreUrlNamesFile);
  EXPECT_EQ(TextFieldView(a.news), "news");
  EXPECT_EQ(a.answer, 0x11111111u);
  EXPECT_EQ(a.ticket1, 0x22222222u);
  EXPECT_EQ(a.ticket2, 0x33333333u);
  uint8_t reply_out[kAssignmentReplySize];
  EncodeAssignmentReply(a, reply_out);
  EXPECT_EQ(Bytes(reply_out, sizeof reply_out), reply);

  uint8_t id[kUserIdReplySize];
  EncodeUserIdReply(0x0102030405060708, id);
  EXPECT_EQ(Bytes(id, sizeof id), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  EXPECT_EQ(DecodeUserIdReply(id), 0x0102030405060708u);
}

TEST(Packets, ResultAckCarriesOnlyItsType) {
  uint8_t out[kResultAckSize];
  EncodeResultAck(AckType::kAlreadyReceived, out);
  // 434 is 0x01B2, so bytes 2 and 3 hold 01 B2 and the other 510 bytes of the acknowledgement are
  // zero.
  std::string want(512, '\0');
  BE(&want, 0, 434, 4);
  EXPECT_EQ(Bytes(out, sizeof out), want);
}

TEST(Packets, TextIsCopiedOnlyWhenItFitsWithItsTerminator) {
  PacketHeader h{};
  SetTextField(h.team, "0");
  // The field holds 64 bytes: 63 characters and the terminator just fit, 64 characters do not.
  const std::string fits(63, 'x');
  const std::string too_long(64, 'y');
  EXPECT_TRUE(SetTextField(h.user_name, fits.c_str()));
  EXPECT_EQ(TextFieldView(h.user_name), fits);
  EXPECT_FALSE(SetTextField(h.team, too_long.c_str()));
  // The refused copy must leave the earlier "0" in place, neither cut short nor cleared. The whole
  // array is compared because a view would stop at the first zero.
  EXPECT_EQ(std::string(h.team, sizeof h.team), std::string("0") + std::string(63, '\0'));
  EXPECT_FALSE(SetTextField(h.team, nullptr));
  // A shorter value clears what a longer one left behind.
  EXPECT_TRUE(SetTextField(h.user_name, "ab"));
  // Compares all 64 bytes, since a leftover x behind the terminator would be hidden by
  // TextFieldView.
  EXPECT_EQ(std::string(h.user_name, sizeof h.user_name), std::string("ab") + std::string(62, '\0'));
  // A field without its terminator is read to its end and no further.
  char unterminated[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(TextFieldView(unterminated), "abcd");
}

TEST(Packets, ChallengeAnswerFollowsTheDeploymentRule) {
  struct Row {
    uint32_t challenge;
    uint32_t answer;
  } rows[] = {
      {0x00000000, 0x373F373F},  // (0 + 0x13579BDF) ^ 0x2468ACE0
      {0xFFFFFFFF, 0x373F373E},
      {0xECA86421, 0x2468ACE0},  // the addition wraps to 0
  };
  for (const Row& row : rows) {
    // The sum is taken in 64 bits and reduced explicitly, so the check doesn't lean on 32-bit
    // wraparound. For 0xFFFFFFFF the sum is 0x113579BDE, reduced to 0x13579BDE, and the exclusive
    // or gives 0x373F373E.
    uint64_t oracle = ((uint64_t{row.challenge} + 0x13579BDF) % (uint64_t{1} << 32)) ^ 0x2468ACE0;
    EXPECT_EQ(ChallengeAnswer(row.challenge), oracle) << std::hex << row.challenge;
    EXPECT_EQ(ChallengeAnswer(row.challenge), row.answer) << std::hex << row.challenge;
    EXPECT_TRUE(AnswerMatches(row.challenge, row.answer));
    // This fixed value is accepted beside the computed answer for each challenge in the table. It
    // equals none of the rows' answers, so the formula alone could not make this line pass.
    EXPECT_TRUE(AnswerMatches(row.challenge, 0x54565835));
    EXPECT_FALSE(AnswerMatches(row.challenge, row.answer + 1));
  }
}

}  // namespace
