// What the conversation tests share: a scripted HTTP server on a loopback
// port (one script per expected connection, each request recorded whole),
// wire bytes built by hand from the packet tables, the client's log captured
// to a file with its time stamps masked, and the process-wide values reset.
#ifndef TVX_TESTS_NET_CONV_HARNESS_H
#define TVX_TESTS_NET_CONV_HARNESS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/v3.h"
#include "local/log.h"
#include "local/options.h"
#include "local/queue.h"
#include "local/settings.h"
#include "support/file_bytes.h"
#include "support/log_stamps.h"
#include "support/refusing_port.h"
#include "support/work_dir.h"

namespace convtest {

// ----- Wire bytes, written independently of the client's packet code -----

inline void PutBE(std::string* p, size_t off, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) (*p)[off + i] = static_cast<char>(v >> (8 * (width - 1 - i)));
}
inline void PutLE(std::string* p, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*p)[off + i] = static_cast<char>(v >> (8 * i));
}
inline void PutText(std::string* p, size_t off, const std::string& s) { p->replace(off, s.size(), s); }

inline std::string HttpReply(const std::string& body, const std::string& status = "200 OK") {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

struct Request {
  std::string head;
  std::string body;
};

// The 272-byte assignment reply.
struct AssignmentFields {
  uint32_t work_server_ip = 0x7F000001;
  std::string core_url = "127.0.0.1/cores";
  uint8_t core_url_flags = 0;
  std::string news = "hello";
  uint32_t answer = 0x54565835;  // the acceptance value
  uint32_t ticket1 = 0xA1B2C3D4;
  uint32_t ticket2 = 0x01020304;
};
std::string AssignmentReplyBytes(const AssignmentFields& f);
// The answer an assignment server gives to a challenge.
inline uint32_t TransformedAnswer(uint32_t challenge) {
  return (challenge + 0x13579BDFu) ^ 0x2468ACE0u;
}

// The 512-byte work assignment; three words little-endian.
struct WorkFields {
  uint32_t type = 200;
  uint32_t core_number = 0x78;
  uint32_t word_8 = 504;
  uint32_t payload_length = 0;
  uint32_t ws_ip = 0x7F000001;
  uint32_t ws_port = 4321;
  std::string core_name = "Molecular Dynamics";
  int32_t deadline_seconds = 86400;
  uint32_t cs_ip = 0x7F000002;
};
std::string WorkAssignmentBytes(const WorkFields& f);

uint32_t LoadBE32(const std::string& b, size_t off);

// One step of a connection's script. kRespond reads a request and sends
// what the function makes of it (for answers that depend on the request).
struct Step {
  enum Kind { kReadRequest, kSend, kAwaitClose, kRespond } kind;
  std::string bytes;
  std::function<std::string(const Request&)> respond = nullptr;
};
inline Step ReadRequest() { return {Step::kReadRequest, {}}; }
inline Step Send(std::string bytes) { return {Step::kSend, std::move(bytes)}; }
inline Step AwaitClose() { return {Step::kAwaitClose, {}}; }
inline Step Respond(std::function<std::string(const Request&)> f) {
  return {Step::kRespond, {}, std::move(f)};
}
using Script = std::vector<Step>;

// The usual script: take one request, answer it, close.
inline Script Answer(const std::string& reply) { return {ReadRequest(), Send(reply)}; }

// Plays one script per accepted connection, in order, on a loopback
// address (127.0.0.1 unless another of 127.0.0.0/8 is given).
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<Script> scripts, uint32_t address = 0x7F000001);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  uint16_t port() const { return port_; }
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }
  // What arrived after the last request of each connection until it closed.
  std::vector<std::string> Leftovers() {
    std::lock_guard<std::mutex> hold(lock_);
    return leftovers_;
  }
  int Connections() {
    std::lock_guard<std::mutex> hold(lock_);
    return connections_;
  }
  // Returns once every script has been played to its end.
  void WaitDone() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Waits for fd to be readable; false when the server is being stopped.
  bool Readable(int fd);
  bool ReadByte(int fd, char* c) { return Readable(fd) && recv(fd, c, 1, 0) == 1; }

  void Serve();

  bool SendAll(int fd, const std::string& bytes);

  bool ReadOneRequest(int fd, Request* out);

  void Play(int fd, const Script& script);

  std::vector<Script> scripts_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::vector<Request> requests_;
  std::vector<std::string> leftovers_;
  int connections_ = 0;
};

// ----- The fixture: a fresh working directory, fresh settings, a log file -----

class ConversationTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void SetConfig(const char* section, const char* key, const char* value) {
    ASSERT_EQ(v3ConfigSet(&g_config, section, key, value), 0);
  }
  // Both assignment servers on loopback, at the given ports.
  void PointAt(uint16_t primary, uint16_t secondary);

  // Forgets what was logged so far.
  void ClearLog();
  // The whole log so far, every time stamp replaced by "[T]".
  std::string Log() {
    std::fflush(log_);
    return tvxtest::WithoutStamps(tvxtest::ReadBytes(log_path_));
  }
  std::string Path(const std::string& name) { return dir_ / name; }

  // The working directory of the test: queue.dat, bundles and work files
  // land here.
  tvxtest::WorkDir dir_;
  std::string log_path_;
  std::FILE* log_ = nullptr;
};

}  // namespace convtest

#endif  // TVX_TESTS_NET_CONV_HARNESS_H
