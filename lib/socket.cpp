// Sockets: IPv4 stream connections over the system's sockets, with sends in
// bounded pieces and exact-count receives under one time limit per call.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>

#include "lib/v3.h"

namespace {

using Clock = std::chrono::steady_clock;

// Read by every receive, set by tests only.
std::atomic<v3SocketTimeLimitHook> g_time_limit_hook{nullptr};

uint32_t MappedLimit(uint32_t time_limit_ms) {
  if (const v3SocketTimeLimitHook hook = g_time_limit_hook.load()) return hook(time_limit_ms);
  return time_limit_ms;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

// The earlier of a call's own deadline and the socket's overall one.
Clock::time_point Earlier(Clock::time_point call, const v3Socket* s) {
  if (s->deadline_ms == 0) return call;
  const Clock::time_point overall{std::chrono::milliseconds(s->deadline_ms)};
  return overall < call ? overall : call;
}

// Milliseconds from now until the time point, for one wait: at least 0, at
// most what poll takes.
int64_t MillisecondsLeft(Clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
  return std::clamp<int64_t>(left.count(), 0, INT_MAX);
}

// Closes the record's descriptor and marks it closed; true when the system
// accepted the close.
bool CloseDescriptor(v3Socket* s) {
  const int fd = s->descriptor;
  s->state = kV3SocketStateClosed;
  s->descriptor = -1;
  return close(fd) == 0;
}

// The common checks of send and receive.
int CheckConnectedStream(const v3Socket* s) {
  if (s->state != kV3SocketStateConnected) return kV3SocketNotConnected;
  if (s->kind != kV3SocketKindStream) return kV3SocketNotStream;
  return kV3SocketOk;
}

sockaddr_in IPv4Address(uint32_t address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  v3StoreBE32(&sa.sin_addr.s_addr, &address);
  v3StoreBE16(&sa.sin_port, &port);
  return sa;
}

// Waits until the descriptor is ready for the events or the time left runs
// out: 1 ready, 0 timed out, -1 failed. A signal that interrupts the wait only
// shortens it; the caller computes the time left again.
int WaitFor(int fd, short events, int milliseconds) {
  pollfd p{fd, events, 0};
  const int r = poll(&p, 1, milliseconds);
  if (r < 0) return errno == EINTR ? 0 : -1;
  return r;
}

}  // namespace

int v3SocketConnect(v3Socket* socket_record, uint32_t address, uint16_t port) {
  if (socket_record == nullptr) return kV3SocketBadArgument;
  if (socket_record->state != kV3SocketStateClosed) return kV3SocketAlreadyConnected;
  v3NetInit();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kV3SocketSystemError;
  socket_record->descriptor = fd;
  const sockaddr_in remote = IPv4Address(address, port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    close(fd);
    socket_record->descriptor = -1;
    return kV3SocketConnectFailed;
  }
  // Requests go out as a head and a body in two sends; without this the
  // body would wait for the acknowledgment of the head.
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in local{};
  socklen_t local_size = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) {
    close(fd);
    socket_record->descriptor = -1;
    return kV3SocketSystemError;
  }
  socket_record->remote_address = address;
  socket_record->remote_port = port;
  v3LoadBE32(&socket_record->local_address, &local.sin_addr.s_addr);
  v3LoadBE16(&socket_record->local_port, &local.sin_port);
  socket_record->kind = kV3SocketKindStream;
  socket_record->state = kV3SocketStateConnected;
  return kV3SocketOk;
}

int v3SocketSend(v3Socket* socket_record, uint64_t* sent, const void* data, uint64_t length) {
  if (sent != nullptr) *sent = 0;
  if (socket_record == nullptr || sent == nullptr || data == nullptr || length == 0) {
    return kV3SocketBadArgument;
  }
  if (const int r = CheckConnectedStream(socket_record); r != kV3SocketOk) return r;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Without a deadline a send waits as long as the peer takes to make room;
  // with one it never waits past it, for a peer that stops reading must not
  // hold the exchange for ever.
  const bool bounded = socket_record->deadline_ms != 0;
  const Clock::time_point deadline = Earlier(Clock::time_point::max(), socket_record);
  while (*sent < length) {
    const uint64_t left = length - *sent;
    const size_t piece = left < kV3SocketSendPiece ? left : kV3SocketSendPiece;
    // MSG_NOSIGNAL: a peer that has gone away gives an error, never SIGPIPE.
    const ssize_t n = send(socket_record->descriptor, bytes + *sent, piece,
                           MSG_NOSIGNAL | (bounded ? MSG_DONTWAIT : 0));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && bounded && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int64_t wait_ms = MillisecondsLeft(deadline);
      const int ready = wait_ms > 0 ? WaitFor(socket_record->descriptor, POLLOUT,
                                              static_cast<int>(wait_ms))
                                    : 0;
      if (ready < 0) {
        CloseDescriptor(socket_record);
        return kV3SocketSystemError;
      }
      if (ready == 0 && MillisecondsLeft(deadline) == 0) {
        // Part of the data may have gone: the stream cannot be used again.
        CloseDescriptor(socket_record);
        return kV3SocketTimeout;
      }
      continue;
    }
    if (n <= 0) {
      CloseDescriptor(socket_record);
      return kV3SocketNotConnected;
    }
    *sent += static_cast<uint64_t>(n);
  }
  return kV3SocketOk;
}

void v3SocketSetTimeLimitHook(v3SocketTimeLimitHook hook) { g_time_limit_hook.store(hook); }

int v3SocketSetDeadline(v3Socket* socket_record, uint32_t time_limit_ms) {
  if (socket_record == nullptr) return kV3SocketBadArgument;
  // 0 means "no deadline", so a deadline never lands on it.
  socket_record->deadline_ms = std::max<int64_t>(NowMs() + MappedLimit(time_limit_ms), 1);
  return kV3SocketOk;
}

int v3SocketRecv(void* buffer, uint64_t* received, v3Socket* socket_record, uint64_t count,
                 uint32_t time_limit_ms) {
  time_limit_ms = MappedLimit(time_limit_ms);
  if (received != nullptr) *received = 0;
  if (socket_record == nullptr || received == nullptr || buffer == nullptr || count == 0) {
    return kV3SocketBadArgument;
  }
  if (const int r = CheckConnectedStream(socket_record); r != kV3SocketOk) return r;
  // One deadline for the whole call, however many waits it takes, and never
  // past the socket's own.
  const Clock::time_point deadline =
      Earlier(Clock::now() + std::chrono::milliseconds(time_limit_ms), socket_record);
  auto* bytes = static_cast<uint8_t*>(buffer);
  const int fd = socket_record->descriptor;
  while (*received < count) {
    // Take what is already waiting before asking the system to wait.
    const ssize_t n = recv(fd, bytes + *received, count - *received, MSG_DONTWAIT);
    if (n > 0) {
      *received += static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) {
      CloseDescriptor(socket_record);
      return kV3SocketNotConnected;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      CloseDescriptor(socket_record);
      return kV3SocketSystemError;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      // Out of time; one last look without waiting (a limit of 0 is a poll).
      if (WaitFor(fd, POLLIN, 0) == 0) return kV3SocketTimeout;
      continue;
    }
    // Limits beyond what one wait can take are waited for in several.
    const int wait_ms = static_cast<int>(std::min<int64_t>(left.count(), INT_MAX));
    if (WaitFor(fd, POLLIN, wait_ms) < 0) {
      CloseDescriptor(socket_record);
      return kV3SocketSystemError;
    }
  }
  return kV3SocketOk;
}

int v3SocketClose(v3Socket* socket_record) {
  if (socket_record == nullptr) return kV3SocketBadArgument;
  v3NetInit();
  if (socket_record->state != kV3SocketStateConnected) return kV3SocketOk;
  return CloseDescriptor(socket_record) ? kV3SocketOk : kV3SocketCloseFailed;
}
