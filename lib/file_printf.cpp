// Formatted output into an open library file, through the library's own
// formatting engine.
#include <cstdarg>

#include "lib/v3.h"

namespace {

struct FileSink {
  v3File* file;
  uint64_t written;
};

// Each character is its own write, so a file opened with V3_FILE_SYNC is on
// disk up to the last character that reached it.
void PutChar(void* context, char c) {
  auto* sink = static_cast<FileSink*>(context);
  uint64_t count = 0;
  if (v3FileWrite(sink->file, &count, &c, 1) == kV3FileOk) sink->written += count;
}

}  // namespace

uint64_t v3FileVPrintf(v3File* file, const char* format, va_list args) {
  if (file == nullptr || !file->open) return 0;
  FileSink sink{file, 0};
  v3FormatCore(PutChar, &sink, kV3Unlimited, format, args);
  return sink.written;
}

uint64_t v3FilePrintf(v3File* file, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const uint64_t written = v3FileVPrintf(file, format, args);
  va_end(args);
  return written;
}
