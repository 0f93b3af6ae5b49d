// A program started by a test and always stopped by it: started with
// an argument vector, its standard output readable line by line (or sent to
// a log file), terminated and reaped by its own id when the object goes.
#ifndef TVX_TESTS_SUPPORT_SPAWNED_PROGRAM_H
#define TVX_TESTS_SUPPORT_SPAWNED_PROGRAM_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace tvxtest {

class SpawnedProgram {
 public:
  SpawnedProgram() = default;
  ~SpawnedProgram() { Stop(); }
  SpawnedProgram(const SpawnedProgram&) = delete;
  SpawnedProgram& operator=(const SpawnedProgram&) = delete;

  // Starts argv[0] (searched on PATH). Standard output goes to a pipe that
  // ReadLine reads when log_path is empty, else both output streams go to
  // the file at log_path.
  bool Start(const std::vector<std::string>& argv, const std::string& log_path = "");
  // One line of the child's output without its line end; false when none
  // came within the time limit or the child closed its output.
  bool ReadLine(std::string* line, int time_limit_ms);
  // True while the child has not ended.
  bool Running();
  // Terminates the child (SIGTERM, then SIGKILL) and reaps it.
  void Stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
};

}  // namespace tvxtest

#endif  // TVX_TESTS_SUPPORT_SPAWNED_PROGRAM_H
