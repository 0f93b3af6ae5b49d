// What keeps one client, or many, from taking the server's connections and
// memory: the connection caps checked when a connection is accepted (in all
// and per peer address), and the bundle of every limit the sessions consult
// (caps, memory budget, rate limits) with their counters. The values of the
// limits are in ServerConfig; these objects hold only the running counts.
#ifndef TVX_SERVER_LIMITS_H
#define TVX_SERVER_LIMITS_H

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "cores/md/unit_format.h"
#include "server/memory_budget.h"
#include "server/metrics.h"
#include "server/rate_limit.h"
#include "server/request_kind.h"
#include "wire/packets.h"

namespace tvxserver {

// The largest result the served core writes, of any version it may still
// be sent back in (a unit handed out before the current format finishes
// in the format it was made for).
constexpr uint64_t kLargestResult = std::max(tvxcore::kResultSizeV1, tvxcore::kResultSize);

// The largest request body a client sends: a result upload, the 512-byte
// header and the largest result. Assignment and work requests are shorter.
// The default body limit: a body past it is no request of a client of ours.
constexpr uint64_t kLargestRequestBody = kPacketHeaderSize + kLargestResult;
static_assert(kLargestRequestBody >= kAssignmentRequestSize && kLargestRequestBody >= kPacketHeaderSize);

// The slowest line we still serve, in bytes a second: a reply gets at least
// the time it takes at this rate, beyond the connection deadline if need be
// (a core bundle of a megabyte takes a quarter of an hour).
constexpr uint64_t kSlowestLineBytesPerSecond = 1024;

class ConnectionLimits {
 public:
  explicit ConnectionLimits(Metrics& metrics);
  ConnectionLimits(const ConnectionLimits&) = delete;
  ConnectionLimits& operator=(const ConnectionLimits&) = delete;

  // One admitted connection; destroying it (when the session ends) makes
  // room for the next.
  class Slot {
   public:
    Slot() = default;
    ~Slot();
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    bool admitted() const { return limits_ != nullptr; }

   private:
    friend class ConnectionLimits;
    Slot(ConnectionLimits* limits, uint32_t address) : limits_(limits), address_(address) {}
    ConnectionLimits* limits_ = nullptr;
    uint32_t address_ = 0;
  };

  enum class Verdict { kAdmitted, kGlobalCap, kAddressCap };

  // Admits a connection from address (host order) unless that would pass
  // global_cap connections in all or address_cap from this address (0: no
  // cap); a refusal is counted under its reason.
  Verdict Admit(uint32_t address, uint32_t global_cap, uint32_t address_cap, Slot* slot);

  uint32_t open() const;

 private:
  void Release(uint32_t address);

  Gauge& open_gauge_;
  Counter& refused_global_;
  Counter& refused_address_;
  mutable std::mutex mutex_;  // guards open_ and per_address_; accept handlers and session ends
  uint32_t open_ = 0;
  // Only addresses with open connections: at most one entry per connection.
  std::unordered_map<uint32_t, uint32_t> per_address_;
};

struct Limits {
  explicit Limits(Metrics& metrics);

  ConnectionLimits connections;
  MemoryBudget memory;
  RateLimiter user_ids;
  RateLimiter work;
  Counter& refused_memory;   // bodies refused because the budget had no room
  Counter& deadline_hits;    // connections cut at their deadline before the reply was out
  Counter& body_too_large;   // requests refused with 413 for their body's size

  // True when a request of this kind from address may go on under the
  // configured rate limits (kinds without a limit always may).
  bool AllowRequest(RequestKind kind, uint32_t address, double now, uint32_t user_id_rate,
                    uint32_t user_id_burst, uint32_t work_rate, uint32_t work_burst);
};

}  // namespace tvxserver

#endif  // TVX_SERVER_LIMITS_H
