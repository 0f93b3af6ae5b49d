// The listening side: one acceptor per port (the primary and the secondary
// assignment-server port, which both serve every protocol request since one
// process is all the servers, and the admin port for the operator's views)
// and one session per connection. A session
// reads a request, passes it through the fault plan and its handler,
// writes the reply, and reads the next one while HTTP/1.1 keeps the
// connection open (session.h says when it ends).
// The listener also owns the handler threads, on which the requests that
// wait for a commit run.
#ifndef TVX_SERVER_LISTENER_H
#define TVX_SERVER_LISTENER_H

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/handler_threads.h"
#include "server/request_log.h"
#include "server/server_context.h"

namespace tvxserver {

class Listener {
 public:
  Listener(boost::asio::io_context& io, ServerContext& ctx, RequestLog& log)
      : io_(io), ctx_(ctx), log_(log) {}

  // Binds and starts accepting; *bound receives the port actually taken
  // (port 0 asks the system for a free one).
  bool Listen(const std::string& address, uint16_t port, PortRole role, uint16_t* bound,
              std::string* error);

  // Stops accepting; sessions in progress end with the I/O context.
  void Stop();

  // Handler threads at most: as many requests as this can wait for a
  // commit at once, and so go into one group commit. A blocked thread
  // costs only its stack; too few of them would make the commits small and
  // many.
  static constexpr unsigned kHandlerThreads = 128;

 private:
  struct Port {
    boost::asio::ip::tcp::acceptor acceptor;
    PortRole role;
  };
  void Accept(Port* port);
  // Starts a session for a new connection, or closes it when it would pass
  // a connection cap.
  void Admit(boost::asio::ip::tcp::socket socket, const boost::asio::ip::tcp::endpoint& peer,
             PortRole role);

  boost::asio::io_context& io_;
  ServerContext& ctx_;
  RequestLog& log_;
  std::vector<std::unique_ptr<Port>> ports_;
  // Last: destroyed first, it ends (joins) the handler threads while
  // everything their requests use still exists.
  HandlerThreads handlers_{kHandlerThreads};
};

}  // namespace tvxserver

#endif  // TVX_SERVER_LISTENER_H
