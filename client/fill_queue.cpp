// Filling the work queue: the next READY unit after the current one, a
// download into an EMPTY slot when none is left (making room by evicting
// the earliest download when the queue is full), retried for as long as
// there is no other work, and batch fetches of up to ten units.
#include <cstdio>
#include <cstring>

#include "client/core_runner.h"
#include "client/results.h"
#include "local/log.h"
#include "local/settings.h"
#include "net/asknet.h"
#include "net/backoff.h"
#include "net/work_download.h"

int FetchUnit(SharedQueue* queue, bool must, uint32_t* wu_index) {
  uint32_t slot = *wu_index;
  {
    QueueLock lock(queue);
    if (QueueFind(queue, kSlotEmpty, &slot) != 0) {
      if (!must) return -1;
      if (LogLevel(3)) LogPrintf("- Work queue full. Deleting oldest item\n");
      // The evicted unit's files stay; the new unit's files replace them.
      if (QueueOldest(queue, &slot) != 0 || QueueClearSlot(queue, slot) != 0) {
        if (LogLevel(2)) LogPrintf("- Fatal Error: Queue full, but delete failed\n");
        return -1;
      }
    }
    std::memset(&queue->slots[slot], 0, sizeof(QueueEntry));
    queue->slots[slot].status = kSlotFetching;
  }

  char data_path[kV3PathMax];
  std::snprintf(data_path, sizeof data_path, "%swudata_%02d.dat", kWorkDirectory, static_cast<int>(slot));
  QueueEntry* entry = &queue->slots[slot];
  if (must) {
    BackoffWait(kBackoffFirstMs, kBackoffMaximumMs, kBackoffJitterMs);
    for (int attempt = 1; GetWork(entry, data_path, queue) != 0; ++attempt) {
      if (LogLevel(3)) {
        LogPrintf("- Error: Attempt #%d  to get work failed, and no other work to do.\n"
                  "             Waiting before retry.\n",
                  attempt);
      }
      BackoffWait(0, 0, 0);
    }
  } else if (GetWork(entry, data_path, queue) != 0) {
    return -1;  // the slot stays FETCHING; the next start-up removes it
  }

  QueueLock lock(queue);
  entry->status = kSlotReady;
  entry->failed_uploads = 0;
  *wu_index = slot;
  return 0;
}

namespace {

// True when the queue can be kept on disk: after a failed save it is saved
// again here to find out.
bool QueueKeepable(SharedQueue* queue) {
  QueueLock lock(queue);
  return !g_queue_unsaved || QueueSave(queue) == 0;
}

// Work fetched into a queue that cannot be saved is lost at the next stop,
// and the server has handed it out for nothing. With other work at hand the
// fetch is left out; with none, the client waits until the queue can be
// saved again. Results are still returned meanwhile.
bool MayFetch(SharedQueue* queue, bool ready) {
  if (QueueKeepable(queue)) return true;
  if (LogLevel(3)) LogPrintf("- Work queue cannot be saved: no new work is fetched until it can\n");
  if (ready) return false;
  BackoffWait(kBackoffFirstMs, kBackoffMaximumMs, kBackoffJitterMs);
  do {
    BackoffWait(0, 0, 0);
    (void)SendAllUnits(queue);
  } while (!QueueKeepable(queue));
  return true;
}

}  // namespace

int FillQueue(SharedQueue* queue, uint32_t* wu_index, bool force_fetch, bool keep_index) {
  uint32_t r = *wu_index;
  bool ready = false;
  {
    QueueLock lock(queue);
    ready = QueueFind(queue, kSlotReady, &r) == 0;
  }
  if ((force_fetch || !ready) && MayFetch(queue, ready)) {
    const bool batch = g_settings.batch_networking;
    if (LogLevel(3)) {
      if (batch) {
        LogPrintf("- Preparing to get new work units...\n");
      } else {
        LogPrintf("- Preparing to get new work unit...\n");
      }
    }
    AskBeforeConnect();
    uint32_t fetched = 0;
    if (FetchUnit(queue, !ready, &r) == 0) {
      fetched = 1;
    } else if (!ready) {
      return -1;
    }
    if (batch) {
      for (uint32_t more = 1; more < kBatchFetchMax; ++more) {
        if (g_queue_unsaved || FetchUnit(queue, false, &r) != 0) break;
        ++fetched;
      }
      if (LogLevel(5)) LogPrintf("Got %u more work units.\n", fetched);
    }
  }
  QueueLock lock(queue);
  if (!keep_index) {
    queue->current_index = r;
    *wu_index = r;
  }
  QueueSave(queue);
  return 0;
}
