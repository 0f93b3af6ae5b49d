// The reference project server as a child process of a test: tvx-server
// started on free loopback ports, its output collected, stopped by its
// process ID with its exit status checked; and a result as the reference
// core writes it, for uploads that need no core run.
#ifndef TVX_TESTS_SUPPORT_TVX_SERVER_H
#define TVX_TESTS_SUPPORT_TVX_SERVER_H

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cores/md/unit_format.h"

// Where tvx-server is: the programs' own directory, except in a 32-bit
// build, whose tests start a 64-bit build's server.
#ifndef TVX_HOST_BIN_DIR
#define TVX_HOST_BIN_DIR TVX_BIN_DIR
#endif

namespace tvxtest {

class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess() { Kill(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts tvx-server with these arguments (ports 0 are added, the admin
  // port too) and waits for its first line, which names the ports it took.
  bool Start(const std::vector<std::string>& args);

  // After a Start that failed: the exit status of a server that refused to
  // start and ended by itself, or -1 (it was killed, or never ran).
  int refusal_status() const { return refusal_status_; }

  // SIGTERM, then waits for the exit; true when the server stopped by
  // itself with status 0.
  bool Stop();

  // SIGKILL and reaps it: the server gets no chance to finish anything, as
  // in a crash or a power cut of the process.
  void Crash() { Kill(); }

  // Waits (up to ten seconds) until the output holds line number n
  // (counted from 0) and returns it.
  bool WaitForLine(size_t n, std::string* line);

  // Waits until the output holds a line containing text.
  bool WaitForText(const std::string& text);

  std::string Output();

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  uint16_t primary = 0;
  uint16_t secondary = 0;
  uint16_t admin = 0;  // 0 when the server runs without an admin listener

 private:
  void Drain(int fd);

  // Complete lines only; call with mutex_ held.
  std::vector<std::string> Lines() const;

  void Kill();

  pid_t pid_ = -1;
  int refusal_status_ = -1;
  std::thread reader_;
  std::mutex mutex_;  // guards output_ and closed_ (reader thread and test thread)
  std::condition_variable changed_;
  std::string output_;
  bool closed_ = false;
};

// A result as the reference core writes it for this unit's data: the server
// finds the unit by the digest it carries.
std::string ReferenceResultFor(const std::string& unit_data);

}  // namespace tvxtest

#endif  // TVX_TESTS_SUPPORT_TVX_SERVER_H
