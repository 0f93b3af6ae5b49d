// Reading one instance directory for tvx5-status. Every file is opened for
// reading only and without a lock, except client.cfg, which the
// configuration engine reads under a shared lock for the moment of the read
// (a client replacing it then refuses us rather than showing half a file).
// queue.dat is read as bytes and decoded through the queue's own record:
// the client's loader converts old versions by saving them, which a viewer
// must never do.
#include "status/instance.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "local/queue.h"
#include "wire/progress_record.h"

namespace {

constexpr const char kConfigFile[] = "client.cfg";
constexpr const char kQueueFileName[] = "queue.dat";
constexpr const char kUnitInfoFile[] = "unitinfo.txt";
constexpr const char kLogFile[] = "TVXlog.txt";

// Bounds on what is read of each file.
constexpr uint64_t kConfigMax = 1 << 20;
constexpr uint64_t kGuardMax = 511;
constexpr uint64_t kUnitInfoMax = 4096;
constexpr uint64_t kLogTail = 4096;

// The client reads a missing or unusable machine ID as this one.
constexpr uint32_t kDefaultMachineId = 1;
constexpr uint32_t kMachineIdMax = 8;

constexpr const char* kMonths[12] = {"January", "February", "March",     "April",   "May",      "June",
                                     "July",    "August",   "September", "October", "November", "December"};

// dir + "/" + name, or empty when the result is longer than a path may be.
std::string Join(const std::string& dir, const std::string& name) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path.size() < kV3PathMax ? path : std::string();
}

// Up to `cap` bytes from the start of the file; kV3FileOk or the layer's
// failure.
int ReadHead(const std::string& path, uint64_t cap, std::string* out) {
  out->clear();
  if (path.empty()) return kV3FileBadPath;
  v3File file{};
  if (const int r = v3FileOpen(&file, path.c_str(), V3_FILE_READ, V3_LOCK_NONE); r != kV3FileOk) return r;
  v3FileGuard closing(&file);
  std::vector<char> buffer(cap);
  uint64_t total = 0;
  while (total < cap) {
    uint64_t got = 0;
    if (const int r = v3FileRead(buffer.data() + total, &got, &file, cap - total); r != kV3FileOk) return r;
    if (got == 0) break;
    total += got;
  }
  out->assign(buffer.data(), total);
  return kV3FileOk;
}

// The last `cap` bytes of the file (all of it when shorter); *from says
// where they begin.
int ReadTail(const std::string& path, uint64_t cap, std::string* out, uint64_t* from) {
  out->clear();
  *from = 0;
  if (path.empty()) return kV3FileBadPath;
  v3File file{};
  if (const int r = v3FileOpen(&file, path.c_str(), V3_FILE_READ, V3_LOCK_NONE); r != kV3FileOk) return r;
  v3FileGuard closing(&file);
  uint64_t length = 0;
  if (const int r = v3FileLength(&length, &file); r != kV3FileOk) return r;
  *from = length > cap ? length - cap : 0;
  if (const int r = v3FileSeek(&file, *from); r != kV3FileOk) return r;
  std::vector<char> buffer(cap);
  uint64_t total = 0;
  while (total < cap) {
    uint64_t got = 0;
    if (const int r = v3FileRead(buffer.data() + total, &got, &file, cap - total); r != kV3FileOk) return r;
    if (got == 0) break;
    total += got;
  }
  out->assign(buffer.data(), total);
  return kV3FileOk;
}

bool Exists(const std::string& path) {
  v3PathInfo info{};
  return !path.empty() && v3PathLinkInfo(&info, path.c_str()) == kV3FileOk;
}

// The machine ID as the client would take it: hexadecimal text of 1..8, or
// 1 for anything else. false when client.cfg is there but cannot be read.
bool ReadMachineId(const std::string& dir, uint32_t* id) {
  *id = kDefaultMachineId;
  const std::string path = Join(dir, kConfigFile);
  if (!Exists(path)) return true;
  v3FileStat stat{};
  if (v3FileInfo(&stat, path.c_str()) != kV3FileOk || stat.size > kConfigMax) return false;
  v3Config config{};
  const int loaded = v3ConfigLoad(&config, path.c_str());
  if (loaded != 0) {
    v3ConfigFree(&config);
    // An empty file is a configuration without entries.
    return stat.size == 0;
  }
  const char* text = v3ConfigGet(&config, "settings", "machineid");
  uint32_t value = 0;
  if (text != nullptr && v3TextToInt(&value, sizeof value, nullptr, text, 16) == 0 && value != 0 &&
      value <= kMachineIdMax) {
    *id = value;
  }
  v3ConfigFree(&config);
  return true;
}

// The first line's leading blanks and decimal digits, as the client reads
// its guard file; anything else is 0 (no owner).
uint64_t ParseProcessId(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (value < (uint64_t{1} << 40)) value = value * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  return value;
}

// The guard file of this machine ID, in the shared guard directory or in
// the per-user one the client falls back to ("<dir>-<uid>/"). Only a
// regular file of the instance's owner counts: anyone may add names to the
// shared directory, and a planted file must not make an instance look
// running.
void ReadGuard(const std::string& dir, const StatusOptions& options, InstanceStatus* status) {
  if (status->machine_id == 0 || status->machine_id > kMachineIdMax) return;
  v3PathInfo dir_info{};
  if (v3PathLinkInfo(&dir_info, dir.c_str()) != kV3FileOk) return;
  std::string shared = options.guard_dir;
  if (shared.empty() || shared.back() != '/') shared += '/';
  std::string trimmed = shared;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::string candidates[] = {shared, trimmed + "-" + std::to_string(dir_info.owner) + "/"};
  const std::string file = "f" + std::to_string(status->machine_id);
  for (const std::string& directory : candidates) {
    const std::string path = Join(directory, file);
    v3PathInfo info{};
    if (path.empty() || v3PathLinkInfo(&info, path.c_str()) != kV3FileOk) continue;
    if (info.kind != V3_PATH_FILE || info.owner != dir_info.owner) continue;
    std::string text;
    if (ReadHead(path, kGuardMax, &text) != kV3FileOk) continue;
    status->guard_found = true;
    status->pid = ParseProcessId(text);
    status->running = status->pid != 0 && v3ProcessSignal(status->pid, 0) == 0;
    return;
  }
}

std::string FieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// "%s %u %02u:%02u:%02u" of a stored time, as unitinfo.txt writes it.
std::string UnitInfoDate(v3Time time) {
  v3Date date{};
  v3TimeToDate(&date, &time);
  char text[64];
  std::snprintf(text, sizeof text, "%s %u %02u:%02u:%02u", kMonths[date.month % 12], date.day + 1, date.hour,
                date.minute, date.second);
  return text;
}

// The value of the first "<key>" line of a text, without its line end.
bool LineValue(const std::string& text, const std::string& key, std::string* value) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, key.size(), key) == 0) {
      *value = text.substr(at + key.size(), end - at - key.size());
      return true;
    }
    at = end + 1;
  }
  return false;
}

// completed / total * 100 in floating point, truncated, as the client
// computes it; 0 for no total.
int64_t Percent(uint32_t completed, uint32_t total) {
  if (total == 0) return 0;
  return static_cast<int64_t>(static_cast<double>(completed) / static_cast<double>(total) * 100.0);
}

// Name and progress of the unit in the slot: the core's progress record
// first; else unitinfo.txt, but only when it describes this unit (its
// download time is the slot's), since the client leaves it behind after the
// unit is gone.
void ReadProgress(const std::string& dir, const QueueEntry& slot, InstanceStatus* status) {
  char name[32];
  std::snprintf(name, sizeof name, "work/wuinfo_%02u.dat", status->slot);
  std::string record;
  if (ReadHead(Join(dir, name), kProgressRecordSize, &record) == kV3FileOk &&
      record.size() == kProgressRecordSize) {
    const UnitProgress progress = LoadUnitProgress(reinterpret_cast<const unsigned char*>(record.data()));
    status->unit_name = FieldText(progress.name, sizeof progress.name);
    if (!status->unit_done) status->progress = Percent(progress.completed_steps, progress.total_steps);
    return;
  }
  std::string info;
  std::string downloaded;
  if (ReadHead(Join(dir, kUnitInfoFile), kUnitInfoMax, &info) != kV3FileOk) return;
  if (!LineValue(info, "Download time: ", &downloaded) || downloaded != UnitInfoDate(slot.download_time)) return;
  LineValue(info, "Name: ", &status->unit_name);
  std::string progress;
  if (!status->unit_done && LineValue(info, "Progress: ", &progress)) {
    int64_t percent = 0;
    size_t i = 0;
    // At most 18 digits, so the number cannot overflow.
    for (; i < progress.size() && i < 18 && progress[i] >= '0' && progress[i] <= '9'; ++i) {
      percent = percent * 10 + (progress[i] - '0');
    }
    if (i > 0 && i < progress.size() && progress[i] == '%') status->progress = percent;
  }
}

void ReadUnit(const std::string& dir, const WorkQueue& queue, const StatusOptions& options,
              InstanceStatus* status) {
  for (const QueueEntry& slot : queue.slots) {
    if (slot.status == kSlotDone) ++status->results_waiting;
  }
  // The work cycle reads a stored index above the last slot as the first.
  const uint32_t index = queue.current_index < kQueueSlots ? queue.current_index : 0;
  const QueueEntry& slot = queue.slots[index];
  if (slot.status != kSlotReady && slot.status != kSlotActive && slot.status != kSlotDone) return;
  status->has_unit = true;
  status->slot = index;
  status->unit_done = slot.status == kSlotDone;
  status->core_name = FieldText(slot.assignment.core_name, sizeof slot.assignment.core_name);
  if (status->unit_done) {
    status->progress = 100;
    status->run_seconds = slot.finish_time.seconds - slot.download_time.seconds;
  } else {
    status->run_seconds = options.now_seconds - slot.download_time.seconds;
    if (slot.has_deadline != 0) {
      status->has_deadline = true;
      status->deadline = slot.deadline;
    }
  }
  if (status->run_seconds < 0) status->run_seconds = -1;
  ReadProgress(dir, slot, status);
}

// The last complete line of the log. A line longer than the tail that is
// read shows its end, marked as cut.
void ReadLastLogLine(const std::string& dir, InstanceStatus* status) {
  std::string tail;
  uint64_t from = 0;
  if (ReadTail(Join(dir, kLogFile), kLogTail, &tail, &from) != kV3FileOk) return;
  const size_t end = tail.rfind('\n');
  if (end == std::string::npos) return;
  const size_t before = end == 0 ? std::string::npos : tail.rfind('\n', end - 1);
  std::string line;
  if (before != std::string::npos) {
    line = tail.substr(before + 1, end - before - 1);
  } else {
    line = (from > 0 ? "..." : "") + tail.substr(0, end);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  status->has_log_line = true;
  status->log_line = line;
}

}  // namespace

InstanceStatus ReadInstance(const std::string& dir, const StatusOptions& options) {
  InstanceStatus status;
  status.dir = dir;
  v3PathInfo info{};
  const int found = dir.size() < kV3PathMax ? v3PathLinkInfo(&info, dir.c_str()) : kV3FileBadPath;
  if (found == kV3FileNotFound) {
    status.error = "no such directory";
    return status;
  }
  if (found != kV3FileOk) {
    status.error = "cannot read the directory";
    return status;
  }
  if (info.kind != V3_PATH_DIR) {
    status.error = "not a directory";
    return status;
  }
  const std::string queue_path = Join(dir, kQueueFileName);
  if (!Exists(Join(dir, kConfigFile)) && !Exists(queue_path)) {
    status.error = "not a client instance (no client.cfg, no queue.dat)";
    return status;
  }
  if (!ReadMachineId(dir, &status.machine_id)) {
    status.error = "cannot read client.cfg";
    return status;
  }

  // A fresh instance has no queue yet: nothing is queued.
  if (Exists(queue_path)) {
    std::string bytes;
    if (ReadHead(queue_path, sizeof(WorkQueue) + 1, &bytes) != kV3FileOk) {
      status.error = "cannot read queue.dat";
      return status;
    }
    // An older layout is shorter, so its version word is looked at first.
    uint32_t version = 0;
    if (bytes.size() >= sizeof version) std::memcpy(&version, bytes.data(), sizeof version);
    if (bytes.size() >= sizeof version && version <= 500) {
      status.error = "queue.dat is of an older version (" + std::to_string(version) +
                     "); the client converts it when it next starts";
      return status;
    }
    if (bytes.size() != sizeof(WorkQueue)) {
      // The size on disk, not what was read: reading stops one byte past
      // a whole queue.
      v3FileStat stat{};
      const uint64_t size = v3FileInfo(&stat, queue_path.c_str()) == kV3FileOk ? stat.size : bytes.size();
      status.error = "queue.dat is damaged (" + std::to_string(size) + " bytes, a queue has " +
                     std::to_string(sizeof(WorkQueue)) + ")";
      return status;
    }
    WorkQueue queue;
    std::memcpy(&queue, bytes.data(), sizeof queue);
    ReadUnit(dir, queue, options, &status);
  }
  ReadGuard(dir, options, &status);
  ReadLastLogLine(dir, &status);
  return status;
}
