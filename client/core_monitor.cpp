// The core-output monitor: a thread that copies the core's log file into
// the client log line by line while the core runs, and has the progress
// record read whenever the core reports progress. The core writes its log
// as it goes, so a line may be caught half-written; the monitor then waits
// and reads it again from its start once it is complete.
#include <cstring>

#include "client/core_runner.h"
#include "local/log.h"

namespace {

constexpr uint32_t kLogAppearPollMs = 100;
constexpr uint32_t kEndOfFilePollMs = 500;
// The longest piece read as one line; a longer line comes in pieces.
constexpr uint64_t kLinePieceMax = 998;

// Lines that mean the progress record has just been brought up to date.
constexpr const char* kProgressPrefixes[] = {"Finished", "Completed", "Writing local files"};

bool ReportsProgress(const char* line) {
  for (const char* prefix : kProgressPrefixes) {
    if (std::strncmp(line, prefix, std::strlen(prefix)) == 0) return true;
  }
  return false;
}

// Reads the log from a remembered position, one line (or piece) at a time.
class LineReader {
 public:
  explicit LineReader(v3File* file) : file_(file) {}

  // The next line into text (NUL-terminated, kLinePieceMax + 1 bytes). With
  // complete_only, a last line that has no line end yet is not taken, so
  // that it is read again whole later.
  bool Next(char* text, bool complete_only) {
    if (v3FileSeek(file_, position_) != kV3FileOk) return false;
    uint64_t got = 0;
    while (got < kLinePieceMax) {
      uint64_t count = 0;
      if (v3FileRead(text + got, &count, file_, kLinePieceMax - got) != kV3FileOk || count == 0) break;
      got += count;
    }
    const void* newline = std::memchr(text, '\n', static_cast<size_t>(got));
    uint64_t take = got;
    if (newline != nullptr) {
      take = static_cast<uint64_t>(static_cast<const char*>(newline) - text) + 1;
    } else if (got == 0 || (got < kLinePieceMax && complete_only)) {
      return false;
    }
    text[take] = '\0';
    position_ += take;
    return true;
  }

 private:
  v3File* file_;
  uint64_t position_ = 0;
};

}  // namespace

void CoreOutputMonitor(void* argument) {
  auto* record = static_cast<MonitorRecord*>(argument);
  v3File file{};
  while (record->stop.load() == 0 &&
         v3FileOpen(&file, record->log_path, V3_FILE_READ, V3_LOCK_NONE) != kV3FileOk) {
    v3Sleep(kLogAppearPollMs);
  }

  LineReader reader(&file);
  char line[kLinePieceMax + 1];
  if (file.open && record->stop.load() == 0) {
    for (;;) {
      if (reader.Next(line, true)) {
        if (LogLevel(3)) LogPrintf("%s", line);
        if (ReportsProgress(line)) (void)CheckProgress();
        continue;
      }
      v3Sleep(kEndOfFilePollMs);
      if (record->stop.load() != 0) break;
    }
  }
  // The core has ended: whatever it left, a last unfinished line included,
  // goes to the log. A core that ended before its log was first opened
  // here would otherwise have left no trace in the client log at all.
  if (!file.open) (void)v3FileOpen(&file, record->log_path, V3_FILE_READ, V3_LOCK_NONE);
  if (file.open) {
    while (reader.Next(line, false)) {
      if (LogLevel(3)) LogPrintf("%s", line);
    }
    v3FileClose(&file);
  }
  // The last touch of the record: RunCore may release it at once.
  record->done.store(1);
}
