// The accounting of a load run: what the database holds (as a server's
// admin /status lists it) held against the simulated clients' own ledger
// of every unit they received and every acknowledgment they got. Each
// side is counted on its own; every way in which they disagree is named.
//
// What must hold, with the one allowance a killed process makes: a server
// killed between committing an acceptance and writing its acknowledgment
// leaves a result accepted that its client never saw acknowledged (the
// client later hears 434 "already received", or still holds it).
//  - no unit is stored twice (its ID or its digest), and no two ledger
//    entries name one unit;
//  - every unit a client received is stored, issued to that client;
//  - every result a client saw acknowledged (400) is stored as accepted,
//    by way of the very packet type the acknowledgment answered;
//  - every stored acceptance has its 400 in the ledger, or is one of the
//    allowed cases above;
//  - issued = accepted + outstanding, where the outstanding units are the
//    ones clients still hold and the ones whose reply never reached a
//    client.
#ifndef TVX_BENCH_LEDGER_AUDIT_H
#define TVX_BENCH_LEDGER_AUDIT_H

#include <cstdint>
#include <string>
#include <vector>

#include "protocol_load.h"

namespace tvxbench {

struct StoredUnit {
  uint64_t id = 0;
  uint64_t user = 0;
  uint64_t digest = 0;
  bool accepted = false;
  uint32_t via = 0;  // packet type of the accepted upload
};

// The units of a /status text; false (and why) when it is no listing.
bool ParseStoredUnits(const std::string& status, std::vector<StoredUnit>* units, std::string* error);

struct Audit {
  // From the database.
  uint64_t issued = 0;
  uint64_t accepted = 0;
  uint64_t accepted_via_collection = 0;  // by way of a type-600 upload
  uint64_t outstanding = 0;
  // From the ledger.
  uint64_t received = 0;      // units clients received
  uint64_t acknowledged = 0;  // results they saw answered 400
  uint64_t acknowledged_via_collection = 0;
  uint64_t held = 0;                 // received, stored as outstanding
  uint64_t never_delivered = 0;      // stored, outstanding, received by no client
  uint64_t acknowledgment_lost = 0;  // stored as accepted, no 400 in the ledger
  // Units of the killed work server whose upload found it gone and whose
  // result was then accepted, and of those how many by the collection server.
  uint64_t rerouted = 0;
  uint64_t rerouted_via_collection = 0;
  std::vector<std::string> faults;  // empty when everything balances

  bool balanced() const {
    return faults.empty() && issued == accepted + outstanding && outstanding == held + never_delivered;
  }
};

// dead_ws_ip: the work server killed during the run (host order), 0 none.
Audit AuditRun(const std::vector<StoredUnit>& stored, const std::vector<LedgerEntry>& ledger,
               uint32_t dead_ws_ip);

}  // namespace tvxbench

#endif  // TVX_BENCH_LEDGER_AUDIT_H
