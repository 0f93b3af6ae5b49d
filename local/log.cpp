// The client log: opening and rotating TVXlog.txt at start-up, the two
// logging routines every other part of the client calls, the time stamps,
// and two small whole-file helpers.
//
// Every file written here is opened without following a link planted at its
// name, so a log or unit file cannot be turned into a write elsewhere.
//
// Output goes through the C library's buffered streams: each assembled piece
// is handed to one stream call per destination, and the library serialises
// calls on one stream, so pieces from different threads never interleave.
#include "local/log.h"

#include <cstdarg>
#include <cstring>
#include <mutex>

#include "lib/v3.h"
#include "local/dates.h"

LogState g_log;

namespace {

constexpr const char kLogFile[] = "TVXlog.txt";
constexpr const char kPrevLogFile[] = "TVXlog-Prev.txt";
constexpr const char kFallbackLogFile[] = "TVXlog2.txt";

// A log that has reached this size is moved aside at the next start.
constexpr uint64_t kRotateAbove = 49999;

// LogPrintf formats into this many bytes: longer text is cut to 255
// characters.
constexpr size_t kMessageBytes = 256;

// Room for the longest stamp, "[September 30 23:59:59]" (23 characters), or
// the short one.
constexpr size_t kStampBytes = 32;
static_assert(sizeof(LogState::stamp) >= kStampBytes);

// Builds the stamp for the current UTC time into out (kStampBytes).
void BuildStamp(char* out, bool with_date) {
  v3Time now{};
  v3TimeNow(&now);
  const v3Date date = DateOf(now);
  if (with_date) {
    std::snprintf(out, kStampBytes, "[%s %u %02u:%02u:%02u]", MonthName(date.month), date.day + 1, date.hour,
                  date.minute, date.second);
  } else {
    std::snprintf(out, kStampBytes, "[%02u:%02u:%02u]", date.hour, date.minute, date.second);
  }
}

// Writes text that is already formatted, once to each destination; the
// caller holds g_log.write_lock.
void WritePieceLocked(const char* text, size_t length) {
  if (g_log.closed) return;
  if (g_log.console_echo) {
    (void)std::fwrite(text, 1, length, stdout);
    (void)std::fflush(nullptr);
  }
  if (g_log.stream != nullptr) {
    (void)std::fwrite(text, 1, length, g_log.stream);
    (void)std::fflush(g_log.stream);
  }
}

void WritePiece(const char* text, size_t length) {
  std::lock_guard<std::mutex> hold(g_log.write_lock);
  WritePieceLocked(text, length);
}

}  // namespace

const char* MakeTimestamp(bool with_date) {
  // Each thread gets its own copy of the text it asked for, so a stamp built
  // by another thread at the same moment cannot change it under the caller.
  thread_local char mine[kStampBytes];
  BuildStamp(mine, with_date);
  std::lock_guard<std::mutex> hold(g_log.stamp_lock);
  std::memcpy(g_log.stamp, mine, kStampBytes);
  return mine;
}

void LogRawPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::lock_guard<std::mutex> hold(g_log.write_lock);
  if (g_log.closed) {
    va_end(args);
    return;
  }
  if (g_log.console_echo) {
    va_list copy;
    va_copy(copy, args);
    (void)std::vfprintf(stdout, format, copy);
    va_end(copy);
    (void)std::fflush(nullptr);
  }
  if (g_log.stream != nullptr) {
    (void)std::vfprintf(g_log.stream, format, args);
    (void)std::fflush(g_log.stream);
  }
  va_end(args);
}

void LogLastLine(const char* text) {
  std::lock_guard<std::mutex> hold(g_log.write_lock);
  WritePieceLocked(text, std::strlen(text));
  g_log.closed = true;
}

void LogPrintf(const char* format, ...) {
  char text[kMessageBytes];
  va_list args;
  va_start(args, format);
  const int produced = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (produced < 0) text[0] = '\0';
  const size_t length = strnlen(text, sizeof text - 1);

  // Stamp, blank and text go out as one piece so that nothing another
  // thread writes can land between the stamp and its line.
  char piece[kStampBytes + 1 + kMessageBytes];
  size_t used = 0;
  if (g_log.line_start) {
    used = static_cast<size_t>(std::snprintf(piece, sizeof piece, "%s ", MakeTimestamp(false)));
  }
  std::memcpy(piece + used, text, length);
  used += length;
  piece[used] = '\0';
  WritePiece(piece, used);

  g_log.line_start = length > 0 && text[length - 1] == '\n';
}

int OpenLogFile(std::FILE** stream) {
  g_log.stream = nullptr;
  if (stream != nullptr) *stream = nullptr;

  v3FileStat info{};
  if (v3FileInfo(&info, kLogFile) != 0 || info.size > kRotateAbove) {
    // A missing log also discards the previous one: the run starts afresh.
    (void)v3FileDeleteOwn(kPrevLogFile);
    (void)v3FileRename(kLogFile, kPrevLogFile);
    g_log.stream = v3FileStreamNoFollow(kLogFile, "wt+");
  } else {
    g_log.stream = v3FileStreamNoFollow(kLogFile, "at+");
  }

  if (g_log.stream == nullptr && v3FileDeleteOwn(kLogFile) == 0) {
    g_log.stream = v3FileStreamNoFollow(kLogFile, "wt+");
    if (g_log.stream != nullptr && LogLevel(3)) {
      LogPrintf("\nTarvex was originally unable to open %s, so it was deleted and a new copy started.\n", kLogFile);
    }
  }

  if (g_log.stream == nullptr) {
    g_log.stream = v3FileStreamNoFollow(kFallbackLogFile, "wt+");
    if (g_log.stream != nullptr) {
      LogRawPrintf(
          "\nThe file %s has been locked by the operating system and cannot be\n opened for writing (possibly "
          "because it is open in another application).\n",
          kLogFile);
      LogRawPrintf("Before you next run Tarvex, please ensure %s is not open anywhere,\n or simply delete it. For "
                   "now, %s will be used.\n",
                   kLogFile, kFallbackLogFile);
    }
  }

  LogRawPrintf("\n\n--- Opening Log file %s \n\n", MakeTimestamp(true));
  if (stream != nullptr) *stream = g_log.stream;
  return 0;
}

int WriteWholeFile(const void* data, uint64_t length, const char* path) {
  if (path == nullptr || (data == nullptr && length > 0)) return -1;
  std::FILE* file = v3FileStreamNoFollow(path, "wb");
  if (file == nullptr) return -1;
  // One element of length bytes: with no bytes there is no element, and
  // the write counts as short (an empty work unit is no unit).
  const bool whole = length > 0 && std::fwrite(data, static_cast<size_t>(length), 1, file) == 1;
  const bool closed = std::fclose(file) == 0;
  return whole && closed ? 0 : -2;
}

int ReadWholeFile(void* buffer, uint64_t capacity, uint64_t* count, const char* path) {
  if (path == nullptr || count == nullptr || (buffer == nullptr && capacity > 0)) return -1;
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return -1;
  const size_t got = capacity > 0 ? std::fread(buffer, 1, static_cast<size_t>(capacity), file) : 0;
  std::fclose(file);
  *count = got;
  return got > 0 ? 0 : -1;
}
