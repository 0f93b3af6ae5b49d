// Per-address rate limits: a token bucket for each peer address, for the
// request kinds whose floods cost the server most (user IDs, which grow the
// state for good, and work requests, which issue units). The table of
// buckets is bounded: when it is full, the address used least recently
// makes room, so a flood of addresses costs a fixed amount of memory. An
// evicted address starts again with a full bucket, which is what a new
// address gets anyway.
#ifndef TVX_SERVER_RATE_LIMIT_H
#define TVX_SERVER_RATE_LIMIT_H

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "server/metrics.h"

namespace tvxserver {

// How many addresses each limiter remembers.
constexpr size_t kRateTableSize = 65536;

class RateLimiter {
 public:
  // Refusals are counted in tvx_rate_limited_total{kind="<kind>"}.
  RateLimiter(Metrics& metrics, std::string_view kind, size_t table_size = kRateTableSize);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // True when a request from address (host order) at time now (seconds on
  // a steady clock) may go on: its bucket refills at per_minute tokens a
  // minute up to burst and each request takes one. A per_minute of 0 means
  // no limit.
  bool Allow(uint32_t address, double now, uint32_t per_minute, uint32_t burst);

  size_t addresses() const;

 private:
  struct Bucket {
    double tokens;
    double updated;
    std::list<uint32_t>::iterator age;  // its place in recent_
  };

  const size_t table_size_;
  Counter& refused_;
  mutable std::mutex mutex_;  // guards recent_ and buckets_; taken by the session threads
  std::list<uint32_t> recent_;  // addresses, most recently used first
  std::unordered_map<uint32_t, Bucket> buckets_;
};

}  // namespace tvxserver

#endif  // TVX_SERVER_RATE_LIMIT_H
