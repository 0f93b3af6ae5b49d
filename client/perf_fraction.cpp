// The performance fraction: a running average, over the last few finished
// units, of how much of each unit's deadline was still left when it was
// finished.
#include "client/unit_sweeps.h"
#include "local/log.h"

namespace {

// The average weighs a new sample 1/(n+1); n stops growing here.
constexpr uint32_t kPerfCountMax = 4;

}  // namespace

void UpdatePerfFraction(WorkQueue* queue, uint32_t wu_index) {
  if (queue == nullptr || wu_index >= kQueueSlots) return;
  const QueueEntry& slot = queue->slots[wu_index];
  const int32_t deadline_seconds = slot.assignment.deadline_seconds;
  if (!slot.has_deadline || deadline_seconds <= 0) return;
  // In floating point: times read from queue.dat may be anything, and an
  // integer difference could overflow.
  const double taken =
      static_cast<double>(slot.finish_time.seconds) - static_cast<double>(slot.download_time.seconds);
  const float left = static_cast<float>(1.0 - taken / static_cast<double>(deadline_seconds));
  if (left < 0.0f || left > 1.0f) return;  // NaN cannot occur: the divisor is positive
  const uint32_t n = queue->perf_count;
  queue->perf_fraction = static_cast<float>((left + static_cast<double>(n) * queue->perf_fraction) /
                                            (static_cast<double>(n) + 1.0));
  if (n < kPerfCountMax) queue->perf_count = n + 1;
  if (LogLevel(6)) {
    LogPrintf("Unit %i finished with %.0f percent of time to deadline remaining.\n", static_cast<int>(wu_index),
              static_cast<double>(left) * 100.0);
  }
  if (LogLevel(4)) LogPrintf("Updated performance fraction: %f\n", static_cast<double>(queue->perf_fraction));
}
