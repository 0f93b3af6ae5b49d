// Acceptors for the server's ports (see listener.h).
#include "server/listener.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <algorithm>
#include <chrono>

#include "server/session.h"

namespace tvxserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

bool Listener::Listen(const std::string& address, uint16_t port, PortRole role, uint16_t* bound,
                      std::string* error) {
  boost::system::error_code ec;
  asio::ip::address ip = asio::ip::make_address(address, ec);
  // Packets carry IPv4 addresses only: the server names itself in them.
  if (ec || !ip.is_v4()) {
    *error = "bad listen address " + address + " (an IPv4 address is needed)";
    return false;
  }
  auto entry = std::make_unique<Port>(Port{tcp::acceptor(io_), role});
  tcp::acceptor& acceptor = entry->acceptor;
  tcp::endpoint endpoint(ip, port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "cannot listen on " + address + ":" + std::to_string(port) + ": " + ec.message();
    return false;
  }
  *bound = acceptor.local_endpoint().port();
  ports_.push_back(std::move(entry));
  // One accept waits per I/O thread: under load, connections are taken off
  // the listen queue by every thread at once, not one after the other.
  for (unsigned i = 0; i < std::max(1u, ctx_.config.threads); ++i) Accept(ports_.back().get());
  return true;
}

void Listener::Accept(Port* port) {
  // Each connection gets a strand of its own, so its handlers never run at
  // the same time on the I/O threads. The accept itself tells the peer's
  // address, which every connection needs (caps, log): no second call asks.
  auto peer = std::make_shared<tcp::endpoint>();
  port->acceptor.async_accept(
      asio::make_strand(io_), *peer,
      [this, port, peer](boost::system::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !port->acceptor.is_open()) return;
        if (ec) {
          // Out of descriptors, most likely: give sessions a moment to end
          // instead of spinning on the failing accept.
          log_.Line("accept failed: " + ec.message());
          auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(50));
          timer->async_wait([this, port, timer](boost::system::error_code) { Accept(port); });
          return;
        }
        // The next accept waits before this connection is set up, so that
        // another thread can take the next one in the meantime.
        Accept(port);
        Admit(std::move(socket), *peer, port->role);
      });
}

void Listener::Admit(tcp::socket socket, const tcp::endpoint& peer, PortRole role) {
  // Over a cap the connection is closed at once, before a byte is read: a
  // refusal costs no more than the accept, so a flood cannot stall this
  // loop, and the client, which takes any failed conversation as a reason
  // to back off and retry, does just that.
  const uint32_t address = peer.address().is_v4() ? peer.address().to_v4().to_uint() : 0;
  ConnectionLimits::Slot slot;
  // The caps are for clients: the admin listener (loopback unless the
  // operator says otherwise) is how the operator sees a flood, so it must
  // not be shut out by one. Its sessions keep the deadline and the budget.
  if (role != PortRole::kAdmin &&
      ctx_.limits.connections.Admit(address, ctx_.config.max_connections,
                                    ctx_.config.max_per_address, &slot) !=
      ConnectionLimits::Verdict::kAdmitted) {
    boost::system::error_code ignored;
    socket.close(ignored);
    return;
  }
  StartSession(std::move(socket), peer, ctx_, log_, role, std::move(slot), handlers_);
}

void Listener::Stop() {
  for (auto& port : ports_) {
    boost::system::error_code ec;
    port->acceptor.close(ec);
  }
}

}  // namespace tvxserver
