// The memory budget of request bodies and replies: every session reserves
// what it is about to buffer before it buffers it, so the sum over all
// sessions stays under one configured limit however many clients announce
// large bodies at once. A reservation is an object; what it holds goes back
// to the budget when it is destroyed, on every path a session can end by.
#ifndef TVX_SERVER_MEMORY_BUDGET_H
#define TVX_SERVER_MEMORY_BUDGET_H

#include <atomic>
#include <cstdint>

#include "server/metrics.h"

namespace tvxserver {

class MemoryBudget {
 public:
  // Updates the tvx_buffered_bytes gauge of metrics as bytes are taken and
  // given back.
  explicit MemoryBudget(Metrics& metrics);
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  class Reservation {
   public:
    Reservation() = default;
    ~Reservation() { Release(); }
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;

    // Makes the reservation hold exactly total bytes. Shrinking always
    // succeeds; growing succeeds only while the budget's sum stays at or
    // under its limit, and otherwise leaves the reservation as it was.
    bool Resize(uint64_t total);
    void Release() { Resize(0); }
    uint64_t bytes() const { return bytes_; }

   private:
    friend class MemoryBudget;
    Reservation(MemoryBudget* budget, uint64_t limit) : budget_(budget), limit_(limit) {}
    MemoryBudget* budget_ = nullptr;
    uint64_t limit_ = 0;
    uint64_t bytes_ = 0;
  };

  // An empty reservation against a budget of limit bytes in all.
  Reservation Open(uint64_t limit) { return Reservation(this, limit); }

  uint64_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  bool Take(uint64_t n, uint64_t limit);
  void Give(uint64_t n);

  // Touched by every session on every I/O thread; a compare-and-swap loop
  // keeps the check and the addition one step.
  std::atomic<uint64_t> used_{0};
  Gauge& gauge_;
};

}  // namespace tvxserver

#endif  // TVX_SERVER_MEMORY_BUDGET_H
