// The request log: one line per request, to standard output or a file,
// written whole and flushed at once so that a reader following the output
// (a test, an operator) sees each line as soon as it is complete.
#ifndef TVX_SERVER_REQUEST_LOG_H
#define TVX_SERVER_REQUEST_LOG_H

#include <cstdio>
#include <mutex>
#include <string>

namespace tvxserver {

class RequestLog {
 public:
  // Standard output unless a path is given; false when the file cannot be opened.
  bool Open(const std::string& path);
  ~RequestLog();

  // Writes the line with the current UTC time in front.
  void Line(const std::string& text);

 private:
  std::mutex mutex_;  // guards file_ writes; taken by every request thread
  std::FILE* file_ = stdout;
  bool owned_ = false;
};

}  // namespace tvxserver

#endif  // TVX_SERVER_REQUEST_LOG_H
