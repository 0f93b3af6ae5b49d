// The start of the work cycle thread: the signal handler first, then the
// one-shot modes, the deadline sweep, the autosend thread, the batch-mode
// wait for its first pass, and the choice of the first unit.
#include "client/work_cycle.h"

#include "client/results.h"
#include "client/shutdown.h"
#include "client/unit_sweeps.h"
#include "local/log.h"
#include "local/settings.h"
#include "net/asknet.h"

WorkCycleCounters g_cycle;

namespace {

void DeleteRequested(SharedQueue* queue, uint32_t wu_index) {
  if (LogLevel(3)) LogPrintf("Deleting work unit #%u from work queue...\n", wu_index);
  if (DeleteUnit(queue, wu_index) != 0 && LogLevel(3)) LogPrintf("- Failed to delete the requested work unit\n");
}

void SendRequested(const ClientState* state, SharedQueue* queue) {
  if (LogLevel(3)) LogPrintf("Attempting to return result(s) to server...\n");
  if (state->argument == kSendAll) {
    if (SendAllUnits(queue) != 0 && LogLevel(3)) LogPrintf("- Failed to send all units to server\n");
  } else if (SendUnit(queue, state->send_index) != 0 && LogLevel(3)) {
    LogPrintf("- Failed to send unit %02d to server\n", static_cast<int>(state->send_index));
  }
}

// The one-shot modes end the client once done; true when one was run.
bool RunOneShotMode(const ClientState* state, SharedQueue* queue) {
  switch (state->RunMode) {
    case ClientMode::kQueueInfo: {
      QueueLock lock(queue);
      QueuePrint(queue);
      break;
    }
    case ClientMode::kDelete:
      DeleteRequested(queue, state->argument);
      break;
    case ClientMode::kSend:
      SendRequested(state, queue);
      break;
    default:
      return false;
  }
  Shutdown();
  return true;
}

void StartAutosend(SharedQueue* queue) {
  v3Thread thread = 0;
  if (v3ThreadBegin(&thread, AutosendThread, queue, kAutosendStack) == 0) return;
  if (LogLevel(3)) LogPrintf("Warning: Could not start work queue send thread\n");
  SendAllUnits(queue);
  g_results.first_pass = 0;
}

bool SlotIs(SharedQueue* queue, uint32_t wu_index, uint32_t status) {
  QueueLock lock(queue);
  return queue->slots[wu_index].status == status;
}

}  // namespace

CycleStep WorkCycleStart(const ClientState* state, SharedQueue* queue, WorkCycleCounters* cycle) {
  {
    QueueLock lock(queue);
    cycle->slot = queue->current_index;
  }
  if (cycle->slot >= kQueueSlots) {
    if (LogLevel(6)) LogPrintf("- Bad Index stored in Work Queue. Has been reset to zero.\n");
    cycle->slot = 0;
  }
  if (RunOneShotMode(state, queue)) return CycleStep::kEnd;

  QueueExpire(queue);
  StartAutosend(queue);
  const bool batch = g_settings.batch_networking;
  // The first autosend pass gets up to half a minute to return the results
  // before work is fetched.
  for (uint32_t i = 0; batch && i < kBatchFirstPassWaits && g_results.first_pass != 0; ++i) {
    v3Sleep(kBatchFirstPassWaitMs);
  }

  if (!SlotIs(queue, cycle->slot, kSlotReady)) {
    if (NextUnit(queue, &cycle->slot) != 0) {
      if (LogLevel(3)) LogPrintf("Fatal: Work queue full\n");
      return CycleStep::kEnd;
    }
    ConnectionsClosed();
  } else if (batch) {
    uint32_t empty = 0;
    {
      QueueLock lock(queue);
      empty = QueueCount(queue, kSlotEmpty);
    }
    if (empty != 0) {
      // Top the queue up; the unit to work on stays the same.
      FillQueue(queue, &cycle->slot, true, true);
      ConnectionsClosed();
    } else if (LogLevel(5)) {
      LogPrintf("Queue is full.\n");
    }
  }
  cycle->UpdateSuffix();
  return CycleStep::kGoOn;
}

void WorkCycle(void* client_state) {
  if (InstallSignalHandling() != 0) {
    if (LogLevel(3)) LogPrintf("Signal registration failed\n");
    Shutdown();
    return;
  }
  const ClientState* state = static_cast<const ClientState*>(client_state);
  g_cycle.Reset();
  if (WorkCycleStart(state, &g_work_queue, &g_cycle) != CycleStep::kGoOn) return;
  while (WorkCycleTurn(&g_work_queue, &g_cycle) == CycleStep::kGoOn) {
  }
}
