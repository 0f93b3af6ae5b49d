// The scripted TCP server: listens on 127.0.0.1 port 0, plays one script per
// connection, and stops on a self-pipe so that no wait outlives the test.
#include "scripted_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace tvxtest {

// Plays canned byte exchanges to clients on one server thread, one connection after another. The
// constructor lets the kernel pick a port, reads it back and only then starts Serve, which accepts
// a client for each script and hands it to Play. Waits for input and timed gaps also watch the
// stop pipe, and a false from them travels up through Play and ends Serve. Recorded requests and
// the connection count cross to the test's thread under mutex_.
ScriptedServer::ScriptedServer(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
  if (pipe2(stop_fds_, O_CLOEXEC) != 0) return;
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof sa;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &size) != 0) {
    return;
  }
  port_ = ntohs(sa.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

// The stop byte goes out before the join, because the thread may be blocked in a poll without a
// timeout. The descriptors are closed after the join, when the thread no longer uses them.
ScriptedServer::~ScriptedServer() {
  if (stop_fds_[1] >= 0) {
    const char stop = 's';
    (void)!write(stop_fds_[1], &stop, 1);
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : {listen_fd_, stop_fds_[0], stop_fds_[1]}) {
    if (fd >= 0) close(fd);
  }
}

std::vector<std::string> ScriptedServer::Requests() {
  std::lock_guard<std::mutex> hold(mutex_);
  return requests_;
}

int ScriptedServer::Connections() {
  std::lock_guard<std::mutex> hold(mutex_);
  return connections_;
}

void ScriptedServer::WaitDone() {
  if (thread_.joinable()) thread_.join();
}

bool ScriptedServer::Readable(int fd) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stop_fds_[0], POLLIN, 0}};
  for (;;) {
    if (poll(p, 2, -1) < 0) continue;
    // Stop is checked first, so it wins when both descriptors are ready. The byte is left in the
    // pipe, so later waits see it too.
    if (p[1].revents != 0) return false;
    if (p[0].revents != 0) return true;
  }
}

bool ScriptedServer::Pause(uint64_t milliseconds) {
  pollfd p{stop_fds_[0], POLLIN, 0};
  // Only a poll that times out returns 0, meaning the interval passed without a stop.
  return poll(&p, 1, static_cast<int>(milliseconds)) == 0;
}

namespace {

bool SendAll(int fd, const char* bytes, size_t count) {
  size_t sent = 0;
  while (sent < count) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed peer an
    // error return instead of a SIGPIPE, which would by default end the test process.
    const ssize_t n = send(fd, bytes + sent, count - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void ScriptedServer::Serve() {
  for (const Script& script : scripts_) {
    if (!Readable(listen_fd_)) return;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      ++connections_;
    }
    const bool go_on = Play(fd, script);
    close(fd);
    if (!go_on) return;
  }
}

bool ScriptedServer::Play(int fd, const Script& script) {
  for (const ScriptStep& step : script) {
    switch (step.kind) {
      case ScriptStep::kSend:
        // A client that went away ends this connection's script.
        if (!SendAll(fd, step.bytes.data(), step.bytes.size())) return true;
        break;
      case ScriptStep::kTrickle:
        for (char c : step.bytes) {
          if (!SendAll(fd, &c, 1)) return true;
          if (!Pause(step.count)) return false;
        }
        break;
      case ScriptStep::kReadBytes: {
        std::string bytes;
        while (bytes.size() < step.count) {
          if (!Readable(fd)) return false;
          char buf[65536];
          const size_t want = std::min<size_t>(sizeof buf, step.count - bytes.size());
          const ssize_t n = recv(fd, buf, want, 0);
          // Leaves only the inner loop, so when the client closes early the shorter bytes are
          // still recorded.
          if (n <= 0) break;
          bytes.append(buf, static_cast<size_t>(n));
        }
        std::lock_guard<std::mutex> hold(mutex_);
        requests_.push_back(bytes);
        break;
      }
      case ScriptStep::kReadRequest: {
        std::string request;
        size_t body_end = std::string::npos;
        while (body_end == std::string::npos || request.size() < body_end) {
          if (!Readable(fd)) return false;
          char buf[4096];
          const ssize_t n = recv(fd, buf, sizeof buf, 0);
          // A client that leaves before its request is complete ends this script with nothing
          // recorded, and Serve goes on to the next one.
          if (n <= 0) return true;
          request.append(buf, static_cast<size_t>(n));
          const size_t head_end = request.find("\r\n\r\n");
          if (body_end == std::string::npos && head_end != std::string::npos) {
            const size_t at = request.find("Content-Length: ");
            const size_t length = at != std::string::npos && at < head_end
                                      ? std::strtoul(&request[at + 16], nullptr, 10)
                                      : 0;
            // Counted from the start of request: an empty line found at offset 60 with a
            // Content-Length of 5 gives 60 + 4 + 5 = 69, and reading goes on until 69 bytes are
            // there. Without the header the request ends with its head.
            body_end = head_end + 4 + length;
          }
        }
        std::lock_guard<std::mutex> hold(mutex_);
        requests_.push_back(request);
        break;
      }
      case ScriptStep::kAwaitClose: {
        for (;;) {
          if (!Readable(fd)) return false;
          char buf[4096];
          if (recv(fd, buf, sizeof buf, 0) <= 0) break;
        }
        break;
      }
    }
  }
  return true;
}

}  // namespace tvxtest
