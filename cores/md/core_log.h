// The core's own log, logfile_NN.txt. The client follows it while the core
// runs and copies each line into its log, so every line is written whole
// and flushed at once.
#ifndef TVX_CORES_MD_CORE_LOG_H
#define TVX_CORES_MD_CORE_LOG_H

#include <cstdio>
#include <memory>
#include <string>

namespace tvxcore {

class CoreLog {
 public:
  // Opens the log for appending: a resumed run continues the same file
  // when the client has kept it.
  bool Open(const std::string& path);
  // Writes one line; the format has no trailing newline, Line adds it.
  void Line(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Closer> file_;
};

}  // namespace tvxcore

#endif  // TVX_CORES_MD_CORE_LOG_H
