// The protocol load driver (see protocol_load.h). Each thread owns its
// clients and one epoll set; a client is a small state machine that opens
// a non-blocking connection (or keeps the one it has), writes its request,
// reads the reply until its Content-Length is complete (or the server
// closes), closes unless it keeps the connection, judges the reply and
// starts its next request. A connection is watched edge-triggered for both
// directions from the start, so that a request costs one epoll call besides
// the socket's own.
#include "protocol_load.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "cores/md/unit_format.h"
#include "server/server_harness.h"

namespace tvxbench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace tvxtest;

enum Step { kUserId, kAssignment, kWork, kResult, kCollect };

struct Client {
  Step step = kUserId;
  uint64_t user = 0;
  uint32_t challenge = 0;
  Assignment assignment;
  WorkUnit unit;
  uint32_t failed_uploads = 0;  // of the unit in hand, as the client counts them
  size_t ledger_at = 0;         // its entry in the thread's ledger
  // The request in flight, and its connection (kept between requests in
  // the keep-alive mode).
  int fd = -1;
  bool in_flight = false;
  std::string out;
  size_t sent = 0;
  std::string in;
  Clock::time_point started;
};

struct ThreadFigures {
  std::vector<float> latencies_ms;
  uint64_t failures = 0;
  uint64_t connections = 0;
  uint64_t by_kind[5] = {};
  uint64_t failures_by_kind[5] = {};
  std::vector<LedgerEntry> ledger;
  Clock::time_point last_reply;
};

// The reply is complete once its head and the body its Content-Length
// announces are in; a reply without a length ends with the connection.
bool ReplyComplete(const std::string& in) {
  const size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  const size_t at = in.find("Content-Length: ");
  if (at == std::string::npos || at > end) return false;
  return in.size() >= end + 4 + std::strtoull(in.c_str() + at + 16, nullptr, 10);
}

// Whether the server said it closes the connection after this reply.
bool ReplyCloses(const std::string& in) {
  const size_t end = in.find("\r\n\r\n");
  const size_t at = in.find("\r\nConnection: close\r\n");
  return at != std::string::npos && at < end;
}

// A POST as the client sends it. With kept connections it asks to keep
// the connection, as the real client does; with a connection per request
// it asks the server to close, as wrk does in that mode against nginx.
// The real client instead closes by itself once it has read the reply;
// on loopback that leaves every closed connection's TIME_WAIT on the
// client's side, where its ports run out (500 clients close about 28,000
// ports' worth in a few seconds) and connect slows down to find one. A
// real client has its own machine's ports, so the server closing first is
// the fairer model of it here.
std::string ClientPost(const std::string& body, bool keep_alive) {
  return std::string("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: ") +
         (keep_alive ? "Keep-Alive" : "close") + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

class Worker {
 public:
  Worker(const ProtocolLoadOptions& o, int clients, Clock::time_point end, ThreadFigures* figures)
      : o_(o), clients_(static_cast<size_t>(clients)), end_(end), figures_(figures) {}

  void Run() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) {
      figures_->failures += clients_.size();
      return;
    }
    active_ = clients_.size();
    for (Client& c : clients_) Next(&c);
    epoll_event events[256];
    auto next_check = Clock::now() + std::chrono::milliseconds(100);
    while (active_ > 0) {
      const int n = epoll_wait(epoll_, events, 256, 100);
      for (int i = 0; i < n; ++i) {
        OnEvent(static_cast<Client*>(events[i].data.ptr), events[i].events);
      }
      const auto now = Clock::now();
      if (now >= next_check) {
        next_check = now + std::chrono::milliseconds(100);
        const auto limit = std::chrono::milliseconds(o_.request_limit_ms);
        for (Client& c : clients_) {
          if (c.in_flight && now - c.started > limit) Finish(&c, false);
        }
      }
    }
    close(epoll_);
  }

 private:
  std::string RequestFor(Client* c) {
    const bool keep = o_.keep_alive;
    switch (c->step) {
      case kUserId:
        return ClientPost(AssignmentRequestBytes(11, 0, 0), keep);
      case kAssignment:
        return ClientPost(AssignmentRequestBytes(10, c->user, ++c->challenge), keep);
      case kWork:
        return ClientPost(WorkRequestBytes(c->user, 1, c->assignment), keep);
      case kResult:
      case kCollect:
        return ClientPost(ResultUploadBytes(c->step == kResult ? 300 : 600, c->unit.core_number,
                                            c->user, 1, c->unit.ws_ip,
                                            ReferenceResultFor(c->unit.data)),
                          keep);
    }
    return {};
  }

  // The address the client's next request goes to: the assignment server,
  // or where the replies sent it.
  uint32_t TargetOf(const Client* c) const {
    if (!o_.follow_replies) return o_.assignment_ip;
    switch (c->step) {
      case kUserId:
      case kAssignment:
        return o_.assignment_ip;
      case kWork:
        return c->assignment.work_server_ip;
      case kResult:
        return c->unit.ws_ip;
      case kCollect:
        return c->unit.cs_ip;
    }
    return o_.assignment_ip;
  }

  // Starts the client's next request, or retires the client after the
  // end. A request that fails at once counts, and the next one follows.
  void Next(Client* c) {
    while (Clock::now() < end_) {
      if (Start(c)) return;
      Record(c, false);
    }
    Drop(c);
    --active_;
  }

  // Sends the request on the client's kept connection, or opens one for
  // it; false (and closed) when that failed at once.
  bool Start(Client* c) {
    c->out = RequestFor(c);
    c->sent = 0;
    c->in.clear();
    c->started = Clock::now();
    c->in_flight = true;
    if (c->fd >= 0) {
      // The connection is open and idle: the request goes out now, whole
      // unless the socket's buffer is full (the rest follows on its edge).
      if (SendSome(c)) return true;
      Drop(c);
      return false;
    }
    ++figures_->connections;
    c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c->fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(o_.port);
    addr.sin_addr.s_addr = htonl(TargetOf(c));
    epoll_event e{};
    e.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP | EPOLLET;
    e.data.ptr = c;
    if ((connect(c->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
         errno != EINPROGRESS) ||
        epoll_ctl(epoll_, EPOLL_CTL_ADD, c->fd, &e) != 0) {
      close(c->fd);
      c->fd = -1;
      return false;
    }
    return true;
  }

  void OnEvent(Client* c, uint32_t events) {
    if (c->fd < 0) return;
    // A connection that could not be made reports an error; one that is
    // made is writable, and the request goes out in one piece (it is far
    // smaller than the socket's buffer).
    if (!c->in_flight) return;
    if (c->sent < c->out.size()) {
      if ((events & EPOLLERR) != 0) return Finish(c, false);
      if (!SendSome(c)) return Finish(c, false);
      if (c->sent < c->out.size()) return;  // the next edge brings room
    }
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) return;
    char buffer[4096];
    for (;;) {
      const ssize_t n = recv(c->fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        c->in.append(buffer, static_cast<size_t>(n));
        if (ReplyComplete(c->in)) return Finish(c, true);
        continue;
      }
      if (n < 0 && errno == EAGAIN) return;
      // The server closed: whatever came is the whole reply.
      return Finish(c, n == 0);
    }
  }

  // Writes what the socket takes of the request; false when it failed.
  static bool SendSome(Client* c) {
    while (c->sent < c->out.size()) {
      const ssize_t n = send(c->fd, c->out.data() + c->sent, c->out.size() - c->sent,
                             MSG_NOSIGNAL);
      if (n < 0 && errno == EAGAIN) return true;
      if (n <= 0) return false;
      c->sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Closes the request's connection unless it is kept (the reply came
  // whole and did not say the server closes), judges the reply and goes on.
  void Finish(Client* c, bool read) {
    c->in_flight = false;
    if (!(o_.keep_alive && read && ReplyComplete(c->in) && !ReplyCloses(c->in))) Drop(c);
    Record(c, read);
    Next(c);
  }

  static void Drop(Client* c) {
    if (c->fd < 0) return;
    close(c->fd);  // also leaves the epoll set
    c->fd = -1;
  }

  void Record(Client* c, bool read) {
    const auto now = Clock::now();
    figures_->latencies_ms.push_back(
        std::chrono::duration<float, std::milli>(now - c->started).count());
    figures_->last_reply = now;
    ++figures_->by_kind[c->step];
    const Step step = c->step;
    if (o_.follow_replies && (step == kResult || step == kCollect)) {
      ++figures_->ledger[c->ledger_at].uploads;
    }
    const Response r = read ? ParseResponse(c->in) : Response();
    if (!(r.status == 200 && Judge(c, r.body))) {
      ++figures_->failures;
      ++figures_->failures_by_kind[step];
      AfterFailure(c, step, r);
    }
  }

  // The next step after a request that failed. A work request that failed
  // starts again with an assignment, as the client does; a result upload
  // that got no acknowledgment is counted against the unit, and from the
  // second such failure on the next attempt goes to the collection server;
  // one that failed there goes to the work server again.
  void AfterFailure(Client* c, Step step, const Response& r) {
    if (step == kWork) c->step = kAssignment;
    if (!o_.follow_replies || (step != kResult && step != kCollect)) return;
    // An acknowledgment other than 400 is a refusal for good, which Judge
    // has settled already.
    if (r.status == 200 && r.body.size() == 512) return;
    ++figures_->ledger[c->ledger_at].unanswered;
    if (step == kCollect) {
      c->step = kResult;
      return;
    }
    ++c->failed_uploads;
    c->step = c->failed_uploads > 1 && c->unit.cs_ip != 0 ? kCollect : kResult;
  }

  // Opens the ledger entry of a unit the client has just received.
  void Receive(Client* c) {
    c->failed_uploads = 0;
    if (!o_.follow_replies) return;
    LedgerEntry entry;
    entry.digest = tvxcore::UnitDigest(c->unit.data.data(), c->unit.data.size());
    entry.user = c->user;
    entry.ws_ip = c->unit.ws_ip;
    entry.cs_ip = c->unit.cs_ip;
    c->ledger_at = figures_->ledger.size();
    figures_->ledger.push_back(entry);
  }

  // Writes an acknowledgment into the unit's ledger entry.
  void Settle(Client* c, uint32_t ack, uint32_t via) {
    if (!o_.follow_replies) return;
    LedgerEntry& entry = figures_->ledger[c->ledger_at];
    entry.ack = ack;
    entry.acked_via = via;
  }

  // Whether the reply is one the protocol allows, and the client's next step.
  bool Judge(Client* c, const std::string& body) {
    switch (c->step) {
      case kUserId:
        if (body.size() != 8) return false;
        c->user = Get64(body, 0);
        c->challenge = static_cast<uint32_t>(c->user);
        c->step = kAssignment;
        return true;
      case kAssignment:
        if (body.size() != 272 || !AnswerAuthentic(c->challenge, Get32(body, 260))) return false;
        c->assignment = ParseAssignment(body);
        c->step = kWork;
        return true;
      case kWork:
        c->unit = ParseWorkUnit(body);
        // Whatever the outcome, the next unit starts with an assignment.
        c->step = c->unit.type == 200 ? kResult : kAssignment;
        if (c->unit.type == 200) Receive(c);
        return c->unit.type == 200;
      case kResult:
      case kCollect: {
        // Any acknowledgment settles the unit; only 400 is a success.
        if (body.size() != 512) return false;
        const uint32_t ack = Get32(body, 0);
        Settle(c, ack, c->step == kResult ? 300 : 600);
        c->step = kAssignment;
        return ack == 400;
      }
    }
    return false;
  }

  const ProtocolLoadOptions& o_;
  std::vector<Client> clients_;
  Clock::time_point end_;
  ThreadFigures* figures_;
  int epoll_ = -1;
  size_t active_ = 0;
};

}  // namespace

const char* const kRequestKindNames[5] = {"user ID", "assignment", "work", "result", "collection"};

ProtocolLoadFigures RunProtocolLoad(const ProtocolLoadOptions& o) {
  const int threads = std::max(1, std::min(o.threads, o.connections));
  std::vector<ThreadFigures> per_thread(static_cast<size_t>(threads));
  std::vector<std::thread> running;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(o.seconds);
  for (int t = 0; t < threads; ++t) {
    // The connections are shared out as evenly as they go.
    const int clients = o.connections / threads + (t < o.connections % threads ? 1 : 0);
    running.emplace_back([&o, clients, end, figures = &per_thread[static_cast<size_t>(t)]] {
      Worker(o, clients, end, figures).Run();
    });
  }
  for (std::thread& t : running) t.join();

  ProtocolLoadFigures f;
  std::vector<float> all;
  Clock::time_point last = start;
  for (const ThreadFigures& t : per_thread) {
    all.insert(all.end(), t.latencies_ms.begin(), t.latencies_ms.end());
    f.failures += t.failures;
    f.connections += t.connections;
    for (int k = 0; k < 5; ++k) {
      f.by_kind[k] += t.by_kind[k];
      f.failures_by_kind[k] += t.failures_by_kind[k];
    }
    f.ledger.insert(f.ledger.end(), t.ledger.begin(), t.ledger.end());
    last = std::max(last, t.last_reply);
  }
  f.requests = all.size();
  f.seconds = std::chrono::duration<double>(last - start).count();
  if (!all.empty()) {
    const size_t rank = std::min(all.size() - 1, all.size() * 99 / 100);
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(rank), all.end());
    f.p99_ms = all[rank];
  }
  return f;
}

}  // namespace tvxbench
