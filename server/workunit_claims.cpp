// Claims on workunits during work requests (see workunit_claims.h).
#include "server/workunit_claims.h"

#include <algorithm>

namespace tvxserver {

uint64_t WorkunitClaims::BeginSearch() {
  std::lock_guard<std::mutex> lock(mutex_);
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
    const bool let_go_since = std::any_of(released_.begin(), released_.end(), [&](const auto& r) {
      return r.second == id && r.first > ticket;
    });
    if (let_go_since) continue;
    claimed_.insert(id);
    chosen = id;
    break;
  }
  // A release matters only to searches that began before it.
  const uint64_t oldest = searching_.empty() ? clock_ + 1 : *searching_.begin();
  released_.erase(std::remove_if(released_.begin(), released_.end(),
                                 [oldest](const auto& r) { return r.first < oldest; }),
                  released_.end());
  return chosen;
}

void WorkunitClaims::Release(uint64_t workunit) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (claimed_.erase(workunit) == 0) return;
  if (!searching_.empty()) released_.emplace_back(++clock_, workunit);
}

size_t WorkunitClaims::Busy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return claimed_.size() + released_.size();
}

}  // namespace tvxserver
