// One client connection (see session.h).
#include "server/session.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "server/forwarded_for.h"
#include "server/http_reply.h"
#include "server/request_metrics.h"

namespace tvxserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// After our reply we read what the client still sends (until it closes),
// so that closing with unread data cannot turn into a reset that destroys
// the reply before the client has read it. That wait has its own bound,
// inside the connection's deadline.
constexpr std::chrono::seconds kLingerLimit{5};
// Counted in bytes: 16384 for the request line and header fields together. Going over it is
// answered with 413, like a body that is too large.
constexpr uint32_t kHeaderLimit = 16 * 1024;

// How long before its deadline a connection stops being kept open: half
// the deadline. A reply made later says "Connection: close" and the
// connection ends after it. A front that keeps idle connections for less
// than this (nginx's keepalive_timeout) has dropped a connection before the
// deadline can close it under a request it is just sending, and a request
// that comes on a kept connection still has at least this long, less the
// front's idle time, to be answered.
Clock::duration KeepAliveMargin(uint32_t deadline_seconds) {
  return std::chrono::milliseconds(uint64_t{deadline_seconds} * 1000 / 2);
}

ForwardedFields ForwardedFor(const http::request<http::string_body>& request) {
  ForwardedFields fields;
  for (auto [at, end] = request.equal_range("X-Forwarded-For"); at != end; ++at) {
    fields.emplace_back(at->value().data(), at->value().size());
  }
  return fields;
}

// The kinds whose handlers change the state, and so wait until their
// change is committed (state_store.h), and the pages, each several reads
// of a store that may be a database server away: they run on a handler
// thread, so that no I/O thread waits for the store.
bool WaitsForCommit(RequestKind kind) {
  switch (kind) {
    case RequestKind::kUserId:
    case RequestKind::kWork:
    case RequestKind::kResult:
    case RequestKind::kCollect:
    case RequestKind::kPage:
      return true;
    default:
      return false;
  }
}

double SteadySeconds() {
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// What belongs to one request on a connection, from its first byte to its
// log line; a kept connection starts the next request with a fresh one.
struct Exchange {
  std::string peer;  // who asked: the connection's peer, or the client a trusted front names
  std::string method;
  std::string target;
  Fault fault;
  Reply reply;
  size_t reply_size = 0;
  uint32_t reply_type = 0;  // the reply's type word (request_metrics.h), 0 for none
  std::string continue_text;
  // The request was read whole, and HTTP/1.1 without "Connection: close":
  // the client may send another on this connection.
  bool client_keeps = false;
  bool head_only = false;  // HEAD: the reply's head, its length, no body
  // When the request was complete (or found unreadable): its latency runs from here.
  Clock::time_point request_done = Clock::now();
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const tcp::endpoint& peer, ServerContext& ctx, RequestLog& log,
          PortRole role, ConnectionLimits::Slot slot, HandlerThreads& handlers)
      : socket_(std::move(socket)),
        deadline_timer_(socket_.get_executor()),
        timer_(socket_.get_executor()),
        ctx_(ctx),
        log_(log),
        slot_(std::move(slot)),
        handlers_(handlers),
        reservation_(ctx.limits.memory.Open(ctx.config.memory_budget)) {
    info_.role = role;
    error_code ec;
    tcp::endpoint local = socket_.local_endpoint(ec);
    if (!ec && local.address().is_v4()) info_.local_ip = local.address().to_v4().to_uint();
    if (!ec) info_.local_port = local.port();
    if (peer.address().is_v4()) peer_ip_ = peer.address().to_v4().to_uint();
    peer_ = peer.address().to_string() + ":" + std::to_string(peer.port());
  }

  void Start() {
    // The deadline counts from accept and covers every request, its
    // handling, the reply and the linger: a client that trickles a byte now
    // and then, or keeps the connection busy with requests, gains nothing
    // by it.
    const uint32_t seconds = ctx_.config.connection_deadline;
    deadline_ = Clock::now() + std::chrono::seconds(seconds);
    keep_until_ = deadline_ - KeepAliveMargin(seconds);
    ArmDeadline();
    ReadRequest();
  }

 private:
  void ArmDeadline() {
    deadline_timer_.expires_at(deadline_);
    deadline_timer_.async_wait([weak = weak_from_this()](error_code ec) {
      if (ec) return;  // cancelled: the session ended, or its deadline moved
      if (auto self = weak.lock()) self->OnDeadline();
    });
  }

  void OnDeadline() {
    if (closed_) return;
    // A kept connection that waits for a next request which never began is
    // ended here as it should be; one cut with a request unanswered, or
    // before its first request was in, is what the deadline defends against.
    const bool idle = answered_ > 0 && awaiting_request_ && buffer_.size() == 0;
    if (!idle && !lingering_) {
      ctx_.limits.deadline_hits.Add();
      log_.Line(peer_ + " " + std::string(RoleName(info_.role)) + " - deadline passed");
    }
    Close();
  }

  // Waits for the next request's head. Bytes the client sent with the last
  // request (pipelined) are in buffer_ already, and are parsed first.
  void ReadRequest() {
    x_ = Exchange();
    x_.peer = peer_;
    info_.kind = RequestKind::kOther;
    awaiting_request_ = true;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(ctx_.config.max_body);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, size_t) {
                              self->OnHeader(ec);
                            });
  }

  void OnHeader(error_code ec) {
    if (ec) return OnReadFailed(ec);
    awaiting_request_ = false;
    x_.method = std::string(parser_->get().method_string());
    x_.target = std::string(parser_->get().target());
    // The announced body is reserved before a byte of it is read; a body
    // of unknown length (chunked) is reserved as it grows.
    if (auto length = parser_->content_length(); length && !reservation_.Resize(*length)) {
      return RefuseForMemory();
    }
    // A client that waits for leave to send its body gets it at once.
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      x_.continue_text = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(x_.continue_text),
                        [self = shared_from_this()](error_code ec, size_t) {
                          if (ec) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (parser_->is_done()) return Handle();
    http::async_read_some(socket_, buffer_, *parser_,
                          [self = shared_from_this()](error_code ec, size_t) {
                            self->OnBodyPart(ec);
                          });
  }

  void OnBodyPart(error_code ec) {
    if (ec) return OnReadFailed(ec);
    const uint64_t held = parser_->get().body().size();
    if (held > reservation_.bytes() && !reservation_.Resize(held)) return RefuseForMemory();
    ReadBody();
  }

  // The body is left unread, so the connection cannot carry another
  // request: the refusal closes it (client_keeps stays false).
  void RefuseForMemory() {
    ctx_.limits.refused_memory.Add();
    parser_.reset();
    x_.reply = HttpRefusal(503, "memory budget full");
    Send();
  }

  void OnReadFailed(error_code ec) {
    if (closed_ || ec == asio::error::operation_aborted) return Close();
    if (ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset) {
      // The client left without (finishing) a request; on a kept
      // connection, most often after its last one, as it may.
      return Close();
    }
    // Where an unreadable request ends is unknown, and with it where a next
    // one would begin: the refusal closes the connection.
    awaiting_request_ = false;
    x_.request_done = Clock::now();
    const bool body_too_large = ec == http::error::body_limit;
    const bool too_large = body_too_large || ec == http::error::header_limit;
    if (body_too_large) ctx_.limits.body_too_large.Add();
    if (x_.method.empty()) x_.method = "-";
    parser_.reset();
    x_.reply = HttpRefusal(too_large ? 413 : 400, "unreadable request: " + ec.message());
    Send();
  }

  void Handle() {
    x_.request_done = Clock::now();
    const auto& request = parser_->get();
    const std::string& body = request.body();
    // HTTP/1.0 closes after every reply (its keep-alive extension is not
    // served: the protocol's clients speak HTTP/1.1).
    x_.client_keeps = request.version() == 11 && request.keep_alive();
    if (request.method() == http::verb::post) {
      info_.kind = KindOfPost(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    } else if (request.method() == http::verb::get || request.method() == http::verb::head) {
      std::string path = x_.target;
      // A request through a proxy may carry the absolute form of the URL.
      if (path.rfind("http://", 0) == 0) {
        size_t slash = path.find('/', 7);
        path = slash == std::string::npos ? "/" : path.substr(slash);
      }
      x_.target = path;
      info_.kind = KindOfGet(path);
      // HEAD is answered for the pages only (a browser or a link checker
      // asks it); elsewhere it is refused as before.
      x_.head_only = request.method() == http::verb::head;
      if (x_.head_only && info_.kind != RequestKind::kPage) info_.kind = RequestKind::kOther;
    }

    // An address over its rate is told to come back later: a client backs
    // off and retries after a 503 (a user-ID reply has no room for any
    // other refusal, and a work request refused in a packet looks to the
    // client like a server that cannot authenticate it). The connection
    // may stay: behind a front it carries other clients' requests too.
    const ServerConfig& config = ctx_.config;
    const uint32_t client = RequestingAddress(config.trusted_fronts, peer_ip_, ForwardedFor(request));
    if (client != peer_ip_) x_.peer = asio::ip::address_v4(client).to_string() + " via " + peer_;
    if (!ctx_.limits.AllowRequest(info_.kind, client, SteadySeconds(), config.user_id_rate,
                                  config.user_id_burst, config.work_rate, config.work_burst)) {
      x_.reply = HttpRefusal(503, "rate limited");
      return Send();
    }

    x_.fault = ctx_.faults.Pick(info_.kind, info_.role);
    switch (x_.fault.kind) {
      case FaultKind::kClose:
        Log("closed without reply");
        return Close();
      case FaultKind::kStatus:
        x_.reply = HttpRefusal(x_.fault.argument, "forced status");
        break;
      case FaultKind::kType:
        x_.reply = TypeOnlyReply(x_.fault.argument);
        break;
      default:
        if (request.method() != http::verb::post && request.method() != http::verb::get &&
            !(x_.head_only && info_.kind == RequestKind::kPage)) {
          x_.reply = HttpRefusal(405, "method not served");
        } else if (request.method() == http::verb::get && info_.kind == RequestKind::kOther) {
          x_.reply = HttpRefusal(404, "no such path");
        } else if (WaitsForCommit(info_.kind)) {
          return DispatchOnHandlerThread();
        } else {
          x_.reply = Dispatch(ctx_, info_, body, x_.target);
        }
        break;
    }
    Answer();
  }

  // The handler blocks its thread until the commit; meanwhile nothing on
  // the connection's strand touches the request or the reply (the deadline
  // may close the socket, which Send then finds).
  void DispatchOnHandlerThread() {
    handlers_.Post([self = shared_from_this()] {
      self->x_.reply =
          Dispatch(self->ctx_, self->info_, self->parser_->get().body(), self->x_.target);
      asio::post(self->socket_.get_executor(), [self] { self->Answer(); });
    });
  }

  // The reply is made: spoiled or stalled as the fault plan says, then sent.
  void Answer() {
    if (x_.fault.kind == FaultKind::kWrongAnswer && info_.kind == RequestKind::kAssignment) {
      SpoilAnswer(&x_.reply);
    }
    if (x_.fault.kind == FaultKind::kStall) {
      timer_.expires_after(std::chrono::milliseconds(x_.fault.argument));
      timer_.async_wait([self = shared_from_this()](error_code ec) {
        if (!ec) self->Send();
      });
      return;
    }
    Send();
  }

  void Send() {
    if (closed_) return;
    // The connection stays for another request only when the client keeps
    // it, the reply's form leaves it in step, and the reply can be out (at
    // the slowest line we serve) before the connection's keeping time is
    // over: a kept connection never outlives its deadline because of a
    // large reply.
    const auto slowest_out =
        Clock::now() + std::chrono::seconds(x_.reply.body.size() / kSlowestLineBytesPerSecond);
    bool keep = x_.client_keeps && FormKeepsConnection(x_.fault) && slowest_out <= keep_until_;
    // The request is answered: its body goes, and the reservation is moved
    // over to the reply's bytes. The read buffer goes too unless the
    // connection is kept: then it may hold the start of the next request.
    parser_.reset();
    if (keep) {
      buffer_.shrink_to_fit();
    } else {
      buffer_ = beast::flat_buffer();
    }
    out_ = FormatReply(x_.reply, x_.fault, keep);
    // A HEAD reply is the GET's head, Content-Length and all, without the
    // body; only the normal form is cut (the broken forms close anyway).
    if (x_.head_only && FormKeepsConnection(x_.fault) && out_.size() >= x_.reply.body.size()) {
      out_.resize(out_.size() - x_.reply.body.size());
    }
    x_.reply_size = x_.reply.body.size();
    x_.reply_type = ReplyPacketType(info_.kind, x_.fault, x_.reply);
    std::string().swap(x_.reply.body);
    if (!reservation_.Resize(out_.size())) {
      // Memory is short: the connection goes too, and with it its buffer.
      ctx_.limits.refused_memory.Add();
      keep = false;
      buffer_ = beast::flat_buffer();
      x_.reply = HttpRefusal(503, "memory budget full");
      x_.reply_size = 0;
      x_.reply_type = 0;
      x_.fault = Fault();
      out_ = FormatReply(x_.reply, x_.fault);
      reservation_.Release();  // a refusal is a few bytes of fixed text
    }
    // A large reply (a core bundle) gets the time it takes on the slowest
    // line we serve, even past the deadline: set once, by its size.
    const auto needed =
        Clock::now() + std::chrono::seconds(out_.size() / kSlowestLineBytesPerSecond);
    if (needed > deadline_) {
      deadline_ = needed;
      ArmDeadline();
    }
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this(), keep](error_code ec, size_t) {
                        if (self->closed_) return;
                        ++self->answered_;
                        self->Log(ec ? "reply not delivered: " + ec.message() : std::string());
                        if (ec || !keep) return self->Linger();
                        self->out_.clear();
                        self->reservation_.Release();
                        self->ReadRequest();
                      });
  }

  void Linger() {
    lingering_ = true;
    // The reply's bytes go back to the budget before the client can see
    // the end of the reply: a client that asks again once it has read to
    // the end (an operator's scraper) finds them returned.
    out_.clear();
    reservation_.Release();
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    send_shut_ = true;
    timer_.expires_at(std::min(deadline_, Clock::now() + kLingerLimit));
    timer_.async_wait([weak = weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->Close();
    });
    Drain();
  }

  void Drain() {
    socket_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](error_code ec, size_t) {
      if (ec || self->closed_) return self->Close();
      self->Drain();
    });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    deadline_timer_.cancel();
    timer_.cancel();
    // After the linger our side is shut already; a second shutdown would
    // only cost a call on every connection.
    if (!send_shut_) socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  // One line and one count per request, however many a connection carries.
  void Log(const std::string& outcome) {
    std::string line = x_.peer + " " + std::string(RoleName(info_.role)) + " " +
                       (x_.method.empty() ? "-" : x_.method) + " " +
                       (x_.target.empty() ? "-" : x_.target) + " " +
                       std::string(KindName(info_.kind));
    if (x_.fault.kind != FaultKind::kClose) {
      line += " " + std::to_string(x_.reply.status) + " " + std::to_string(x_.reply_size);
    }
    if (!x_.reply.note.empty()) line += " " + x_.reply.note;
    if (x_.fault.kind != FaultKind::kNone) {
      line += " [fault " + std::string(FaultName(x_.fault.kind));
      if (x_.fault.argument != 0) line += " " + std::to_string(x_.fault.argument);
      line += "]";
    }
    if (!outcome.empty()) line += " " + outcome;
    log_.Line(line);
    const std::chrono::duration<double> taken = Clock::now() - x_.request_done;
    CountRequest(ctx_.metrics, info_.kind, x_.fault, x_.reply.status, x_.reply_type,
                 x_.fault.kind != FaultKind::kClose, taken.count());
  }

  // Every handler runs on the connection's strand (the socket's executor),
  // so none of these is touched by two threads at once. The one exception
  // is a request handed to a handler thread: that thread reads the request
  // (parser_, info_, x_.target) and writes x_.reply while the strand leaves
  // them alone, and hands back by posting to the strand.
  tcp::socket socket_;
  asio::steady_timer deadline_timer_;
  asio::steady_timer timer_;  // a stalled reply, then the linger bound
  Clock::time_point deadline_;
  Clock::time_point keep_until_;  // replies after this close the connection
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  ServerContext& ctx_;
  RequestLog& log_;
  ConnectionLimits::Slot slot_;
  HandlerThreads& handlers_;
  MemoryBudget::Reservation reservation_;
  RequestInfo info_;
  uint32_t peer_ip_ = 0;
  std::string peer_;  // the connection's peer, address:port
  Exchange x_;        // the request in progress, or the last one
  std::string out_;
  uint64_t answered_ = 0;         // replies written on this connection
  bool awaiting_request_ = false;  // waiting for a request's head
  bool lingering_ = false;  // the last reply is out; waiting for the client to close
  bool send_shut_ = false;  // the reply is out and our sending side shut
  bool closed_ = false;
  // Receives what the client sends after the reply; the contents are ignored.
  char drain_[1024];
};

}  // namespace

void StartSession(tcp::socket socket, const tcp::endpoint& peer, ServerContext& ctx,
                  RequestLog& log, PortRole role, ConnectionLimits::Slot slot,
                  HandlerThreads& handlers) {
  std::make_shared<Session>(std::move(socket), peer, ctx, log, role, std::move(slot), handlers)
      ->Start();
}

}  // namespace tvxserver
