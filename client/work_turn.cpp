// One turn of the work cycle: mark the unit ACTIVE, run its core, react to
// the exit status, return a finished unit and take the next, download the
// core again when it keeps failing, and delete a unit that cannot be
// processed.
#include <cstring>

#include "client/core_runner.h"
#include "client/core_status.h"
#include "client/results.h"
#include "client/shutdown.h"
#include "client/unit_sweeps.h"
#include "client/work_cycle.h"
#include "deployment_values.h"
#include "local/log.h"
#include "local/server_text.h"
#include "local/settings.h"
#include "net/asknet.h"
#include "net/backoff.h"
#include "net/core_download.h"

namespace {

// What a turn needs of its unit, copied under the queue lock so that the
// core run and the core download work without it.
struct TurnUnit {
  uint32_t core_number = 0;
  char core_file[kCoreFileNameSize] = {};
  char core_url[sizeof QueueEntry::core_url + 1] = {};
  uint8_t core_url_flags = 0;
  char core_name[sizeof WorkAssignment::core_name + 1] = {};
};

TurnUnit MarkActive(SharedQueue* queue, uint32_t wu_index) {
  TurnUnit unit;
  QueueLock lock(queue);
  QueueEntry& slot = queue->slots[wu_index];
  slot.status = kSlotActive;
  unit.core_number = slot.assignment.core_number;
  std::memcpy(unit.core_url, slot.core_url, sizeof slot.core_url);
  unit.core_url_flags = slot.core_url_flags;
  // The name is the server's text: bounded by its field, NUL or not, and
  // only ever logged.
  ServerTextCopy(unit.core_name, slot.assignment.core_name);
  CoreFileName(unit.core_file, unit.core_number);
  return unit;
}

// Takes the next unit after the current one was dealt with; kEnd when the
// queue is full and no work can be had.
CycleStep TakeNextUnit(SharedQueue* queue, WorkCycleCounters* cycle) {
  if (NextUnit(queue, &cycle->slot) != 0) {
    if (LogLevel(3)) LogPrintf("Fatal: Work queue full\n");
    return CycleStep::kEnd;
  }
  ConnectionsClosed();
  cycle->UpdateSuffix();
  return CycleStep::kGoOn;
}

void WaitForEnter() {
  char line[1];
  v3LineRead(line, sizeof line, kV3EchoOn);
}

// Codes 100 and 114: the unit is DONE and its result goes back, at once or
// (in batch mode) with the others; then the next unit.
CycleStep FinishUnit(SharedQueue* queue, WorkCycleCounters* cycle, bool normal) {
  const bool batch = g_settings.batch_networking;
  {
    QueueLock lock(queue);
    QueueEntry& slot = queue->slots[cycle->slot];
    if (normal) slot.completed_ok = 1;
    slot.status = kSlotDone;
    v3TimeNow(&slot.finish_time);
    if (normal) UpdatePerfFraction(queue, cycle->slot);
    QueueSave(queue);
  }

  bool sent = false;
  if (!batch) {
    if (LogLevel(3)) LogPrintf("Sending work to server\n");
    // The cleanup run removes what the upload left of the unit's files.
    if (SendUnit(queue, cycle->slot) == 0) DeleteUnit(queue, cycle->slot);
    SendAllUnits(queue);
    sent = true;
  } else {
    uint32_t ready = 0;
    uint32_t done = 0;
    {
      QueueLock lock(queue);
      ready = QueueCount(queue, kSlotReady);
      done = QueueCount(queue, kSlotDone);
    }
    if (ready <= 1) {
      if (LogLevel(5)) LogPrintf("Less than 2 units left to work on. Will submit and get work.\n");
      SendAllUnits(queue);
      sent = true;
    } else if (done >= 6) {
      if (LogLevel(5)) LogPrintf("Six or more results to be sent. Will submit and get work.\n");
      SendAllUnits(queue);
      sent = true;
    }
  }
  cycle->failure_score = 0;
  cycle->error_count = 0;

  if (g_options.pause != 0) {
    ConnectionsClosed();
    if (LogLevel(3)) LogPrintf("+ Paused after finishing unit\n");
    if (g_options.pause != 0) {
      if (LogLevel(3)) LogPrintf("Press Enter to continue, Ctrl-C to exit...\n");
      WaitForEnter();
      g_options.pause = 0;
    }
  }
  if (g_options.one_unit != 0) {
    if (LogLevel(3)) LogPrintf("+ -oneunit flag given and have now finished a unit. Exiting.");
    Shutdown();
    return CycleStep::kEnd;
  }
  if (FillQueue(queue, &cycle->slot, batch && sent, false) != 0) {
    if (LogLevel(3)) LogPrintf("Fatal: Work queue full\n");
    return CycleStep::kEnd;
  }
  if (sent) {
    SendAllUnits(queue);
    ConnectionsClosed();
  }
  cycle->UpdateSuffix();
  return CycleStep::kGoOn;
}

// Code 102: the client itself stopped the core for the unit's deadline
// (delete it and go on), or the volunteer is stopping the client.
CycleStep AfterInterrupt(SharedQueue* queue, WorkCycleCounters* cycle, bool deadline_stop) {
  if (!deadline_stop) {
    if (LogLevel(3)) LogPrintf("+ Shutdown requested by user. Exiting.");
    Shutdown();
    return CycleStep::kEnd;
  }
  DeleteUnit(queue, cycle->slot);
  return TakeNextUnit(queue, cycle);
}

// Writes the row's messages and applies its score, its delete flag and its
// special reaction. deadline_stop: the client itself stopped this run's
// core because the unit's deadline had passed.
CycleStep React(uint32_t code, bool deadline_stop, const TurnUnit& unit, SharedQueue* queue,
                WorkCycleCounters* cycle) {
  const CoreStatusRow& row = CoreStatusFor(code);
  if (LogLevel(3)) {
    if (row.message != nullptr) LogPrintf("%s", row.message);
    if (row.second != nullptr) LogPrintf("%s", row.second);
  }
  cycle->failure_score += row.score;
  if (row.delete_unit) cycle->delete_unit = true;
  switch (row.reaction) {
    case CoreReaction::kNone:
      break;
    case CoreReaction::kRestart:
      g_runner.restart = 1;
      break;
    case CoreReaction::kStartFailed:
      if (LogLevel(3)) LogPrintf("+ Error starting %s core.\n", unit.core_name);
      break;
    case CoreReaction::kFinished:
      cycle->download_count = 0;
      return FinishUnit(queue, cycle, true);
    case CoreReaction::kEndedEarly:
      return FinishUnit(queue, cycle, false);
    case CoreReaction::kInterrupted:
      return AfterInterrupt(queue, cycle, deadline_stop);
    case CoreReaction::kOutOfDate:
      if (cycle->new_core) {
        if (LogLevel(3)) LogPrintf("New core downloaded for this work unit, but still out of date.\n");
        cycle->delete_unit = true;
      }
      break;
    case CoreReaction::kCommunicationError:
      if (LogLevel(3)) LogPrintf("Client-core communications error: ERROR 0x%x\n", code);
      break;
  }
  return CycleStep::kGoOn;
}

// A core that keeps failing is fetched again; after five such downloads
// without a normal completion the client first sleeps a day, every time.
void DownloadCoreAgain(const TurnUnit& unit, WorkCycleCounters* cycle) {
  cycle->download_count += 1;
  if (cycle->download_count > kDownloadsBeforeSleep) {
    if (LogLevel(3)) {
      LogPrintf("\nTarvex will go to sleep for 1 day as there have been %i consecutive Cores executed which "
                "failed to complete a work unit.\n",
                static_cast<int>(kDownloadsBeforeSleep));
      LogPrintf("(To wake it up early, quit the application and restart it.)\n");
      LogPrintf("If problems persist, please visit our website at %s for help.\n", TVX_BUILT_IN_HOME_PAGE);
      LogPrintf("+ Sleeping...\n\n");
    }
    v3Sleep(kFailureSleepMs);
    if (LogLevel(3)) LogPrintf("Waking.\n");
  }
  if (LogLevel(3)) LogPrintf("- Attempting to download new core...\n");
  BackoffWait(kBackoffFirstMs, kBackoffMaximumMs, kBackoffJitterMs);
  for (uint32_t attempt = 1;; ++attempt) {
    if (DownloadCore(unit.core_number, unit.core_file, unit.core_url, unit.core_url_flags) == 0) break;
    if (attempt == kCoreDownloadAttempts) {
      cycle->delete_unit = true;
      if (LogLevel(3)) LogPrintf("- Giving up on downloading core, trying new work unit instead\n");
      break;
    }
    if (LogLevel(3)) {
      LogPrintf("+ Core download error (#%d), waiting before retry...\n\n", static_cast<int>(attempt + 1));
    }
    BackoffWait(0, 0, 0);
  }
  cycle->failure_score = 0;
  cycle->new_core = true;
}

}  // namespace

CycleStep WorkCycleTurn(SharedQueue* queue, WorkCycleCounters* cycle) {
  const TurnUnit unit = MarkActive(queue, cycle->slot);
  if (LogLevel(3)) {
    LogPrintf("\n");
    LogPrintf("+ Processing work unit\n");
    LogPrintf("Core required: %s\n", unit.core_file);
  }
  uint32_t code = kCoreMissing;
  bool deadline_stop = false;
  if (!CoreFilePresent(unit.core_file)) {
    if (LogLevel(3)) LogPrintf("Core not found.\n");
  } else {
    if (LogLevel(3)) LogPrintf("Core found.\n");
    code = RunCore(unit.core_file, kWorkDirectory, cycle->suffix, false);
    // The core is gone, and with it the reason to let a SIGTERM pass: the
    // flag goes down now, also when the stop reached a core that had ended
    // by itself, or the client could never be stopped again. Whether it was
    // set still decides what a 102 means.
    deadline_stop = g_runner.deadline_interrupt.exchange(0) != 0;
    if (LogLevel(3)) LogPrintf("CoreStatus = %X (%d)\n", code, static_cast<int>(code));
  }
  if (React(code, deadline_stop, unit, queue, cycle) == CycleStep::kEnd) return CycleStep::kEnd;

  if (cycle->failure_score > kFailureScoreLimit) DownloadCoreAgain(unit, cycle);

  if (cycle->delete_unit) {
    const uint32_t deleted_before = cycle->error_count;
    cycle->error_count += 1;
    if (deleted_before >= kDeletionsBeforePurge) {
      if (LogLevel(3)) LogPrintf("Too many errors during run. Purging queue.\n");
      QueuePurge(queue);
      cycle->error_count = 0;
      return CycleStep::kGoOn;  // the same slot again at once; the delete flag stays
    }
    LogPrintf("Deleting current work unit & continuing...\n");
    DeleteUnit(queue, cycle->slot);
    cycle->delete_unit = false;
    cycle->new_core = false;
    SendAllUnits(queue);
    if (NextUnit(queue, &cycle->slot) != 0) {
      ConnectionsClosed();
      if (LogLevel(3)) LogPrintf("Fatal: Work queue full\n");
      return CycleStep::kEnd;
    }
    ConnectionsClosed();
    cycle->UpdateSuffix();
  }

  if (code != kCoreRestart && code != kCoreFinished) v3Sleep(kTurnPauseMs);
  return CycleStep::kGoOn;
}
