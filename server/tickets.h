// The two tickets of an assignment reply. The assignment server mints them
// for one user and one work server; the work server takes a work request
// only with tickets that check. ticket1 is the minting time, ticket2 a
// keyed hash of (user, work server, ticket1), so the work server needs no
// memory of what was minted and tickets survive a restart.
#ifndef TVX_SERVER_TICKETS_H
#define TVX_SERVER_TICKETS_H

#include <cstdint>
#include <string>

namespace tvxserver {

struct Tickets {
  uint32_t ticket1 = 0;
  uint32_t ticket2 = 0;
};

// How long a ticket stays good: a client asks the work server right after
// the assignment, so an hour is generous.
constexpr int64_t kTicketLifetime = 3600;

Tickets MintTickets(const std::string& key, uint64_t user_id, uint32_t work_server_ip,
                    int64_t now);

bool TicketsValid(const std::string& key, uint64_t user_id, uint32_t work_server_ip,
                  const Tickets& tickets, int64_t now);

}  // namespace tvxserver

#endif  // TVX_SERVER_TICKETS_H
