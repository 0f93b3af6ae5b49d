// What the project's statistics pages show: per user name, per team and
// for the whole project. The figures are aggregates the store keeps up to
// date in the same transaction that validates results, so a page is a few
// indexed lookups, never a scan of every result.
#ifndef TVX_SERVER_PROJECT_STATS_H
#define TVX_SERVER_PROJECT_STATS_H

#include <cstdint>
#include <string>

namespace tvxserver {

// One user name's standing. Names are bytes as the result uploads carried
// them (at most 63), not necessarily text: escape them before showing.
struct UserStats {
  std::string name;
  uint32_t team = 0;        // the team of this user's last valid result
  uint64_t credit = 0;
  uint64_t valid = 0;
  uint64_t invalid = 0;
  uint64_t pending = 0;
  int64_t last_valid_at = 0;  // Unix seconds; 0 before the first valid result
  uint64_t rank = 0;          // 1 = most credit, ties broken by name
};

struct TeamStats {
  uint32_t team = 0;
  uint64_t credit = 0;
  uint64_t valid = 0;    // valid results of the team's members
  uint64_t members = 0;  // user names whose last valid result was for this team
  uint64_t rank = 0;     // 1 = most credit, ties broken by team number
};

struct ProjectTotals {
  uint64_t users = 0;  // user names with at least one accepted result
  uint64_t teams = 0;  // teams with at least one member
  uint64_t results_valid = 0;
  uint64_t results_invalid = 0;
  uint64_t results_pending = 0;
  uint64_t workunits_open = 0;
  uint64_t workunits_valid = 0;
  uint64_t workunits_inconclusive = 0;
  uint64_t credit = 0;
};

}  // namespace tvxserver

#endif  // TVX_SERVER_PROJECT_STATS_H
