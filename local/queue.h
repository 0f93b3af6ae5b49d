// The work queue: ten slots of work units and a few running averages, one
// fixed-size record that is kept in memory while the client runs and written
// whole to queue.dat (an image in the machine's byte order) whenever it
// changes. It lives below the server conversations because they fill slots
// and update the averages.
//
// Locking: the work cycle, the autosend thread and the core monitor share
// the one in-memory queue, a SharedQueue: the record and the mutex that
// guards it. Every operation here works on the record it is given and
// expects the caller to hold that queue's mutex when the queue is shared
// (take it with QueueLock); it is held for one operation or a short
// sequence of them and never across a server conversation, a sleep or a
// core run.
#ifndef TVX_LOCAL_QUEUE_H
#define TVX_LOCAL_QUEUE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "lib/v3.h"
#include "wire/work_assignment.h"

// Slot states. ACTIVE is held in memory only: every save writes it as READY.
enum : uint32_t {
  kSlotEmpty = 0,
  kSlotReady = 1,
  kSlotDone = 2,
  kSlotActive = 3,
  kSlotFetching = 4,
};

constexpr uint32_t kQueueVersion = 501;
constexpr uint32_t kQueueSlots = 10;

// A slot keeps the work server's assignment as the decoded record
// (wire/work_assignment.h): its words in host order at the packet's own
// offsets, its type word replaced by kStoredAssignment.
struct QueueEntry {
  uint32_t status;
  uint32_t reserved;
  v3Time download_time;
  v3Time finish_time;
  uint32_t has_deadline;
  uint32_t completed_ok;
  char core_url[127];
  uint8_t core_url_flags;
  WorkAssignment assignment;
  v3Time deadline;
  uint32_t packet_limit;
  uint32_t failed_uploads;
};
static_assert(sizeof(QueueEntry) == 712);
static_assert(offsetof(QueueEntry, status) == 0);
static_assert(offsetof(QueueEntry, reserved) == 4);
static_assert(offsetof(QueueEntry, download_time) == 8);
static_assert(offsetof(QueueEntry, finish_time) == 24);
static_assert(offsetof(QueueEntry, has_deadline) == 40);
static_assert(offsetof(QueueEntry, completed_ok) == 44);
static_assert(offsetof(QueueEntry, core_url) == 48);
static_assert(offsetof(QueueEntry, core_url_flags) == 175);
static_assert(offsetof(QueueEntry, assignment) == 176);
static_assert(sizeof(QueueEntry::assignment) == 512);
static_assert(offsetof(QueueEntry, deadline) == 688);
static_assert(offsetof(QueueEntry, packet_limit) == 704);
static_assert(offsetof(QueueEntry, failed_uploads) == 708);

struct WorkQueue {
  uint32_t version;
  uint32_t current_index;
  QueueEntry slots[kQueueSlots];
  float perf_fraction;
  uint32_t perf_count;
  uint32_t download_rate;
  uint32_t download_samples;
  uint32_t upload_rate;
  uint32_t upload_samples;
  v3Time last_cs_upload;
};
static_assert(sizeof(WorkQueue) == 7168);
static_assert(offsetof(WorkQueue, version) == 0);
static_assert(offsetof(WorkQueue, current_index) == 4);
static_assert(offsetof(WorkQueue, slots) == 8);
static_assert(offsetof(WorkQueue, perf_fraction) == 7128);
static_assert(offsetof(WorkQueue, perf_count) == 7132);
static_assert(offsetof(WorkQueue, download_rate) == 7136);
static_assert(offsetof(WorkQueue, download_samples) == 7140);
static_assert(offsetof(WorkQueue, upload_rate) == 7144);
static_assert(offsetof(WorkQueue, upload_samples) == 7148);
static_assert(offsetof(WorkQueue, last_cs_upload) == 7152);
static_assert(sizeof(float) == 4);

// A queue that threads share: the record (what queue.dat holds) and the
// mutex that guards it and its saves. Routines that take the lock
// themselves take a SharedQueue and lock the one they were given.
struct SharedQueue : WorkQueue {
  mutable v3Mutex mutex;

  // Replaces the record; the mutex stays as it is.
  SharedQueue& operator=(const WorkQueue& record) {
    static_cast<WorkQueue&>(*this) = record;
    return *this;
  }
};
static_assert(std::is_trivially_copyable_v<WorkQueue>);

// Scoped hold of a shared queue's mutex: QueueLock lock(queue);
class QueueLock {
 public:
  explicit QueueLock(const SharedQueue* queue) : guard_(&queue->mutex) {}

 private:
  v3MutexGuard guard_;
};

// The one process-wide queue.
extern SharedQueue g_work_queue;

// Reads queue.dat (in the working directory) into *queue, converting older versions. false = no queue.
bool QueueLoad(WorkQueue* queue);
int QueueConvert(WorkQueue* queue);
// Writes the whole queue to queue.dat. A failed save is reported in the
// log and remembered in g_queue_unsaved until a later save succeeds.
int QueueSave(WorkQueue* queue);
// True while the last save of the queue failed (a full disk, say): new work
// fetched now could not be kept. Any thread reads it; QueueSave writes it.
extern std::atomic<bool> g_queue_unsaved;
int QueueFind(const WorkQueue* queue, uint32_t status, uint32_t* wu_index);
uint32_t QueueCount(const WorkQueue* queue, uint32_t status);
int QueueClearSlot(WorkQueue* queue, uint32_t wu_index);
int QueueOldest(const WorkQueue* queue, uint32_t* wu_index);
int QueuePrint(const WorkQueue* queue);
uint32_t CountResultsFor(uint32_t ip);

bool DeadlinePassed(v3Time deadline);
int64_t NowSeconds();
uint32_t SecondsSince(int64_t seconds);

#endif  // TVX_LOCAL_QUEUE_H
