// The work queue record and queue.dat: loading (with the conversion of the
// three older layouts), crash-safe saving, and the small slot operations the
// rest of the client shares.
#include "local/queue.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "local/log.h"
#include "local/settings.h"

SharedQueue g_work_queue{};
std::atomic<bool> g_queue_unsaved{false};

namespace {

constexpr const char kQueueFile[] = "queue.dat";
// queue.dat is the volunteer's own record of work; nobody else needs it.
constexpr uint32_t kQueueFileBits = 0600;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File OpenForReading() { return File(std::fopen(kQueueFile, "rb")); }

// Reads up to size bytes; what a short file does not supply stays as it was
// (zero in every caller).
void ReadUpTo(std::FILE* f, void* into, size_t size) {
  if (size > 0) (void)std::fread(into, 1, size, f);
}

unsigned char* Bytes(WorkQueue* queue) { return reinterpret_cast<unsigned char*>(queue); }

// Older layouts of the file after its 8-byte header.
enum class OldLayout {
  kSlots700,  // 324..399: status, then slot bytes 8..703; perf pair
  kSlots704,  // below 324 and 400..499: slot bytes 0..703; perf pair; speeds
  kFull500,   // 500: the current layout, speeds kept in KiB per second
};

OldLayout LayoutOf(uint32_t version) {
  if (version == 500) return OldLayout::kFull500;
  if (version >= 324 && version <= 399) return OldLayout::kSlots700;
  return OldLayout::kSlots704;
}

constexpr size_t kOldSlotBytes = 704;  // slot bytes before packet_limit

void ReadOldSlots(std::FILE* f, WorkQueue* queue, OldLayout layout) {
  for (QueueEntry& slot : queue->slots) {
    unsigned char* bytes = reinterpret_cast<unsigned char*>(&slot);
    if (layout == OldLayout::kSlots700) {
      ReadUpTo(f, bytes, 4);                     // status
      ReadUpTo(f, bytes + 8, kOldSlotBytes - 8);  // the rest up to packet_limit
      slot.reserved = 0;
    } else {
      ReadUpTo(f, bytes, kOldSlotBytes);
    }
    slot.packet_limit = kPacketLimitSmall;
    slot.failed_uploads = 0;
  }
  ReadUpTo(f, &queue->perf_fraction, 4);
  ReadUpTo(f, &queue->perf_count, 4);
  if (layout == OldLayout::kSlots704) ReadUpTo(f, &queue->download_rate, 16);
}

}  // namespace

bool QueueLoad(WorkQueue* queue) {
  if (queue == nullptr) return false;
  File f = OpenForReading();
  if (!f) return false;
  std::memset(queue, 0, sizeof *queue);
  // A file too short to hold even the version word is no queue at all.
  if (std::fread(&queue->version, 1, sizeof queue->version, f.get()) != sizeof queue->version) return false;

  if (queue->version > 500) {
    ReadUpTo(f.get(), Bytes(queue) + sizeof queue->version, sizeof *queue - sizeof queue->version);
  } else {
    if (LogLevel(3)) LogPrintf("Old queue version detected... converting\n");
    f.reset();
    if (QueueConvert(queue) != 0) return false;
  }
  if (LogLevel(3)) LogPrintf("Loaded queue successfully.\n");
  return true;
}

int QueueConvert(WorkQueue* queue) {
  if (queue == nullptr) return -1;
  const uint32_t old_version = queue->version;
  std::memset(Bytes(queue) + sizeof queue->version, 0, sizeof *queue - sizeof queue->version);
  if (LogLevel(3)) LogPrintf("Queue v%.02f detected... converting\n", old_version / 100.0);

  File f = OpenForReading();
  if (!f) {
    if (LogLevel(3)) LogPrintf("Couldn't load old queue for conversion\n");
    return -1;
  }
  ReadUpTo(f.get(), queue, 8);
  queue->version = kQueueVersion;

  const OldLayout layout = LayoutOf(old_version);
  if (layout == OldLayout::kFull500) {
    ReadUpTo(f.get(), Bytes(queue) + 8, sizeof *queue - 8);
    queue->download_rate >>= 10;
    queue->upload_rate >>= 10;
  } else {
    ReadOldSlots(f.get(), queue, layout);
  }
  f.reset();
  return QueueSave(queue);
}

int QueueSave(WorkQueue* queue) {
  if (queue == nullptr) return -1;
  for (QueueEntry& slot : queue->slots) {
    if (slot.status == kSlotActive) slot.status = kSlotReady;
  }
  // A later version was loaded as this layout, so this layout's version is
  // what the file says from now on.
  queue->version = kQueueVersion;
  // Replaced whole through a temporary file, so a client stopped at any
  // moment leaves either the old queue or the new one.
  if (v3FileReplace(kQueueFile, queue, sizeof *queue, kQueueFileBits) == 0) {
    g_queue_unsaved = false;
    return 0;
  }
  // Said every time: a queue that cannot be kept loses whatever changed
  // since the last good save when the client stops.
  g_queue_unsaved = true;
  if (LogLevel(3)) LogPrintf("- Error: Could not save work queue to disk\n");
  return -1;
}

int QueueFind(const WorkQueue* queue, uint32_t status, uint32_t* wu_index) {
  if (queue == nullptr || wu_index == nullptr) return -1;
  const uint32_t start = *wu_index <= 8 ? *wu_index + 1 : 0;
  for (uint32_t step = 0; step < kQueueSlots; ++step) {
    const uint32_t i = (start + step) % kQueueSlots;
    if (queue->slots[i].status == status) {
      *wu_index = i;
      return 0;
    }
  }
  return -1;
}

uint32_t QueueCount(const WorkQueue* queue, uint32_t status) {
  if (queue == nullptr) return 0;
  uint32_t count = 0;
  for (const QueueEntry& slot : queue->slots) count += slot.status == status ? 1 : 0;
  return count;
}

int QueueClearSlot(WorkQueue* queue, uint32_t wu_index) {
  if (queue == nullptr || wu_index >= kQueueSlots) return -1;
  queue->slots[wu_index].status = kSlotEmpty;
  queue->slots[wu_index].failed_uploads = 0;
  return QueueSave(queue);
}

int QueueOldest(const WorkQueue* queue, uint32_t* wu_index) {
  if (queue == nullptr || wu_index == nullptr) return -1;
  v3Time now{};
  v3TimeNow(&now);
  v3S128 best = v3TimeToS128(now);
  bool found = false;
  uint32_t oldest = 0;
  for (uint32_t i = 0; i < kQueueSlots; ++i) {
    const QueueEntry& slot = queue->slots[i];
    if (slot.status == kSlotEmpty) continue;
    const v3S128 t = v3TimeToS128(slot.download_time);
    if (v3S128Lt(t, best)) {
      best = t;
      oldest = i;
      found = true;
    }
  }
  if (!found) return -1;
  *wu_index = oldest;
  return 0;
}

uint32_t CountResultsFor(uint32_t ip) {
  auto copy = std::make_unique<WorkQueue>();
  if (!QueueLoad(copy.get())) return 0;
  uint32_t count = 0;
  for (const QueueEntry& slot : copy->slots) {
    if (slot.status == kSlotDone && slot.assignment.ws_ip == ip) ++count;
  }
  return count;
}

bool DeadlinePassed(v3Time deadline) {
  v3Time now{};
  v3TimeNow(&now);
  return v3S128Gt(v3TimeToS128(now), v3TimeToS128(deadline)) != 0;
}

int64_t NowSeconds() {
  v3Time now{};
  v3TimeNow(&now);
  return now.seconds;
}

uint32_t SecondsSince(int64_t seconds) {
  return static_cast<uint32_t>(static_cast<uint64_t>(NowSeconds()) - static_cast<uint64_t>(seconds));
}
