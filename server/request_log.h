// The request log: one line per request, to standard output or a file,
// written whole and flushed at once so that a reader following the output
// (a test, an operator) sees each line as soon as it is complete. A log
// file can be reopened at its path (on SIGHUP), so that logrotate can move
// it aside and the next line starts the new file.
#ifndef TVX_SERVER_REQUEST_LOG_H
#define TVX_SERVER_REQUEST_LOG_H

#include <cstdio>
#include <mutex>
#include <string>

namespace tvxserver {

class RequestLog {
 public:
  RequestLog() = default;
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;
  ~RequestLog();

  // Standard output unless a path is given; false when the file cannot be opened.
  bool Open(const std::string& path);

  // Opens the log's path afresh and writes on to the new file; the old one
  // is closed once nothing writes to it. When the path cannot be opened the
  // old file stays in use and says so in a line; false then. Standard
  // output is left as it is.
  bool Reopen();

  // Writes the line with the current UTC time in front.
  void Line(const std::string& text);

 private:
  void LineLocked(const std::string& text);

  std::mutex mutex_;  // guards file_ (writes and the swap); taken by every request thread
  std::FILE* file_ = stdout;
  bool owned_ = false;
  std::string path_;  // set once by Open, before any other thread writes
};

}  // namespace tvxserver

#endif  // TVX_SERVER_REQUEST_LOG_H
