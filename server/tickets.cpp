// Ticket minting and checking (see tickets.h): HMAC-SHA-1 over the user
// ID, the work server address and the minting time.
#include "server/tickets.h"

#include <optional>

#include "crypto/hmac.h"

namespace tvxserver {
namespace {

void PutBE(unsigned char* p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    p[i] = static_cast<unsigned char>(v);
    v >>= 8;
  }
}

// The first four bytes of the MAC; nothing when the hash could not run.
std::optional<uint32_t> Mac(const std::string& key, uint64_t user_id, uint32_t ip, uint32_t ticket1) {
  unsigned char message[16];
  PutBE(message, user_id, 8);
  PutBE(message + 8, ip, 4);
  PutBE(message + 12, ticket1, 4);
  uint8_t mac[kHmacSha1Size];
  if (!HmacSha1(key.data(), key.size(), message, sizeof message, mac)) return std::nullopt;
  return static_cast<uint32_t>(mac[0]) << 24 | static_cast<uint32_t>(mac[1]) << 16 |
         static_cast<uint32_t>(mac[2]) << 8 | mac[3];
}

}  // namespace

Tickets MintTickets(const std::string& key, uint64_t user_id, uint32_t work_server_ip,
                    int64_t now) {
  Tickets t;
  t.ticket1 = static_cast<uint32_t>(now);
  // Without a MAC the ticket stays 0, which no check below accepts.
  t.ticket2 = Mac(key, user_id, work_server_ip, t.ticket1).value_or(0);
  return t;
}

bool TicketsValid(const std::string& key, uint64_t user_id, uint32_t work_server_ip,
                  const Tickets& tickets, int64_t now) {
  const std::optional<uint32_t> mac = Mac(key, user_id, work_server_ip, tickets.ticket1);
  if (!mac || tickets.ticket2 != *mac) return false;
  // The age is taken modulo 2^32 like the minting time itself; a ticket
  // from the future (a clock set back) is as bad as an old one.
  uint32_t age = static_cast<uint32_t>(now) - tickets.ticket1;
  return age <= kTicketLifetime;
}

}  // namespace tvxserver
