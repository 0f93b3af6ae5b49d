// The request log (see request_log.h).
#include "server/request_log.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

namespace tvxserver {

// Writes time-stamped lines to standard output or to a file opened for appending. Open chooses the
// file, Reopen swaps in a fresh one, and both Line and Reopen write through LineLocked, whose
// caller must already hold mutex_. owned_ is set only for a file opened here, so standard output
// is neither reopened nor closed.
bool RequestLog::Open(const std::string& path) {
  if (path.empty()) return true;
  std::FILE* f = std::fopen(path.c_str(), "a");
  if (f == nullptr) return false;
  file_ = f;
  owned_ = true;
  path_ = path;
  return true;
}

RequestLog::~RequestLog() {
  if (owned_) std::fclose(file_);
}

bool RequestLog::Reopen() {
  if (!owned_) return true;
  // Opened outside the lock: a slow file system must not stall every
  // request's log line behind it.
  std::FILE* fresh = std::fopen(path_.c_str(), "a");
  // Saved at once, since later calls may overwrite errno.
  const int saved = errno;
  std::lock_guard<std::mutex> lock(mutex_);
  if (fresh == nullptr) {
    LineLocked("log not reopened: cannot open " + path_ + ": " + std::strerror(saved) +
               "; writing on to the old file");
    return false;
  }
  // LineLocked writes under the same lock, so no line is under way when old is closed.
  std::FILE* old = file_;
  file_ = fresh;
  std::fclose(old);
  LineLocked("log reopened");
  return true;
}

void RequestLog::Line(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  LineLocked(text);
}

void RequestLog::LineLocked(const std::string& text) {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::fprintf(file_, "%s %s\n", stamp, text.c_str());
  std::fflush(file_);
}

}  // namespace tvxserver
