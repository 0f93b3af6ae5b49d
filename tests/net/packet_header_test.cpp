// The shared header of work requests and result uploads, compared byte for
// byte with the layout table: every named field, every other byte zero,
// and the names sent only when they fit.
#include "net/packet_header.h"

#include <gtest/gtest.h>

#include <string>

#include "conv_harness.h"

namespace {

using convtest::PutBE;
using convtest::PutText;

class PacketHeaderTest : public convtest::ConversationTest {
 protected:
  void SetUp() override {
    ConversationTest::SetUp();
    // The sum wraps: the server subtracts the machine ID modulo 2^64 too.
    g_settings.user_id = 0xFFFFFFFFFFFFFFFE;
    g_settings.machine_id = 3;
    g_settings.client_type = 2;
    g_settings.smp = 4;
    g_settings.packet_limit = kPacketLimitBig;
    g_options.benchmark_result = 0x0000000123456789;
  }
  std::string Wire(uint32_t type, uint32_t value, const PacketHeader& caller) {
    PacketHeader h = caller;
    EXPECT_EQ(FillPacketHeader(type, value, &h), 0);
    uint8_t out[512];
    EncodePacketHeader(h, out);
    return std::string(reinterpret_cast<char*>(out), sizeof out);
  }
};

TEST_F(PacketHeaderTest, WorkRequestCarriesEveryFieldOfTheTable) {
  SetConfig("settings", "username", "alice");
  SetConfig("settings", "team", "Team Q");
  PacketHeader caller{};
  caller.core_number = 201;
  caller.ws_ip = 0x7F000001;
  caller.pending_results = 2;
  caller.ticket1 = 0xA1B2C3D4;
  caller.ticket2 = 0x01020304;
  caller.since_cs_upload = 77;

  std::string want(512, '\0');
  PutBE(&want, 0, 100, 4);
  PutBE(&want, 4, 201, 4);
  PutBE(&want, 8, 504, 4);
  PutBE(&want, 84, 3, 4);
  PutBE(&want, 88, 0x7F000001, 4);
  PutText(&want, 160, "alice");
  PutText(&want, 224, "Team Q");
  PutBE(&want, 288, 1, 8);
  PutBE(&want, 296, 0x0000000123456789, 8);
  PutBE(&want, 304, 1, 4);
  PutBE(&want, 308, 4, 4);
  PutBE(&want, 324, 2, 4);
  PutBE(&want, 328, 2, 4);
  PutBE(&want, 332, 1, 4);
  PutBE(&want, 336, 0xA1B2C3D4, 4);
  PutBE(&want, 340, 0x01020304, 4);
  PutBE(&want, 348, 77, 4);
  PutBE(&want, 352, 500, 4);  // (524286976 >> 20) + 1
  PutBE(&want, 356, 6, 4);
  PutBE(&want, 368, 4, 4);
  EXPECT_EQ(Wire(100, 999, caller), want);
}

TEST_F(PacketHeaderTest, ResultUploadsCarryTheUnitsAddressesAndTheResultLength) {
  for (const uint32_t type : {300u, 600u}) {
    SCOPED_TRACE(type);
    PacketHeader caller{};
    caller.core_number = 0x78;
    caller.ws_ip = 0x7F000001;
    caller.cs_ip = 0x7F000002;
    // Fields only a work request sends stay zero even when set.
    caller.pending_results = 0;

    std::string want(512, '\0');
    PutBE(&want, 0, type, 4);
    PutBE(&want, 4, 0x78, 4);
    PutBE(&want, 8, 504, 4);
    PutBE(&want, 12, 12345, 4);
    PutBE(&want, 84, 3, 4);
    PutBE(&want, 88, 0x7F000001, 4);
    PutText(&want, 224, "0");
    PutBE(&want, 288, 1, 8);
    PutBE(&want, 304, 1, 4);
    PutBE(&want, 308, 4, 4);
    PutBE(&want, 328, 2, 4);
    PutBE(&want, 344, 0x7F000002, 4);
    PutBE(&want, 356, 6, 4);
    PutBE(&want, 368, 4, 4);
    EXPECT_EQ(Wire(type, 12345, caller), want);
  }
}

// A name is sent only when it fits its 64-byte field with a terminator; a
// team that does not fit (or is absent) is sent as "0".
TEST_F(PacketHeaderTest, NamesAreSentOnlyWhenTheyFit) {
  struct Row {
    const char* user;  // nullptr: absent
    const char* team;
    std::string want_user;
    std::string want_team;
  };
  const std::string s63(63, 'u'), s64(64, 'u'), t63(63, 't'), t64(64, 't');
  const Row rows[] = {
      {s63.c_str(), t63.c_str(), s63, t63},
      {s64.c_str(), t64.c_str(), "", "0"},
      {nullptr, nullptr, "", "0"},
      {"", "", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want_user + "/" + row.want_team);
    v3ConfigFree(&g_config);
    if (row.user != nullptr) SetConfig("settings", "username", row.user);
    if (row.team != nullptr) SetConfig("settings", "team", row.team);
    const std::string wire = Wire(100, 0, PacketHeader{});
    EXPECT_EQ(wire.substr(160, 64), row.want_user + std::string(64 - row.want_user.size(), '\0'));
    EXPECT_EQ(wire.substr(224, 64), row.want_team + std::string(64 - row.want_team.size(), '\0'));
  }
}

TEST_F(PacketHeaderTest, OtherTypesAreRefused) {
  for (const uint32_t type : {0u, 10u, 11u, 200u, 400u, 500u}) {
    PacketHeader h{};
    EXPECT_EQ(FillPacketHeader(type, 0, &h), -1) << type;
  }
}

}  // namespace
