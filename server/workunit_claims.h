// Which workunits this process's work requests are giving an instance of
// right now. Work requests arrive many at once; each looks for the
// workunit that has waited longest for an instance, and without this they
// would all find the same one: one would get it, and every other would
// find it full when its instance is recorded and start a new workunit
// instead, so that under load almost no workunit got its second instance.
// A request claims the first workunit of its search that no other request
// holds, and lets it go once its instance is recorded.
//
// A search reads the store as it was when the search began: a workunit
// let go after that may have been filled by the instance just recorded,
// which the search cannot see, so it is passed over too. That is only an
// economy (the transaction that records an instance asks again whether
// the workunit still wants one), so what is remembered of such releases
// is bounded: a search under way for long, while the store is slow, makes
// the oldest of them forgotten, not the memory grow.
#ifndef TVX_SERVER_WORKUNIT_CLAIMS_H
#define TVX_SERVER_WORKUNIT_CLAIMS_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tvxserver {

class WorkunitClaims {
 public:
  // Begins a search (before the store is read); the ticket goes to Claim.
  uint64_t BeginSearch();
  // Ends the search: of the workunits it found, in their order, claims and
  // returns the first that no request holds and none let go since the
  // search began; 0 when there is none (the request makes a new workunit).
  uint64_t Claim(uint64_t ticket, const std::vector<uint64_t>& found);
  // Lets a claimed workunit go, once the instance's commit returned.
  void Release(uint64_t workunit);
  // How many workunits requests hold now: a search asks the store for
  // more than this, to get past them.
  size_t Held() const;

  // Releases remembered for the searches under way, at most.
  static constexpr size_t kMostRemembered = 4096;

 private:
  // Forgets the releases no search under way began before, and the oldest
  // beyond kMostRemembered. Call with mutex_ held.
  void Forget();

  mutable std::mutex mutex_;  // guards everything below
  uint64_t clock_ = 0;        // orders searches and releases
  std::multiset<uint64_t> searching_;  // tickets of the searches under way
  std::unordered_set<uint64_t> claimed_;
  // Releases while a search was under way: (clock at release, workunit) in
  // that order, and each workunit's latest release.
  std::deque<std::pair<uint64_t, uint64_t>> released_;
  std::unordered_map<uint64_t, uint64_t> released_at_;
};

}  // namespace tvxserver

#endif  // TVX_SERVER_WORKUNIT_CLAIMS_H
