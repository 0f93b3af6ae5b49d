// Claims on workunits during work requests (see workunit_claims.h).
#include "server/workunit_claims.h"

namespace tvxserver {

uint64_t WorkunitClaims::BeginSearch() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Searches and releases draw from the same counter under the mutex, so no two share a number and
  // comparing them tells which came first.
  const uint64_t ticket = ++clock_;
  searching_.insert(ticket);
  return ticket;
}

uint64_t WorkunitClaims::Claim(uint64_t ticket, const std::vector<uint64_t>& found) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto mine = searching_.find(ticket);
  if (mine != searching_.end()) searching_.erase(mine);
  uint64_t chosen = 0;
  for (uint64_t id : found) {
    if (claimed_.count(id) != 0) continue;
    const auto let_go = released_at_.find(id);
    // With ticket 5, a release at 6 rules the workunit out, while a search with ticket 7 may claim
    // it.
    if (let_go != released_at_.end() && let_go->second > ticket) continue;
    claimed_.insert(id);
    chosen = id;
    break;
  }
  // This search's ticket is already gone, so releases kept only for it can be dropped now.
  Forget();
  return chosen;
}

void WorkunitClaims::Release(uint64_t workunit) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (claimed_.erase(workunit) == 0) return;
  // With no search under way, no ticket is older than this release, so there is nothing to
  // remember.
  if (searching_.empty()) return;
  const uint64_t at = ++clock_;
  released_.emplace_back(at, workunit);
  released_at_[workunit] = at;
  Forget();
}

size_t WorkunitClaims::Held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return claimed_.size();
}

void WorkunitClaims::Forget() {
  // A release matters only to searches that began before it.
  const uint64_t oldest = searching_.empty() ? clock_ + 1 : *searching_.begin();
  // Releases are appended in clock order, so the front is the oldest and the loop can stop at the
  // first one still needed.
  while (!released_.empty() &&
         (released_.front().first < oldest || released_.size() > kMostRemembered)) {
    const auto [at, id] = released_.front();
    released_.pop_front();
    const auto latest = released_at_.find(id);
    // A workunit released at 5 and again at 9 has two queue entries but one map entry, 9; dropping
    // the first must leave that in place.
    if (latest != released_at_.end() && latest->second == at) released_at_.erase(latest);
  }
}

}  // namespace tvxserver
