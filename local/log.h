// The client log: TVXlog.txt in the working directory, mirrored on the
// console, appended to across runs and rotated at start-up once it reaches
// 50000 bytes. LogPrintf stamps each line with the UTC time of day;
// LogRawPrintf writes text as it is. Both format with the C library's
// printf conversions.
//
// The verbosity test is made at the call site:
//   if (LogLevel(3)) LogPrintf("+ Attempting to get work packet\n");
#ifndef TVX_LOCAL_LOG_H
#define TVX_LOCAL_LOG_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "local/options.h"

// Shared by every thread that logs. The stream is set once at start-up,
// before other threads exist; the flags are atomic; the stamp text is
// written and read under stamp_lock.
struct LogState {
  std::FILE* stream = nullptr;               // set once at start-up, never closed
  std::atomic<bool> console_echo{false};     // switched on by main before logging
  std::atomic<bool> line_start{true};        // last LogPrintf text ended a line
  std::mutex stamp_lock;
  char stamp[32] = {};                       // last text built by MakeTimestamp
  // Held while a piece is written; once the last line is out (closed),
  // nothing more is: threads still running as the process ends (the core
  // monitor copying a progress line) must not write after it.
  std::mutex write_lock;
  bool closed = false;                       // guarded by write_lock
};
extern LogState g_log;

inline bool LogLevel(uint32_t level) { return g_options.verbosity >= level; }

int OpenLogFile(std::FILE** stream);
void LogPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogRawPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes text unstamped as the log's last words: every later write, from
// any thread, is dropped.
void LogLastLine(const char* text);
// Builds "[hh:mm:ss]" or, with the date, "[Month d hh:mm:ss]" for the
// current UTC time, stores it as the process-wide stamp text and returns the
// calling thread's own copy (valid until that thread's next call).
const char* MakeTimestamp(bool with_date);

int WriteWholeFile(const void* data, uint64_t length, const char* path);
int ReadWholeFile(void* buffer, uint64_t capacity, uint64_t* count, const char* path);

#endif  // TVX_LOCAL_LOG_H
