// Returning finished results and filling the work queue: which slot is sent
// or filled, how often an attempt is repeated, when a result goes to the
// collection server, when the oldest unit makes room, and the background
// thread that returns results every six hours.
//
// None of these routines may be called with the queue's mutex held: they take it
// for each queue change and save, and release it around every server
// conversation and sleep.
#ifndef TVX_CLIENT_RESULTS_H
#define TVX_CLIENT_RESULTS_H

#include <atomic>
#include <cstdint>

#include "local/queue.h"

// Process-wide values of the result and fill policies. Threads: the work
// cycle and the autosend thread both send results; the sending flag lets
// only one upload run at a time. The first-pass flag is cleared once by the
// autosend thread (or by the work cycle when that thread could not start)
// and waited on by the work cycle in batch mode.
struct ResultsState {
  std::atomic<uint32_t> sending{0};
  std::atomic<uint16_t> first_pass{1};

  // Back to the state the program starts with (for tests).
  void Reset();
};
extern ResultsState g_results;

// The autosend thread's pause between passes: six hours.
inline constexpr uint32_t kAutosendIntervalMs = 21600000;
// Batch mode fetches at most this many units in one go.
inline constexpr uint32_t kBatchFetchMax = 10;

// 0 when the result of slot wu_index was delivered (to the work server or
// the collection server); -1 otherwise, also when the unit was dropped.
int SendUnit(SharedQueue* queue, uint32_t wu_index);
// Tries every DONE slot once, in slot order; -1 when any was not delivered.
int SendAllUnits(SharedQueue* queue);

// One pass of the autosend thread: the deadline sweep, then the results
// when network use is allowed; clears the first-pass flag.
void AutosendPass(SharedQueue* queue);
// Thread body (the argument is the queue): a pass every six hours, for ever.
void AutosendThread(void* queue);

// Fills an EMPTY slot after *wu_index (evicting the oldest unit when none
// is EMPTY and must is set) and stores it in *wu_index. With must set it
// retries for as long as it takes. 0 with the slot READY, or -1. The caller
// saves the queue.
int FetchUnit(SharedQueue* queue, bool must, uint32_t* wu_index);
// Moves *wu_index to the next READY unit, fetching when there is none (or
// always, with force_fetch); in batch mode fetches up to ten units. Unless
// keep_index is set the slot becomes the queue's current_index. 0, or -1
// when no work could be had and there is nothing to work on.
int FillQueue(SharedQueue* queue, uint32_t* wu_index, bool force_fetch, bool keep_index);
inline int NextUnit(SharedQueue* queue, uint32_t* wu_index) {
  return FillQueue(queue, wu_index, false, false);
}

#endif  // TVX_CLIENT_RESULTS_H
