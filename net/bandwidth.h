// The running averages of download and upload speed kept in the queue's
// trailer and reported to the assignment server.
#ifndef TVX_NET_BANDWIDTH_H
#define TVX_NET_BANDWIDTH_H

#include <cstdint>

#include "lib/v3.h"
#include "local/queue.h"

enum : uint32_t {
  kBandwidthDownload = 0,
  kBandwidthUpload = 1,  // any non-zero direction
};

// Folds one conversation of `bytes` that began at `start` into the average
// of its direction. The queue's averages are shared: the caller holds
// the queue's mutex when the queue is the shared one.
void UpdateBandwidth(v3Time start, uint64_t bytes, uint32_t direction, WorkQueue* queue);

// The same with the end of the conversation given (UpdateBandwidth passes
// the current time).
void UpdateBandwidthAt(v3Time start, v3Time end, uint64_t bytes, uint32_t direction,
                       WorkQueue* queue);

#endif  // TVX_NET_BANDWIDTH_H
