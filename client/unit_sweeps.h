// Removing units from the work queue with the core's help, the sweeps that
// do so (broken slots at start-up, the whole queue, units past their
// deadline), and the performance fraction a finished unit updates.
#ifndef TVX_CLIENT_UNIT_SWEEPS_H
#define TVX_CLIENT_UNIT_SWEEPS_H

#include <cstdint>

#include "lib/v3.h"
#include "local/queue.h"

// Empties slot wu_index of queue; the unit's files are removed by a
// -cleanup run of its core. 0 when the core removed them, else -1. Call it
// without holding the queue's mutex: it takes the mutex for each queue
// access and runs the core without it.
int DeleteUnit(SharedQueue* queue, uint32_t wu_index);

// The sweeps walk the slots of queue in ascending order and delete with
// DeleteUnit. Like it, they take the queue's mutex themselves.
void QueueDropBroken(SharedQueue* queue);  // slots left FETCHING or in no known state
int QueuePurge(SharedQueue* queue);        // every slot; -1 when any deletion failed
void QueueExpire(SharedQueue* queue);      // DONE, then READY units past their deadline

// After a normal completion: folds the share of the deadline that was left
// into the queue's running average. The caller holds the queue's mutex and saves
// the queue afterwards.
void UpdatePerfFraction(WorkQueue* queue, uint32_t wu_index);

// "Unit %i's deadline (...) has passed." (level 3), for the sweep and for
// the progress check.
void ReportDeadlinePassed(uint32_t wu_index, v3Time deadline);

#endif  // TVX_CLIENT_UNIT_SWEEPS_H
