// Ticket minting and checking (see tickets.h): HMAC-SHA-1 over the user
// ID, the work server address and the minting time.
#include "server/tickets.h"

#include <boost/uuid/detail/sha1.hpp>
#include <cstring>

namespace tvxserver {
namespace {

constexpr size_t kBlock = 64;

void PutBE(unsigned char* p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    p[i] = static_cast<unsigned char>(v);
    v >>= 8;
  }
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
  using Sha1 = boost::uuids::detail::sha1;
  Sha1 inner;
  inner.process_bytes(ipad, kBlock);
  inner.process_bytes(message, sizeof message);
  Sha1::digest_type inner_words;
  inner.get_digest(inner_words);
  unsigned char inner_bytes[20];
  for (int i = 0; i < 5; ++i) PutBE(inner_bytes + 4 * i, inner_words[i], 4);
  Sha1 outer;
  outer.process_bytes(opad, kBlock);
  outer.process_bytes(inner_bytes, sizeof inner_bytes);
  Sha1::digest_type outer_words;
  outer.get_digest(outer_words);
  return outer_words[0];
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
