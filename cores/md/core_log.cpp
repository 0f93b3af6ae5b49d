// Line-at-a-time writing of the core's log.
#include "cores/md/core_log.h"

#include <cstdarg>

namespace tvxcore {

bool CoreLog::Open(const std::string& path) {
  file_.reset(std::fopen(path.c_str(), "a"));
  return file_ != nullptr;
}

void CoreLog::Line(const char* format, ...) {
  if (!file_) return;
  // One line is formatted first and written with one call, so the client
  // never reads half of it followed by the next.
  char line[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof(line) - 1, format, args);
  va_end(args);
  if (n < 0) return;
  size_t length = static_cast<size_t>(n) < sizeof(line) - 2 ? static_cast<size_t>(n) : sizeof(line) - 2;
  line[length++] = '\n';
  std::fwrite(line, 1, length, file_.get());
  std::fflush(file_.get());
}

}  // namespace tvxcore
