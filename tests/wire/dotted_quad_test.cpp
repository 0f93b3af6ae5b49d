// Dotted IPv4 text: the most significant byte first, checked against the
// C library's own formatter.
#include "wire/dotted_quad.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

std::string Oracle(uint32_t ip) {
  in_addr address{};
  address.s_addr = htonl(ip);
  char text[INET_ADDRSTRLEN] = {};
  return inet_ntop(AF_INET, &address, text, sizeof text) != nullptr ? text : "";
}

TEST(DottedQuad, PrintsTheMostSignificantByteFirst) {
  struct Row {
    uint32_t ip;
    const char* text;
  };
  const Row rows[] = {
      {0, "0.0.0.0"},
      {0x7F000001, "127.0.0.1"},
      {0xC0A80A01, "192.168.10.1"},
      {0x0A000002, "10.0.0.2"},
      {0xFFFFFFFF, "255.255.255.255"},  // the longest text fills the buffer exactly
  };
  for (const Row& row : rows) EXPECT_EQ(std::string(FormatDottedQuad(row.ip).text), row.text);
}

TEST(DottedQuad, AgreesWithTheCLibraryOnAnyAddress) {
  std::mt19937 random(20261218);
  for (int n = 0; n < 10000; ++n) {
    const uint32_t ip = static_cast<uint32_t>(random());
    ASSERT_EQ(std::string(FormatDottedQuad(ip).text), Oracle(ip)) << std::hex << ip;
  }
}

}  // namespace
