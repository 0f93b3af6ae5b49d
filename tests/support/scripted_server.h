// A scripted TCP server on a loopback port for what no real server sends on
// demand: each accepted connection plays the next script, step by step, in a
// thread of its own. The server records every request it read.
#ifndef TVX_TESTS_SUPPORT_SCRIPTED_SERVER_H
#define TVX_TESTS_SUPPORT_SCRIPTED_SERVER_H

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tvxtest {

struct ScriptStep {
  enum Kind {
    kSend,         // send the bytes
    kReadRequest,  // read one request: head to its empty line, then its Content-Length body
    kAwaitClose,   // read and drop everything until the client closes
    kReadBytes,    // read exactly count bytes and record them as one request
    kTrickle,      // send the bytes one at a time, count milliseconds apart
  };
  Kind kind;
  std::string bytes;
  uint64_t count = 0;
};

inline ScriptStep Send(std::string bytes) { return {ScriptStep::kSend, std::move(bytes)}; }
inline ScriptStep ReadRequest() { return {ScriptStep::kReadRequest, {}}; }
inline ScriptStep AwaitClose() { return {ScriptStep::kAwaitClose, {}}; }
inline ScriptStep ReadBytes(uint64_t count) { return {ScriptStep::kReadBytes, {}, count}; }
inline ScriptStep Trickle(std::string bytes, uint64_t interval_ms) {
  return {ScriptStep::kTrickle, std::move(bytes), interval_ms};
}

using Script = std::vector<ScriptStep>;

class ScriptedServer {
 public:
  // One script per expected connection; the connection is closed when its
  // script ends. port() is 0 when the server could not listen.
  explicit ScriptedServer(std::vector<Script> scripts);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  uint16_t port() const { return port_; }
  // The requests read so far (head and body), in order.
  std::vector<std::string> Requests();
  // Connections accepted so far.
  int Connections();
  // Waits until every script has been played (or the server stops).
  void WaitDone();

 private:
  void Serve();
  bool Play(int fd, const Script& script);
  // Waits until fd is readable; false when the server is stopping.
  bool Readable(int fd);
  // Waits the milliseconds; false when the server is stopping.
  bool Pause(uint64_t milliseconds);

  std::vector<Script> scripts_;
  int listen_fd_ = -1;
  int stop_fds_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::mutex mutex_;  // guards requests_ and connections_ (test thread and server thread)
  std::vector<std::string> requests_;
  int connections_ = 0;
  std::thread thread_;
};

}  // namespace tvxtest

#endif  // TVX_TESTS_SUPPORT_SCRIPTED_SERVER_H
