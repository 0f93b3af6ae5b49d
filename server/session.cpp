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
constexpr uint32_t kHeaderLimit = 16 * 1024;

ForwardedFields ForwardedFor(const http::request<http::string_body>& request) {
  ForwardedFields fields;
  for (auto [at, end] = request.equal_range("X-Forwarded-For"); at != end; ++at) {
    fields.emplace_back(at->value().data(), at->value().size());
  }
  return fields;
}

// The kinds whose handlers change the state, and so wait until their
// change is committed (state_store.h): they run on a handler thread.
bool WaitsForCommit(RequestKind kind) {
  switch (kind) {
    case RequestKind::kUserId:
    case RequestKind::kWork:
    case RequestKind::kResult:
    case RequestKind::kCollect:
      return true;
    default:
      return false;
  }
}

double SteadySeconds() {
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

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
    // The deadline counts from accept and covers the request, its handling,
    // the reply and the linger: a client that trickles a byte now and then
    // gains nothing by it.
    deadline_ = Clock::now() + std::chrono::seconds(ctx_.config.connection_deadline);
    ArmDeadline();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(ctx_.config.max_body);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, size_t) {
                              self->OnHeader(ec);
                            });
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
    if (!replied_) {
      ctx_.limits.deadline_hits.Add();
      log_.Line(peer_ + " " + std::string(RoleName(info_.role)) + " - deadline passed");
    }
    Close();
  }

  void OnHeader(error_code ec) {
    if (ec) return OnReadFailed(ec);
    method_ = std::string(parser_->get().method_string());
    target_ = std::string(parser_->get().target());
    // The announced body is reserved before a byte of it is read; a body
    // of unknown length (chunked) is reserved as it grows.
    if (auto length = parser_->content_length(); length && !reservation_.Resize(*length)) {
      return RefuseForMemory();
    }
    // A client that waits for leave to send its body gets it at once.
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      continue_ = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(continue_),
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

  void RefuseForMemory() {
    ctx_.limits.refused_memory.Add();
    parser_.reset();
    reply_ = HttpRefusal(503, "memory budget full");
    Send();
  }

  void OnReadFailed(error_code ec) {
    if (closed_ || ec == asio::error::operation_aborted) return Close();
    if (ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset) {
      return Close();  // the client left without (finishing) a request
    }
    request_done_ = std::chrono::steady_clock::now();
    const bool body_too_large = ec == http::error::body_limit;
    const bool too_large = body_too_large || ec == http::error::header_limit;
    if (body_too_large) ctx_.limits.body_too_large.Add();
    if (method_.empty()) method_ = "-";
    parser_.reset();
    reply_ = HttpRefusal(too_large ? 413 : 400, "unreadable request: " + ec.message());
    Send();
  }

  void Handle() {
    request_done_ = std::chrono::steady_clock::now();
    const auto& request = parser_->get();
    const std::string& body = request.body();
    if (request.method() == http::verb::post) {
      info_.kind = KindOfPost(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    } else if (request.method() == http::verb::get) {
      std::string path = target_;
      // A request through a proxy may carry the absolute form of the URL.
      if (path.rfind("http://", 0) == 0) {
        size_t slash = path.find('/', 7);
        path = slash == std::string::npos ? "/" : path.substr(slash);
      }
      target_ = path;
      info_.kind = KindOfGet(path);
    }

    // An address over its rate is told to come back later: a client backs
    // off and retries after a 503 (a user-ID reply has no room for any
    // other refusal, and a work request refused in a packet looks to the
    // client like a server that cannot authenticate it).
    const ServerConfig& config = ctx_.config;
    const uint32_t client = RequestingAddress(config.trusted_fronts, peer_ip_, ForwardedFor(request));
    if (client != peer_ip_) peer_ = asio::ip::address_v4(client).to_string() + " via " + peer_;
    if (!ctx_.limits.AllowRequest(info_.kind, client, SteadySeconds(), config.user_id_rate,
                                  config.user_id_burst, config.work_rate, config.work_burst)) {
      reply_ = HttpRefusal(503, "rate limited");
      return Send();
    }

    fault_ = ctx_.faults.Pick(info_.kind, info_.role);
    switch (fault_.kind) {
      case FaultKind::kClose:
        Log("closed without reply");
        return Close();
      case FaultKind::kStatus:
        reply_ = HttpRefusal(fault_.argument, "forced status");
        break;
      case FaultKind::kType:
        reply_ = TypeOnlyReply(fault_.argument);
        break;
      default:
        if (request.method() != http::verb::post && request.method() != http::verb::get) {
          reply_ = HttpRefusal(405, "method not served");
        } else if (request.method() == http::verb::get && info_.kind == RequestKind::kOther) {
          reply_ = HttpRefusal(404, "no such path");
        } else if (WaitsForCommit(info_.kind)) {
          return DispatchOnHandlerThread();
        } else {
          reply_ = Dispatch(ctx_, info_, body, target_);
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
      self->reply_ = Dispatch(self->ctx_, self->info_, self->parser_->get().body(), self->target_);
      asio::post(self->socket_.get_executor(), [self] { self->Answer(); });
    });
  }

  // The reply is made: spoiled or stalled as the fault plan says, then sent.
  void Answer() {
    if (fault_.kind == FaultKind::kWrongAnswer && info_.kind == RequestKind::kAssignment) {
      SpoilAnswer(&reply_);
    }
    if (fault_.kind == FaultKind::kStall) {
      timer_.expires_after(std::chrono::milliseconds(fault_.argument));
      timer_.async_wait([self = shared_from_this()](error_code ec) {
        if (!ec) self->Send();
      });
      return;
    }
    Send();
  }

  void Send() {
    if (closed_) return;
    // The request is answered: its body and read buffer go, and the
    // reservation is moved over to the reply's bytes.
    parser_.reset();
    buffer_ = beast::flat_buffer();
    out_ = FormatReply(reply_, fault_);
    reply_size_ = reply_.body.size();
    reply_type_ = ReplyPacketType(info_.kind, fault_, reply_);
    std::string().swap(reply_.body);
    if (!reservation_.Resize(out_.size())) {
      ctx_.limits.refused_memory.Add();
      reply_ = HttpRefusal(503, "memory budget full");
      reply_size_ = 0;
      reply_type_ = 0;
      fault_ = Fault();
      out_ = FormatReply(reply_, fault_);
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
    asio::async_write(socket_, asio::buffer(out_), [self = shared_from_this()](error_code ec, size_t) {
      if (self->closed_) return;
      self->replied_ = true;
      self->Log(ec ? "reply not delivered: " + ec.message() : std::string());
      self->Linger();
    });
  }

  void Linger() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    send_shut_ = true;
    out_.clear();
    reservation_.Release();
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

  void Log(const std::string& outcome) {
    std::string line = peer_ + " " + std::string(RoleName(info_.role)) + " " +
                       (method_.empty() ? "-" : method_) + " " + (target_.empty() ? "-" : target_) +
                       " " + std::string(KindName(info_.kind));
    if (fault_.kind != FaultKind::kClose) {
      line += " " + std::to_string(reply_.status) + " " + std::to_string(reply_size_);
    }
    if (!reply_.note.empty()) line += " " + reply_.note;
    if (fault_.kind != FaultKind::kNone) {
      line += " [fault " + std::string(FaultName(fault_.kind));
      if (fault_.argument != 0) line += " " + std::to_string(fault_.argument);
      line += "]";
    }
    if (!outcome.empty()) line += " " + outcome;
    log_.Line(line);
    const std::chrono::duration<double> taken = std::chrono::steady_clock::now() - request_done_;
    CountRequest(ctx_.metrics, info_.kind, fault_, reply_.status, reply_type_,
                 fault_.kind != FaultKind::kClose, taken.count());
  }

  // Every handler runs on the connection's strand (the socket's executor),
  // so none of these is touched by two threads at once. The one exception
  // is a request handed to a handler thread: that thread reads the request
  // and writes reply_ while the strand leaves both alone, and hands back
  // by posting to the strand.
  tcp::socket socket_;
  asio::steady_timer deadline_timer_;
  asio::steady_timer timer_;  // a stalled reply, then the linger bound
  Clock::time_point deadline_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  ServerContext& ctx_;
  RequestLog& log_;
  ConnectionLimits::Slot slot_;
  HandlerThreads& handlers_;
  MemoryBudget::Reservation reservation_;
  RequestInfo info_;
  uint32_t peer_ip_ = 0;
  std::string peer_;
  std::string method_;
  std::string target_;
  Fault fault_;
  Reply reply_;
  size_t reply_size_ = 0;
  uint32_t reply_type_ = 0;  // the reply's type word (request_metrics.h), 0 for none
  std::string continue_;
  std::string out_;
  bool replied_ = false;
  bool send_shut_ = false;  // the reply is out and our sending side shut
  bool closed_ = false;
  // When the request was complete (or found unreadable): its latency runs from here.
  std::chrono::steady_clock::time_point request_done_ = std::chrono::steady_clock::now();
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
