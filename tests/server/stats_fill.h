// Fills a store with accepted results the way the work server's accepts
// do, through the store's own batch commits (the same Commit, the same
// validation, the same aggregates), only without the protocol around it:
// for page tests and the page benchmark, which need thousands of results
// in seconds.
#ifndef TVX_TESTS_SERVER_STATS_FILL_H
#define TVX_TESTS_SERVER_STATS_FILL_H

#include <cstdint>
#include <string>
#include <vector>

#include "server/storage.h"

namespace tvxtest {

struct FilledUser {
  std::string name;
  uint32_t team = 0;
  uint32_t valid = 0;    // results that validate (each its own workunit, quorum 1)
  uint32_t invalid = 0;  // results outvoted by the referees' two that agree
  uint32_t pending = 0;  // results of workunits that wait for a second one
};

struct FillPlan {
  std::vector<FilledUser> users;
  // The two users whose agreeing results outvote each invalid one (the
  // results of one workunit come from different users): each invalid
  // result adds a valid one to each of them. Both are in `users`.
  size_t referee = 0;
  size_t second_referee = 1;
  uint32_t steps = 1000;
  uint32_t particles = 64;
  int64_t accepted_at = 1798761600;  // 2027-01-01 00:00:00 UTC
  size_t batch = 1000;  // changes per commit
};

// False with the reason in *error when a commit failed or a change was
// not applied.
bool FillStore(tvxserver::Storage& store, const FillPlan& plan, std::string* error);

}  // namespace tvxtest

#endif  // TVX_TESTS_SERVER_STATS_FILL_H
