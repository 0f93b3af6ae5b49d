// The accounting of a load run (see ledger_audit.h).
#include "ledger_audit.h"

#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

namespace tvxbench {
namespace {

// The text of one field of a unit object: a number, or a string's
// contents; empty when the object has no such field.
std::string Field(const std::string& object, const std::string& name) {
  // The quotes and the colon are part of the key, so "accepted" as the value of "state" never
  // matches, and neither does the longer name "accepted_via" when "accepted" is asked for. The
  // value must follow the colon with no space between.
  const std::string key = "\"" + name + "\":";
  const size_t at = object.find(key);
  if (at == std::string::npos) return "";
  size_t start = at + key.size();
  if (start < object.size() && object[start] == '"') {
    ++start;
    // Without a closing quote the count becomes huge and substr cuts it to the rest of the object.
    return object.substr(start, object.find('"', start) - start);
  }
  size_t end = start;
  while (end < object.size() && object[end] != ',' && object[end] != '}') ++end;
  return object.substr(start, end - start);
}

bool Number(const std::string& text, int base, uint64_t* value) {
  // strtoull would turn empty text into 0 and leave end at the terminator, so this check is what
  // makes a missing field fail instead of reading as zero.
  if (text.empty()) return false;
  char* end = nullptr;
  *value = std::strtoull(text.c_str(), &end, base);
  return *end == '\0';
}

std::string Hex(uint64_t v) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
  return text;
}

}  // namespace

bool ParseStoredUnits(const std::string& status, std::vector<StoredUnit>* units, std::string* error) {
  // The units are the last array of the listing, flat objects one after
  // the other.
  const size_t list = status.find("\"units\":[");
  if (list == std::string::npos) {
    *error = "no unit listing in /status: " + status.substr(0, 200);
    return false;
  }
  // An object ends at the first closing brace, which holds only while units nest no objects. An
  // empty listing gives no units and still succeeds; on a failure the units already read stay in
  // the vector.
  for (size_t at = status.find('{', list); at != std::string::npos; at = status.find('{', at + 1)) {
    const size_t end = status.find('}', at);
    if (end == std::string::npos) {
      *error = "unit listing cut short";
      return false;
    }
    const std::string object = status.substr(at, end - at + 1);
    StoredUnit u;
    uint64_t via = 0;
    const std::string state = Field(object, "state");
    // The ID is decimal, while user and digest are hexadecimal: "10" is 10 as an ID but 16 as a
    // user.
    if (!Number(Field(object, "id"), 10, &u.id) || !Number(Field(object, "user"), 16, &u.user) ||
        !Number(Field(object, "digest"), 16, &u.digest) || (state != "accepted" && state != "issued")) {
      *error = "unreadable unit in /status: " + object;
      return false;
    }
    u.accepted = state == "accepted";
    if (u.accepted && !Number(Field(object, "accepted_via"), 10, &via)) {
      *error = "accepted unit without its packet type: " + object;
      return false;
    }
    u.via = static_cast<uint32_t>(via);
    units->push_back(u);
  }
  return true;
}

// Works in three passes: index the stored units by digest, check each ledger entry against them,
// then go back over the stored units for what the ledger lacks. The maps keep pointers into both
// vectors, which must stay unchanged meanwhile.
Audit AuditRun(const std::vector<StoredUnit>& stored, const std::vector<LedgerEntry>& ledger,
               uint32_t dead_ws_ip) {
  Audit a;
  // At most this many faults are named one by one; the rest are counted.
  constexpr size_t kNamed = 20;
  uint64_t unnamed = 0;
  auto fault = [&](const std::string& text) {
    if (a.faults.size() < kNamed) {
      a.faults.push_back(text);
    } else {
      ++unnamed;
    }
  };

  std::unordered_map<uint64_t, const StoredUnit*> by_digest;
  std::unordered_set<uint64_t> ids;
  for (const StoredUnit& u : stored) {
    ++a.issued;
    if (u.accepted) {
      ++a.accepted;
      if (u.via == 600) ++a.accepted_via_collection;
    } else {
      ++a.outstanding;
    }
    if (!ids.insert(u.id).second) fault("unit " + std::to_string(u.id) + " stored twice");
    // emplace keeps the first unit of a repeated digest, so ledger entries are compared with that
    // one.
    if (!by_digest.emplace(u.digest, &u).second) {
      fault("digest " + Hex(u.digest) + " stored for two units (unit " + std::to_string(u.id) + ")");
    }
  }

  std::unordered_map<uint64_t, const LedgerEntry*> received;
  for (const LedgerEntry& e : ledger) {
    ++a.received;
    const std::string name = "unit " + Hex(e.digest);
    // A repeated entry is still checked below, but the last pass sees only the first one.
    if (!received.emplace(e.digest, &e).second) fault(name + " received twice by clients");
    const auto found = by_digest.find(e.digest);
    if (found == by_digest.end()) {
      fault(name + " received by a client but not stored");
      continue;
    }
    const StoredUnit& u = *found->second;
    if (u.user != e.user) fault(name + " received by user " + Hex(e.user) + " but stored for " + Hex(u.user));
    if (e.ack == 400) {
      ++a.acknowledged;
      if (e.acked_via == 600) ++a.acknowledged_via_collection;
      if (!u.accepted) {
        fault(name + ": result acknowledged with 400 but not accepted in the database");
      } else if (u.via != e.acked_via) {
        fault(name + ": acknowledged for a type-" + std::to_string(e.acked_via) + " upload, stored as " +
              std::to_string(u.via));
      }
    } else if (e.ack == 434) {
      // Already received: only after an upload whose acknowledgment was lost.
      if (!u.accepted || e.unanswered == 0) {
        fault(name + ": answered 434 without an earlier acceptance the client could have missed");
      }
    } else if (e.ack != 0) {
      fault(name + ": result refused with " + std::to_string(e.ack));
    }
    if (dead_ws_ip != 0 && e.ws_ip == dead_ws_ip && e.unanswered > 0 && e.ack == 400) {
      ++a.rerouted;
      if (e.acked_via == 600) ++a.rerouted_via_collection;
    }
  }
  // The second count rises only inside the branch of the first, so the subtraction cannot wrap.
  if (a.rerouted != a.rerouted_via_collection) {
    fault(std::to_string(a.rerouted - a.rerouted_via_collection) +
          " results of the killed work server acknowledged other than by the collection server");
  }

  for (const StoredUnit& u : stored) {
    const auto found = received.find(u.digest);
    const LedgerEntry* e = found == received.end() ? nullptr : found->second;
    const std::string name = "unit " + Hex(u.digest);
    // An outstanding unit whose entry has any other answer counts as neither held nor undelivered,
    // so balanced() also fails on the sums.
    if (!u.accepted) {
      if (e == nullptr) {
        ++a.never_delivered;
      } else if (e->ack == 0) {
        ++a.held;
      }  // a 400 or 434 on an outstanding unit is named above
      continue;
    }
    // The ledger pass has already compared the packet types of these.
    if (e != nullptr && e->ack == 400) continue;
    if (e == nullptr) {
      fault(name + ": accepted, but no client ever received it");
    } else if (e->ack == 434 || (e->ack == 0 && e->unanswered > 0)) {
      ++a.acknowledgment_lost;
    } else {
      fault(name + ": accepted without an upload its client could have missed the answer to");
    }
  }
  // Added directly, since the lambda would only count it once the list is full: 25 faults give 20
  // texts and "and 5 more".
  if (unnamed != 0) a.faults.push_back("and " + std::to_string(unnamed) + " more");
  return a;
}

}  // namespace tvxbench
