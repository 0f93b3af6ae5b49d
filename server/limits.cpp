// Connection caps and the limits' bundle (see limits.h).
#include "server/limits.h"

#include <utility>

namespace tvxserver {
namespace {

// Counts open connections, in all and per address, and ties each count to a Slot that gives it
// back when destroyed. Admit tests the caps and raises both counts under one lock; Release lowers
// them under the same lock. A Slot holds a plain pointer to its ConnectionLimits, which must
// therefore outlive it. Limits adds the memory budget and rate limiters, and its memory refusals
// share this metric name under a reason of their own.
constexpr char kRefusedName[] = "tvx_connections_refused_total";
constexpr char kRefusedHelp[] = "Connections and requests refused for want of room, by reason.";

}  // namespace

ConnectionLimits::ConnectionLimits(Metrics& metrics)
    : open_gauge_(metrics.GaugeFor("tvx_connections_open", "Client connections open now.")),
      refused_global_(metrics.CounterFor(kRefusedName, kRefusedHelp, {{"reason", "global_cap"}})),
      refused_address_(metrics.CounterFor(kRefusedName, kRefusedHelp, {{"reason", "address_cap"}})) {}

ConnectionLimits::Verdict ConnectionLimits::Admit(uint32_t address, uint32_t global_cap,
                                                  uint32_t address_cap, Slot* slot) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The newcomer is not counted yet, hence >=: with a cap of 100, the 100th is admitted and the
    // 101st refused. A connection over both caps is counted once, as global_cap. Both refusals
    // return before any count changes, so nothing needs undoing.
    if (global_cap != 0 && open_ >= global_cap) {
      refused_global_.Add();
      return Verdict::kGlobalCap;
    }
    auto found = per_address_.find(address);
    const uint32_t from_address = found == per_address_.end() ? 0 : found->second;
    if (address_cap != 0 && from_address >= address_cap) {
      refused_address_.Add();
      return Verdict::kAddressCap;
    }
    if (found == per_address_.end()) {
      per_address_.emplace(address, 1);
    } else {
      ++found->second;
    }
    ++open_;
    // Set under the lock, so a slower thread cannot overwrite the gauge with an older count.
    open_gauge_.Set(open_);
  }
  // Outside the lock: a slot the caller still held releases through it.
  *slot = Slot(this, address);
  return Verdict::kAdmitted;
}

uint32_t ConnectionLimits::open() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

void ConnectionLimits::Release(uint32_t address) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = per_address_.find(address);
  // The entry goes with the address's last connection; otherwise the map would grow with every
  // address ever seen.
  if (found != per_address_.end() && --found->second == 0) per_address_.erase(found);
  --open_;
  open_gauge_.Set(open_);
}

ConnectionLimits::Slot::~Slot() {
  // A default or moved-from slot has no limits_ and releases nothing, so each admission is given
  // back once.
  if (limits_ != nullptr) limits_->Release(address_);
}

ConnectionLimits::Slot::Slot(Slot&& other) noexcept
    : limits_(std::exchange(other.limits_, nullptr)), address_(other.address_) {}

ConnectionLimits::Slot& ConnectionLimits::Slot::operator=(Slot&& other) noexcept {
  // Moving a slot onto itself would otherwise release its place here and again on destruction.
  if (this != &other) {
    if (limits_ != nullptr) limits_->Release(address_);
    limits_ = std::exchange(other.limits_, nullptr);
    address_ = other.address_;
  }
  return *this;
}

Limits::Limits(Metrics& metrics)
    : connections(metrics),
      memory(metrics),
      user_ids(metrics, "user_id"),
      work(metrics, "work"),
      refused_memory(metrics.CounterFor(kRefusedName, kRefusedHelp, {{"reason", "memory"}})),
      deadline_hits(metrics.CounterFor("tvx_connection_deadline_total",
                                       "Connections closed at their deadline before their reply was sent.")),
      body_too_large(metrics.CounterFor("tvx_body_too_large_total",
                                        "Requests refused with 413 because their body passes the limit.")) {}

bool Limits::AllowRequest(RequestKind kind, uint32_t address, double now, uint32_t user_id_rate,
                          uint32_t user_id_burst, uint32_t work_rate, uint32_t work_burst) {
  // User ID and work requests draw on separate limiters, so using up one allowance leaves the
  // other intact.
  switch (kind) {
    case RequestKind::kUserId:
      return user_ids.Allow(address, now, user_id_rate, user_id_burst);
    case RequestKind::kWork:
      return work.Allow(address, now, work_rate, work_burst);
    default:
      return true;
  }
}

}  // namespace tvxserver
