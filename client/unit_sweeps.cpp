// Deleting a unit: its core removes the unit's files in a -cleanup run and
// the slot is emptied whatever the core says. The sweeps below use it to
// clear broken slots, the whole queue, or units past their deadline.
#include "client/unit_sweeps.h"

#include <cstdio>

#include "client/core_runner.h"
#include "local/dates.h"
#include "local/log.h"
#include "local/settings.h"

namespace {

// Takes the queue mutex in separate short scopes, since the cleanup run between them must not hold
// it. Returns 0 only when the core reported kCoreCleanedUp and QueueClearSlot then returned 0.
int DeleteUnitIn(SharedQueue* queue, uint32_t wu_index) {
  if (wu_index >= kQueueSlots) return -1;
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, "%02d", static_cast<int>(wu_index));
  char core_file[kCoreFileNameSize];
  {
    QueueLock lock(queue);
    CoreFileName(core_file, queue->slots[wu_index].assignment.core_number);
  }
  char log_path[kV3PathMax];
  // No separator is added, so kWorkDirectory must end in one; slot 7 gives logfile_07.txt in it.
  std::snprintf(log_path, sizeof log_path, "%slogfile_%02u.txt", kWorkDirectory, wu_index);

  const bool present = CoreFilePresent(core_file);
  // With the core file absent, RunCore is skipped. The log goes only after a successful cleanup
  // and otherwise stays on disk.
  if (present && RunCore(core_file, kWorkDirectory, suffix, true) == kCoreCleanedUp) {
    (void)v3FileDelete(log_path);
    QueueLock lock(queue);
    return QueueClearSlot(queue, wu_index);
  }
  if (LogLevel(6)) {
    LogPrintf("- Warning: Could not delete all work unit files (%u): %s\n", wu_index,
              present ? "Core returned invalid code" : "Core file absent");
  }
  QueueLock lock(queue);
  (void)QueueClearSlot(queue, wu_index);
  return -1;
}

// Returns a copy, so the caller can log and delete without holding the mutex DeleteUnitIn takes
// itself.
uint32_t SlotStatus(const SharedQueue* queue, uint32_t wu_index) {
  QueueLock lock(queue);
  return queue->slots[wu_index].status;
}

// Expires the slots in the given state whose deadline has passed.
void ExpireSlotsIn(SharedQueue* queue, uint32_t status) {
  for (uint32_t i = 0; i < kQueueSlots; ++i) {
    v3Time deadline{};
    {
      // The deadline is copied out because the lock must be released before DeleteUnitIn below.
      QueueLock lock(queue);
      const QueueEntry& slot = queue->slots[i];
      if (slot.status != status || !slot.has_deadline || !DeadlinePassed(slot.deadline)) continue;
      deadline = slot.deadline;
    }
    ReportDeadlinePassed(i, deadline);
    // With honour_deadlines off, the unit is only reported and stays queued, so a later sweep
    // reports it again.
    if (g_settings.honour_deadlines) (void)DeleteUnitIn(queue, i);
  }
}

}  // namespace

void ReportDeadlinePassed(uint32_t wu_index, v3Time deadline) {
  if (!LogLevel(3)) return;
  const v3Date date = DateOf(deadline);
  LogPrintf("Unit %i's deadline (%s %u %02u:%02u) has passed.\n", static_cast<int>(wu_index),
            MonthName(date.month), date.day + 1, date.hour, date.minute);
}

int DeleteUnit(SharedQueue* queue, uint32_t wu_index) {
  return queue == nullptr ? -1 : DeleteUnitIn(queue, wu_index);
}

void QueueDropBroken(SharedQueue* queue) {
  for (uint32_t i = 0; i < kQueueSlots; ++i) {
    const uint32_t status = SlotStatus(queue, i);
    // Relies on the order of the status values: everything up to kSlotActive is kept, so a unit
    // left ACTIVE survives.
    if (status <= kSlotActive) continue;
    if (LogLevel(3)) {
      if (status == kSlotFetching) {
        LogPrintf("Deleting incompletely fetched item (%u) from queue position #%u\n", status, i);
      } else {
        LogPrintf("Deleting unknown item (%u) from queue position #%u\n", status, i);
      }
    }
    (void)DeleteUnitIn(queue, i);
  }
}

int QueuePurge(SharedQueue* queue) {
  int result = 0;
  for (uint32_t i = 0; i < kQueueSlots; ++i) {
    // One failure doesn't stop the sweep. Status isn't checked, so empty slots take this path too
    // and can turn the result to -1.
    if (DeleteUnitIn(queue, i) != 0) result = -1;
  }
  return result;
}

void QueueExpire(SharedQueue* queue) {
  // ACTIVE units are in neither pass, so they are kept even when overdue.
  ExpireSlotsIn(queue, kSlotDone);
  ExpireSlotsIn(queue, kSlotReady);
}
