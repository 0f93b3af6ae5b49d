// The request log (see request_log.h).
#include "server/request_log.h"

#include <chrono>
#include <ctime>

namespace tvxserver {

// Appends stamped lines to standard output or to a file opened here. Open takes no lock, so it
// belongs before the threads that call Line; the destructor closes only a file that Open itself
// opened.
bool RequestLog::Open(const std::string& path) {
  if (path.empty()) return true;
  std::FILE* f = std::fopen(path.c_str(), "a");
  if (f == nullptr) return false;
  file_ = f;
  owned_ = true;
  return true;
}

RequestLog::~RequestLog() {
  if (owned_) std::fclose(file_);
}

void RequestLog::Line(const std::string& text) {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  // The stamp is made before the lock is taken, so lines from competing threads may land slightly
  // out of time order.
  std::lock_guard<std::mutex> lock(mutex_);
  std::fprintf(file_, "%s %s\n", stamp, text.c_str());
  std::fflush(file_);
}

}  // namespace tvxserver
