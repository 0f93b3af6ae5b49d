// Transfer speed averages: a plain mean over the first four conversations,
// afterwards the history weighs four times as much as the newest one.
#include "net/bandwidth.h"

#include <cstdint>

#include "local/log.h"

namespace {

constexpr uint32_t kSampleCap = 4;

// A double known to be non-negative, truncated into 32 bits; values beyond
// the range (a huge transfer in half a second) stick at the top instead of
// being converted out of range.
uint32_t TruncateToU32(double value) {
  if (!(value >= 0)) return 0;
  if (value >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(value);
}

}  // namespace

void UpdateBandwidthAt(v3Time start, v3Time end, uint64_t bytes, uint32_t direction,
                       WorkQueue* queue) {
  if (queue == nullptr) return;
  if (bytes == 0) {
    if (LogLevel(6)) LogPrintf("Cannot update bandwidth measure based on a 0 bytes conversation.\n");
    return;
  }
  double elapsed = static_cast<double>(end.seconds - start.seconds);
  double weight = 1;
  // A clock set back during the conversation gives no usable duration
  // either; it is treated like a conversation within one second rather than
  // producing a negative speed.
  if (end.seconds <= start.seconds) {
    if (LogLevel(6)) {
      LogPrintf("Conversation time very short, giving reduced weight in bandwidth avg\n");
    }
    elapsed = 0.5;
    weight = 0.5;
  }
  const uint32_t rate = TruncateToU32(static_cast<double>(bytes) / elapsed);

  uint32_t* average = nullptr;
  uint32_t* samples = nullptr;
  if (direction != kBandwidthDownload) {
    if (LogLevel(6)) LogPrintf("- Uploaded at ~%u kB/s\n", rate >> 10);
    average = &queue->upload_rate;
    samples = &queue->upload_samples;
  } else {
    if (LogLevel(6)) LogPrintf("- Downloaded at ~%u kB/s\n", rate >> 10);
    average = &queue->download_rate;
    samples = &queue->download_samples;
  }

  // The count read from queue.dat is bounded before it weighs anything.
  const uint32_t n = *samples > kSampleCap ? kSampleCap : *samples;
  const uint32_t history = n * *average;  // a 32-bit product, as the averages always were
  *average = TruncateToU32((history + rate * weight) / (n + weight));
  if (n < kSampleCap) *samples = n + 1;
  if (LogLevel(6)) LogPrintf("- Averaged speed for that direction ~%u kB/s\n", *average >> 10);
}

void UpdateBandwidth(v3Time start, uint64_t bytes, uint32_t direction, WorkQueue* queue) {
  v3Time now{};
  (void)v3TimeNow(&now);
  UpdateBandwidthAt(start, now, bytes, direction, queue);
}
