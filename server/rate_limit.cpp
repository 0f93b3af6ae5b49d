// Per-address token buckets (see rate_limit.h).
#include "server/rate_limit.h"

#include <algorithm>
#include <string>

namespace tvxserver {

// Gives each address its own token bucket, for at most table_size_ addresses and at least one.
// Allow finds or makes the bucket, moves its address to the front of recent_, refills it for the
// time passed, then takes a token or counts a refusal. recent_ and buckets_ hold the same
// addresses and must change together under mutex_.
RateLimiter::RateLimiter(Metrics& metrics, std::string_view kind, size_t table_size)
    : table_size_(std::max<size_t>(table_size, 1)),
      refused_(metrics.CounterFor("tvx_rate_limited_total",
                                  "Requests refused because their address sent too many of their kind.",
                                  {{"kind", std::string(kind)}})) {}

bool RateLimiter::Allow(uint32_t address, double now, uint32_t per_minute, uint32_t burst) {
  if (per_minute == 0) return true;
  const double capacity = std::max<uint32_t>(burst, 1);
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = buckets_.find(address);
  if (found == buckets_.end()) {
    if (buckets_.size() >= table_size_) {
      // The map entry goes first: its key is read from the list node that pop_back destroys.
      buckets_.erase(recent_.back());
      recent_.pop_back();
    }
    recent_.push_front(address);
    found = buckets_.emplace(address, Bucket{capacity, now, recent_.begin()}).first;
  } else {
    recent_.splice(recent_.begin(), recent_, found->second.age);
  }
  Bucket& bucket = found->second;
  // A clock that went backwards (it cannot, but a caller may pass stale
  // times from several threads) refills nothing.
  const double elapsed = std::max(0.0, now - bucket.updated);
  // At 30 per minute, 4 seconds add 2 tokens; idle time saves up no more than capacity.
  bucket.tokens = std::min(capacity, bucket.tokens + elapsed * per_minute / 60.0);
  bucket.updated = std::max(bucket.updated, now);
  if (bucket.tokens < 1.0) {
    refused_.Add();
    return false;
  }
  bucket.tokens -= 1.0;
  return true;
}

size_t RateLimiter::addresses() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return buckets_.size();
}

}  // namespace tvxserver
