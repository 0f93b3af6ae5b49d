// The conversation harness of conv_harness.h.
#include "conv_harness.h"

#include <algorithm>

namespace convtest {

// Builds assignment packets at fixed byte offsets, plays scripted replies to a client over
// loopback, and resets the global options, settings and log around each test. The server runs its
// scripts on its own thread, one accepted connection per script, and shares its records with the
// test thread under one lock. A request is recorded before the reply to it goes out, so a client
// that has its answer can be checked at once.
std::string AssignmentReplyBytes(const AssignmentFields& f) {
  std::string b(272, '\0');
  PutBE(&b, 0, f.work_server_ip, 4);
  // The URL may fill bytes 4 to 130 and stops short of the flags at 131; the news may fill 132 to
  // 259, up to the answer at 260. Shorter text leaves zeros behind it.
  PutText(&b, 4, f.core_url.substr(0, 127));
  b[131] = static_cast<char>(f.core_url_flags);
  PutText(&b, 132, f.news.substr(0, 128));
  PutBE(&b, 260, f.answer, 4);
  PutBE(&b, 264, f.ticket1, 4);
  PutBE(&b, 268, f.ticket2, 4);
  return b;
}

std::string WorkAssignmentBytes(const WorkFields& f) {
  std::string b(512, '\0');
  PutBE(&b, 0, f.type, 4);
  PutBE(&b, 4, f.core_number, 4);
  PutBE(&b, 8, f.word_8, 4);
  PutBE(&b, 12, f.payload_length, 4);
  PutLE(&b, 88, f.ws_ip);
  PutLE(&b, 92, f.ws_port);
  PutText(&b, 96, f.core_name);
  PutBE(&b, 320, static_cast<uint32_t>(f.deadline_seconds), 4);
  PutLE(&b, 344, f.cs_ip);
  return b;
}

uint32_t LoadBE32(const std::string& b, size_t off) {
  uint32_t v = 0;
  // Without the cast to uint8_t a byte of 0x80 or more could be sign-extended and overwrite the
  // higher bytes already gathered.
  for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(b[off + i]);
  return v;
}

// The port in the zeroed address is 0, so the system picks a free one and getsockname reads it
// back. If a step fails, port() stays 0 and no thread is started.
ScriptedServer::ScriptedServer(std::vector<Script> scripts, uint32_t address)
    : scripts_(std::move(scripts)) {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  socklen_t len = sizeof a;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listener_, 8) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      pipe(wake_) != 0) {
    return;
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

// The byte in the pipe is never read, so each later Readable call also returns false and the
// thread runs out. The join comes before the closes because the thread still polls these
// descriptors.
ScriptedServer::~ScriptedServer() {
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : {listener_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
}

bool ScriptedServer::Readable(int fd) {
  pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  for (;;) {
    if (poll(p, 2, -1) < 0) return false;
    // The wake pipe is checked first, so stopping wins over data that is already waiting.
    if (p[1].revents != 0) return false;
    if (p[0].revents != 0) return true;
  }
}

void ScriptedServer::Serve() {
  for (const Script& script : scripts_) {
    if (!Readable(listener_)) return;
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    {
      std::lock_guard<std::mutex> hold(lock_);
      ++connections_;
    }
    Play(fd, script);
    close(fd);
  }
}

bool ScriptedServer::SendAll(int fd, const std::string& bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// The head is read byte by byte and the body only up to Content-Length, which leaves later bytes
// in the socket for kAwaitClose. A connection that ends within the head records nothing; one that
// ends within the body records the part that came.
bool ScriptedServer::ReadOneRequest(int fd, Request* out) {
  Request& r = *out;
  char c = 0;
  while (r.head.size() < 65536 && r.head.find("\r\n\r\n") == std::string::npos) {
    if (!ReadByte(fd, &c)) return false;
    r.head += c;
  }
  size_t length = 0;
  const size_t at = r.head.find("Content-Length: ");
  if (at != std::string::npos) length = std::stoul(r.head.substr(at + 16));
  while (r.body.size() < length) {
    char piece[65536];
    if (!Readable(fd)) return false;
    const ssize_t n = recv(fd, piece, std::min(sizeof piece, length - r.body.size()), 0);
    if (n <= 0) break;
    r.body.append(piece, static_cast<size_t>(n));
  }
  std::lock_guard<std::mutex> hold(lock_);
  requests_.push_back(r);
  return true;
}

void ScriptedServer::Play(int fd, const Script& script) {
  for (const Step& step : script) {
    switch (step.kind) {
      case Step::kRespond: {
        Request r;
        if (!ReadOneRequest(fd, &r) || !SendAll(fd, step.respond(r))) return;
        break;
      }
      case Step::kReadRequest: {
        Request r;
        if (!ReadOneRequest(fd, &r)) return;
        break;
      }
      case Step::kSend:
        if (!SendAll(fd, step.bytes)) return;
        break;
      case Step::kAwaitClose: {
        std::string rest;
        // Reading goes on without the lock, which is taken only to store the result, so the
        // getters do not block while the client keeps its connection open.
        char c = 0;
        while (ReadByte(fd, &c)) rest += c;
        std::lock_guard<std::mutex> hold(lock_);
        leftovers_.push_back(rest);
        break;
      }
    }
  }
}

void ConversationTest::SetUp() {
  g_options.Reset();
  g_settings = SettingsValues{};
  g_settings.machine_id = 1;
  v3ConfigFree(&g_config);
  log_path_ = dir_ / "captured-log.txt";
  log_ = std::fopen(log_path_.c_str(), "w+");
  ASSERT_NE(log_, nullptr);
  g_log.stream = log_;
  g_log.console_echo = false;
  g_log.line_start = true;
}

void ConversationTest::TearDown() {
  // The log lets go of the stream before it is closed, so nothing logged later can reach a closed
  // file.
  g_log.stream = nullptr;
  if (log_ != nullptr) std::fclose(log_);
  v3ConfigFree(&g_config);
  v3SleepSetHook(nullptr);
}

void ConversationTest::PointAt(uint16_t primary, uint16_t secondary) {
  std::strcpy(g_settings.primary_host, "127.0.0.1");
  g_settings.primary_port = primary;
  std::strcpy(g_settings.secondary_host, "127.0.0.1");
  g_settings.secondary_port = secondary;
}

void ConversationTest::ClearLog() {
  // Flushing first keeps buffered text from landing in the emptied file; the rewind makes the next
  // write start at offset 0 instead of leaving a gap of zeros.
  std::fflush(log_);
  ASSERT_EQ(ftruncate(fileno(log_), 0), 0);
  std::rewind(log_);
  g_log.line_start = true;
}
}  // namespace convtest
