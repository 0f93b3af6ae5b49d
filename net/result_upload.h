// Returning a finished unit's result to its work server (type 300) or to
// its collection server (type 600), and what the server's acknowledgment
// means for the unit.
#ifndef TVX_NET_RESULT_UPLOAD_H
#define TVX_NET_RESULT_UPLOAD_H

#include <cstdint>

#include "local/queue.h"

// Results of SendResults.
enum : int {
  kResultAccepted = 0,
  kResultRetryLater = -1,
  kResultFileUnusable = -2,
  kResultRefusedForGood = 22,
};

// The slot belongs to the shared queue: it is read, and the upload average
// written, under the queue's mutex, which the caller must not hold.
int SendResults(QueueEntry* entry, const char* result_path, SharedQueue* queue, uint32_t target_ip,
                uint32_t type);
int SendResultsToWorkServer(QueueEntry* entry, const char* result_path, SharedQueue* queue);
// On acceptance also records the time of this upload in the queue.
int SendResultsToCollectionServer(QueueEntry* entry, const char* result_path, SharedQueue* queue);

#endif  // TVX_NET_RESULT_UPLOAD_H
