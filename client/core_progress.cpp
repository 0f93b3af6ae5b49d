// The progress check the core monitor makes whenever the core reports
// progress: a unit whose deadline has passed is interrupted, otherwise the
// progress record is read and unitinfo.txt rewritten.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "client/core_runner.h"
#include "client/unit_info.h"
#include "client/unit_sweeps.h"
#include "local/log.h"
#include "local/queue.h"
#include "local/settings.h"

namespace {

// What the check needs of the current slot, copied under the queue mutex.
struct CurrentUnit {
  uint32_t index = 0;
  v3Time download_time{};
  v3Time deadline{};
  bool has_deadline = false;
  bool overdue = false;  // to be interrupted
};

bool ReadCurrentUnit(CurrentUnit* unit) {
  QueueLock lock(&g_work_queue);
  unit->index = g_work_queue.current_index;
  if (unit->index >= kQueueSlots) return false;
  const QueueEntry& slot = g_work_queue.slots[unit->index];
  if (slot.status != kSlotActive && slot.status != kSlotReady) return false;
  unit->download_time = slot.download_time;
  unit->deadline = slot.deadline;
  unit->has_deadline = slot.has_deadline != 0;
  // A slot that a save turned back into READY is left running until the
  // work cycle marks it ACTIVE again.
  unit->overdue = g_settings.honour_deadlines && g_runner.core_running.load() != 0 &&
                  slot.status == kSlotActive && unit->has_deadline && DeadlinePassed(slot.deadline);
  return true;
}

}  // namespace

int CheckProgress() {
  CurrentUnit unit;
  if (!ReadCurrentUnit(&unit)) return -1;

  if (unit.overdue) {
    ReportDeadlinePassed(unit.index, unit.deadline);
    if (LogLevel(3)) LogPrintf("Going to interrupt core and move on to next unit...\n");
    // Set before the signal: the client's own SIGTERM handling must know
    // that this stop is ours, and the work cycle reads it after the 102.
    g_runner.deadline_interrupt.store(1);
    (void)v3ProcessSignal(g_runner.core_pid.load(), SIGTERM);
    return -1;
  }

  char path[kV3PathMax];
  std::snprintf(path, sizeof path, "%swuinfo_%02u.dat", kWorkDirectory, unit.index);
  unsigned char record[kProgressRecordSize];
  uint64_t count = 0;
  if (ReadWholeFile(record, sizeof record, &count, path) != 0 || count < sizeof record) return -1;
  std::memcpy(g_runner.progress, record, sizeof record);
  WriteUnitInfo(g_runner.progress, unit.download_time, unit.has_deadline ? &unit.deadline : nullptr);
  return 0;
}
