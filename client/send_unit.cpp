// Returning one finished result, and all of them: the work server first,
// the collection server from the second failed upload of a unit on, and the
// one-upload-at-a-time rule shared by the work cycle and the autosend thread.
#include <cstdio>

#include "client/core_runner.h"
#include "client/results.h"
#include "local/dates.h"
#include "local/log.h"
#include "net/result_upload.h"

ResultsState g_results;

void ResultsState::Reset() {
  sending = 0;
  first_pass = 1;
}

namespace {

// Holds the sending flag for the length of one SendUnit. Taking it is one
// atomic exchange, so two threads can never both believe they hold it.
class SendingClaim {
 public:
  SendingClaim() : held_(g_results.sending.exchange(1) == 0) {}
  ~SendingClaim() {
    if (held_) g_results.sending = 0;
  }
  SendingClaim(const SendingClaim&) = delete;
  SendingClaim& operator=(const SendingClaim&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

// The work cycle may have evicted the unit and begun a download into its
// slot while the upload ran; the outcome of the upload then belongs to a
// unit that is gone, and the new one must be left alone. Caller holds the
// queue lock.
bool StillDone(const SharedQueue* queue, uint32_t wu_index) { return queue->slots[wu_index].status == kSlotDone; }

// After the work server failed: counts the failure and, from the second one
// on, tries the collection server once. true when that one took the result.
bool AfterWorkServerFailure(SharedQueue* queue, uint32_t wu_index, const char* result_path) {
  QueueEntry* slot = &queue->slots[wu_index];
  bool has_collection_server = false;
  {
    QueueLock lock(queue);
    if (!StillDone(queue, wu_index)) return false;
    const v3Date done = DateOf(slot->finish_time);
    if (LogLevel(3)) {
      LogPrintf("- Error: Could not transmit unit %02d (completed %s %u) to work server.\n",
                static_cast<int>(wu_index), MonthName(done.month), done.day + 1);
    }
    slot->failed_uploads += 1;
    if (LogLevel(9)) LogPrintf("- %i failed uploads of this unit.\n", static_cast<int>(slot->failed_uploads));
    has_collection_server = slot->failed_uploads > 1 && slot->assignment.cs_ip != 0;
  }
  if (!has_collection_server) {
    if (LogLevel(3)) LogPrintf("  Keeping unit %.02d in queue.\n", static_cast<int>(wu_index));
    return false;
  }
  if (SendResultsToCollectionServer(slot, result_path, queue) == kResultRetryLater) {
    if (LogLevel(3)) {
      LogPrintf("  Could not transmit unit %.02d to Collection server; keeping in queue.\n",
                static_cast<int>(wu_index));
    }
    return false;
  }
  if (LogLevel(3)) LogPrintf("  Successfully sent unit %.02d to Collection server.\n", static_cast<int>(wu_index));
  return true;
}

}  // namespace

int SendUnit(SharedQueue* queue, uint32_t wu_index) {
  SendingClaim claim;
  if (!claim.held()) {
    if (LogLevel(9)) LogPrintf("- Already sending work\n");
    return -1;
  }
  if (wu_index >= kQueueSlots) {
    if (LogLevel(6)) LogPrintf("- Error: Bad queue index while trying to send finished unit\n");
    return -1;
  }
  {
    QueueLock lock(queue);
    if (queue->slots[wu_index].status != kSlotDone) {
      if (LogLevel(6)) LogPrintf("- Warning: Asked to send unfinished unit to server\n");
      return -1;
    }
  }

  char result_path[kV3PathMax];
  std::snprintf(result_path, sizeof result_path, "%swuresults_%02d.dat", kWorkDirectory,
                static_cast<int>(wu_index));
  // The conversation takes the queue lock itself for the slot's fields.
  const int rc = SendResultsToWorkServer(&queue->slots[wu_index], result_path, queue);
  bool delivered = false;
  if (rc == kResultAccepted) {
    delivered = true;
  } else if (rc == kResultFileUnusable) {
    if (LogLevel(3)) {
      LogPrintf("- Error: Could not read unit %02d file. Removing from queue.\n", static_cast<int>(wu_index));
    }
    QueueLock lock(queue);
    if (StillDone(queue, wu_index)) QueueClearSlot(queue, wu_index);
  } else if (rc == kResultRefusedForGood) {
    // The conversation has said why; the result can never be returned.
    QueueLock lock(queue);
    if (StillDone(queue, wu_index)) QueueClearSlot(queue, wu_index);
  } else {
    delivered = AfterWorkServerFailure(queue, wu_index, result_path);
  }

  {
    QueueLock lock(queue);
    if (!delivered) {
      QueueSave(queue);
      return -1;
    }
    if (StillDone(queue, wu_index)) queue->slots[wu_index].status = kSlotEmpty;
    QueueSave(queue);
  }
  v3FileDelete(result_path);
  return 0;
}

int SendAllUnits(SharedQueue* queue) {
  if (LogLevel(6)) LogPrintf("Trying to send all finished work units\n");
  uint32_t delivered = 0;
  uint32_t failed = 0;
  for (uint32_t i = 0; i < kQueueSlots; ++i) {
    bool done = false;
    {
      QueueLock lock(queue);
      done = queue->slots[i].status == kSlotDone;
    }
    if (!done) continue;
    if (SendUnit(queue, i) == 0) {
      ++delivered;
    } else {
      ++failed;
    }
  }
  if (delivered + failed == 0) {
    if (LogLevel(6)) LogPrintf("+ No unsent completed units remaining.\n");
  } else if (LogLevel(6)) {
    LogPrintf("+ Sent %u of %u completed units to the server\n", delivered, delivered + failed);
  }
  return failed != 0 ? -1 : 0;
}
