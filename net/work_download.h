// Fetching one work unit: an assignment from the assignment server, a work
// request to the assigned work server, and the work assignment with the
// unit's data that comes back in the same response.
#ifndef TVX_NET_WORK_DOWNLOAD_H
#define TVX_NET_WORK_DOWNLOAD_H

#include "local/queue.h"

// Fills the slot *entry of the shared queue and writes the unit's data to
// data_path. The conversation runs on local copies; the slot and the
// queue's download average are written under the queue's mutex, which the
// caller must not hold. Returns 0 when the unit was received and stored, -1
// on any conversation failure, otherwise the result of writing the data
// file (-1 cannot create, -2 write failed).
int GetWork(QueueEntry* entry, const char* data_path, SharedQueue* queue);

#endif  // TVX_NET_WORK_DOWNLOAD_H
