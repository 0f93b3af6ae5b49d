// One client connection (see session.h).
#include "server/session.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "server/http_reply.h"
#include "server/request_metrics.h"

namespace tvxserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// A client that neither finishes its request nor reads our reply within
// these is gone; its connection must not be held for ever.
constexpr std::chrono::seconds kReadLimit{30};
constexpr std::chrono::seconds kWriteLimit{60};
// After our reply we read what the client still sends (until it closes),
// so that closing with unread data cannot turn into a reset that destroys
// the reply before the client has read it.
constexpr std::chrono::seconds kLingerLimit{5};
constexpr uint32_t kHeaderLimit = 16 * 1024;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, ServerContext& ctx, RequestLog& log, PortRole role)
      : stream_(std::move(socket)), timer_(stream_.get_executor()), ctx_(ctx), log_(log) {
    info_.role = role;
    error_code ec;
    tcp::endpoint local = stream_.socket().local_endpoint(ec);
    if (!ec && local.address().is_v4()) info_.local_ip = local.address().to_v4().to_uint();
    if (!ec) info_.local_port = local.port();
    tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
    peer_ = ec ? std::string("?") : peer.address().to_string() + ":" + std::to_string(peer.port());
  }

  void Start() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(ctx_.config.max_body);
    stream_.expires_after(kReadLimit);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, size_t) {
                              self->OnHeader(ec);
                            });
  }

 private:
  void OnHeader(error_code ec) {
    if (ec) return OnReadFailed(ec);
    // A client that waits for leave to send its body gets it at once.
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      continue_ = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(continue_),
                        [self = shared_from_this()](error_code ec, size_t) {
                          if (ec) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->OnReadFailed(ec);
      self->Handle();
    });
  }

  void OnReadFailed(error_code ec) {
    if (ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset) {
      return Close();  // the client left without (finishing) a request
    }
    if (ec == beast::error::timeout) {
      log_.Line(peer_ + " " + std::string(RoleName(info_.role)) + " - timed out reading request");
      return Close();
    }
    request_done_ = std::chrono::steady_clock::now();
    const bool too_large = ec == http::error::body_limit || ec == http::error::header_limit;
    method_ = "-";
    reply_ = HttpRefusal(too_large ? 413 : 400, "unreadable request: " + ec.message());
    Send();
  }

  void Handle() {
    request_done_ = std::chrono::steady_clock::now();
    const auto& request = parser_->get();
    method_ = std::string(request.method_string());
    target_ = std::string(request.target());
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
        } else {
          reply_ = Dispatch(ctx_, info_, body, target_);
        }
        break;
    }
    if (fault_.kind == FaultKind::kWrongAnswer && info_.kind == RequestKind::kAssignment) {
      SpoilAnswer(&reply_);
    }
    if (fault_.kind == FaultKind::kStall) {
      timer_.expires_after(std::chrono::milliseconds(fault_.argument));
      timer_.async_wait([self = shared_from_this()](error_code) { self->Send(); });
      return;
    }
    Send();
  }

  void Send() {
    out_ = FormatReply(reply_, fault_);
    stream_.expires_after(kWriteLimit);
    asio::async_write(stream_, asio::buffer(out_), [self = shared_from_this()](error_code ec, size_t) {
      self->Log(ec ? "reply not delivered: " + ec.message() : std::string());
      self->Linger();
    });
  }

  void Linger() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerLimit);
    stream_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->Close();
      self->Linger();
    });
  }

  void Close() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  void Log(const std::string& outcome) {
    std::string line = peer_ + " " + std::string(RoleName(info_.role)) + " " + method_ + " " +
                       (target_.empty() ? "-" : target_) + " " +
                       std::string(KindName(info_.kind));
    if (fault_.kind != FaultKind::kClose) {
      line += " " + std::to_string(reply_.status) + " " + std::to_string(reply_.body.size());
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
    CountRequest(ctx_.metrics, info_.kind, fault_, reply_, fault_.kind != FaultKind::kClose,
                 taken.count());
  }

  beast::tcp_stream stream_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  ServerContext& ctx_;
  RequestLog& log_;
  RequestInfo info_;
  std::string peer_;
  std::string method_;
  std::string target_;
  Fault fault_;
  Reply reply_;
  std::string continue_;
  std::string out_;
  // When the request was complete (or found unreadable): its latency runs from here.
  std::chrono::steady_clock::time_point request_done_ = std::chrono::steady_clock::now();
  char drain_[1024];
};

}  // namespace

void StartSession(tcp::socket socket, ServerContext& ctx, RequestLog& log, PortRole role) {
  std::make_shared<Session>(std::move(socket), ctx, log, role)->Start();
}

}  // namespace tvxserver
