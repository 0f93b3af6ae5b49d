// Ticket minting and checking (see tickets.h): HMAC-SHA-1 over the user
// ID, the work server address and the minting time.
#include "server/tickets.h"

#include <cstring>

#include "crypto/hash.h"

namespace tvxserver {
namespace {

constexpr size_t kBlock = 64;

void PutBE(unsigned char* p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    p[i] = static_cast<unsigned char>(v);
    v >>= 8;
  }
}

// SHA-1 of one 64-byte pad block followed by a message, with the
// project's own hash.
void Sha1(const unsigned char* pad, const unsigned char* message, size_t length, unsigned char out[20]) {
  v3Hash context{};
  v3Digest digest{};
  v3HashBegin(&context, v3SHA1Begin, v3SHA1Update, v3SHA1End);
  v3HashUpdate(&context, pad, kBlock);
  v3HashUpdate(&context, message, length);
  v3HashEnd(&digest, &context);
  std::memcpy(out, digest.bytes, 20);
}

uint32_t Mac(const std::string& key, uint64_t user_id, uint32_t ip, uint32_t ticket1) {
  unsigned char message[16];
  PutBE(message, user_id, 8);
  PutBE(message + 8, ip, 4);
  PutBE(message + 12, ticket1, 4);

  unsigned char k[kBlock] = {};
  std::memcpy(k, key.data(), key.size() < kBlock ? key.size() : kBlock);
  unsigned char ipad[kBlock];
  unsigned char opad[kBlock];
  for (size_t i = 0; i < kBlock; ++i) {
    ipad[i] = k[i] ^ 0x36;
    opad[i] = k[i] ^ 0x5c;
  }
  unsigned char inner_bytes[20];
  Sha1(ipad, message, sizeof message, inner_bytes);
  unsigned char outer_bytes[20];
  Sha1(opad, inner_bytes, sizeof inner_bytes, outer_bytes);
  return static_cast<uint32_t>(outer_bytes[0]) << 24 | static_cast<uint32_t>(outer_bytes[1]) << 16 |
         static_cast<uint32_t>(outer_bytes[2]) << 8 | outer_bytes[3];
}

}  // namespace

Tickets MintTickets(const std::string& key, uint64_t user_id, uint32_t work_server_ip,
                    int64_t now) {
  Tickets t;
  t.ticket1 = static_cast<uint32_t>(now);
  t.ticket2 = Mac(key, user_id, work_server_ip, t.ticket1);
  return t;
}

bool TicketsValid(const std::string& key, uint64_t user_id, uint32_t work_server_ip,
                  const Tickets& tickets, int64_t now) {
  if (tickets.ticket2 != Mac(key, user_id, work_server_ip, tickets.ticket1)) return false;
  // The age is taken modulo 2^32 like the minting time itself; a ticket
  // from the future (a clock set back) is as bad as an old one.
  uint32_t age = static_cast<uint32_t>(now) - tickets.ticket1;
  return age <= kTicketLifetime;
}

}  // namespace tvxserver
