// The work cycle: the client's main loop, in its own thread. It carries out
// the one-shot modes (queue listing, deleting a unit, sending results) and
// otherwise works unit after unit for ever: choose a unit, make sure its
// core is there, run it, and react to its exit status.
#ifndef TVX_CLIENT_WORK_CYCLE_H
#define TVX_CLIENT_WORK_CYCLE_H

#include <cstdint>
#include <cstdio>

#include "client/client_state.h"
#include "local/queue.h"

// The cycle's own counters and flags, all 0 when the thread starts. Only
// the work-cycle thread touches them.
struct WorkCycleCounters {
  uint32_t slot = 0;       // the wu_index being worked on
  char suffix[3] = "00";   // the slot as two decimal digits, for the core
  uint32_t failure_score = 0;   // + 1 or + 3 per failed run; above 2 a core download
  uint32_t download_count = 0;  // core downloads since the last normal completion
  uint32_t error_count = 0;     // units deleted since the last finished unit
  bool delete_unit = false;     // delete the current unit at the end of this turn
  bool new_core = false;        // a core came because of failures; no deletion since

  void Reset() { *this = WorkCycleCounters{}; }
  // The suffix after the slot has changed.
  void UpdateSuffix() { std::snprintf(suffix, sizeof suffix, "%02u", slot % 100); }
};
extern WorkCycleCounters g_cycle;

// The pause between turns (except after a restart or a normal completion),
// and the day's sleep before the sixth and every later core download
// without a normal completion in between.
inline constexpr uint32_t kTurnPauseMs = 5000;
inline constexpr uint32_t kFailureSleepMs = 86400000;
inline constexpr uint32_t kBatchFirstPassWaitMs = 3000;
inline constexpr uint32_t kBatchFirstPassWaits = 10;
inline constexpr uint32_t kFailureScoreLimit = 2;    // a score above it downloads the core
inline constexpr uint32_t kDownloadsBeforeSleep = 5;
inline constexpr uint32_t kCoreDownloadAttempts = 21;
inline constexpr uint32_t kDeletionsBeforePurge = 10;
// The stack the autosend thread asks for.
inline constexpr uint64_t kAutosendStack = 4096;

enum class CycleStep {
  kGoOn,  // take the next turn
  kEnd,   // the thread ends (after Shutdown, or with the work queue full)
};

// Everything between the signal handler's installation and the first turn:
// the one-shot modes, the deadline sweep, the autosend thread, the batch
// waits and the choice of the first unit.
CycleStep WorkCycleStart(const ClientState* state, SharedQueue* queue, WorkCycleCounters* cycle);
// One turn of the loop.
CycleStep WorkCycleTurn(SharedQueue* queue, WorkCycleCounters* cycle);

// Thread body; the argument is the ClientState. Ends without ending the
// process only when the work queue is full and no work can be had.
void WorkCycle(void* client_state);

#endif  // TVX_CLIENT_WORK_CYCLE_H
