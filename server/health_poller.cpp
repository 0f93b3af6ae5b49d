// The health checks of the work servers (see health_poller.h).
#include "server/health_poller.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <memory>
#include <string>

#include "wire/dotted_quad.h"

namespace tvxserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// One GET /health: connect, ask, read a bounded reply, report whether it
// was a 200. The stream's time limit covers every step.
class HealthCheck : public std::enable_shared_from_this<HealthCheck> {
 public:
  HealthCheck(asio::io_context& io, uint32_t ip, uint16_t port, std::function<void(bool)> done)
      : stream_(io), endpoint_(asio::ip::address_v4(ip), port), done_(std::move(done)) {
    request_.method(http::verb::get);
    request_.target("/health");
    request_.version(11);
    request_.set(http::field::host, std::string(FormatDottedQuad(ip).text) + ":" +
                                        std::to_string(port));
    request_.set(http::field::connection, "close");
    request_.set(http::field::user_agent, "tvx-server health check");
    parser_.header_limit(kHealthHeadLimit);
    parser_.body_limit(kHealthBodyLimit);
  }

  void Start() {
    stream_.expires_after(kHealthCheckTimeout);
    stream_.async_connect(endpoint_, [self = shared_from_this()](error_code ec) {
      if (ec) return self->Finish(false);
      http::async_write(self->stream_, self->request_, [self](error_code ec, size_t) {
        if (ec) return self->Finish(false);
        // The head is read by itself first: the parser refuses a declared
        // length over the body limit only when it stops at the head's end,
        // and a whole-message read that finds the body in the same packet
        // runs on past that refusal and takes the body whole.
        http::async_read_header(
            self->stream_, self->buffer_, self->parser_, [self](error_code ec, size_t) {
              if (ec) return self->Finish(false);
              http::async_read(self->stream_, self->buffer_, self->parser_,
                               [self](error_code ec, size_t) {
                                 self->Finish(!ec && self->parser_.get().result_int() == 200);
                               });
            });
      });
    });
  }

 private:
  void Finish(bool healthy) {
    error_code ignored;
    stream_.socket().close(ignored);
    done_(healthy);
  }

  beast::tcp_stream stream_;
  tcp::endpoint endpoint_;
  std::function<void(bool)> done_;
  http::request<http::empty_body> request_;
  beast::flat_buffer buffer_;
  http::response_parser<http::string_body> parser_;
};

}  // namespace

HealthPoller::HealthPoller(WorkServerPool& pool, std::chrono::seconds interval)
    : pool_(pool), interval_(interval) {}

HealthPoller::~HealthPoller() { Stop(); }

void HealthPoller::Start(uint16_t own_port) {
  if (thread_.joinable() || pool_.empty()) return;
  thread_ = std::thread([this, own_port] { Run(own_port); });
}

void HealthPoller::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Cuts short a round in progress; a round that begins after this sees
  // stopping_ first.
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

void HealthPoller::Run(uint16_t own_port) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    lock.unlock();
    CheckRound(own_port);
    lock.lock();
    wake_.wait_for(lock, interval_, [this] { return stopping_; });
  }
}

void HealthPoller::CheckRound(uint16_t own_port) {
  io_.restart();
  {
    // Stop() may have stopped the context just before the restart above.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
  }
  for (size_t i = 0; i < pool_.size(); ++i) {
    const WorkServerSpec& spec = pool_.spec(i);
    const uint16_t port = spec.health_port != 0 ? spec.health_port : own_port;
    std::make_shared<HealthCheck>(io_, spec.health_ip, port,
                                  [this, i](bool healthy) { pool_.SetHealthy(i, healthy); })
        ->Start();
  }
  io_.run();
}

}  // namespace tvxserver
