// The memory budget (see memory_budget.h).
#include "server/memory_budget.h"

#include <utility>

namespace tvxserver {

MemoryBudget::MemoryBudget(Metrics& metrics)
    : gauge_(metrics.GaugeFor("tvx_buffered_bytes",
                              "Bytes of request bodies and replies the sessions hold.")) {}

bool MemoryBudget::Take(uint64_t n, uint64_t limit) {
  uint64_t now = used_.load(std::memory_order_relaxed);
  do {
    if (n > limit || now > limit - n) return false;
  } while (!used_.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
  gauge_.Add(static_cast<int64_t>(n));
  return true;
}

void MemoryBudget::Give(uint64_t n) {
  used_.fetch_sub(n, std::memory_order_relaxed);
  gauge_.Add(-static_cast<int64_t>(n));
}

MemoryBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      limit_(other.limit_),
      bytes_(std::exchange(other.bytes_, 0)) {}

MemoryBudget::Reservation& MemoryBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    Release();
    budget_ = std::exchange(other.budget_, nullptr);
    limit_ = other.limit_;
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool MemoryBudget::Reservation::Resize(uint64_t total) {
  if (budget_ == nullptr) return total == 0;
  if (total > bytes_) {
    if (!budget_->Take(total - bytes_, limit_)) return false;
  } else if (total < bytes_) {
    budget_->Give(bytes_ - total);
  }
  bytes_ = total;
  return true;
}

}  // namespace tvxserver
