// One client connection: read an HTTP request (bounded in size, in the
// memory it may take and in time), answer it (through the rate limits and
// the fault plan), log it; then read the next request on the same
// connection when HTTP/1.1 lets it stay open, or close. Every connection
// has one fixed deadline from accept to close that no traffic moves; replies
// in the last part of it close the connection, so that a front reusing it
// never sends a request into a close. A request whose handler waits for
// its change to be committed runs on a handler thread, so that no I/O
// thread is held by a commit.
#ifndef TVX_SERVER_SESSION_H
#define TVX_SERVER_SESSION_H

#include <boost/asio/ip/tcp.hpp>

#include "server/handler_threads.h"
#include "server/limits.h"
#include "server/request_log.h"
#include "server/server_context.h"

namespace tvxserver {

// peer is where the connection comes from (as the accept told it). The
// session holds slot (its place under the connection caps) until it ends;
// handlers runs the handlers that wait for a commit.
void StartSession(boost::asio::ip::tcp::socket socket, const boost::asio::ip::tcp::endpoint& peer,
                  ServerContext& ctx, RequestLog& log, PortRole role, ConnectionLimits::Slot slot,
                  HandlerThreads& handlers);

}  // namespace tvxserver

#endif  // TVX_SERVER_SESSION_H
