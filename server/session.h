// One client connection: read one HTTP request (bounded in size and time),
// answer it (through the fault plan), log it, close.
#ifndef TVX_SERVER_SESSION_H
#define TVX_SERVER_SESSION_H

#include <boost/asio/ip/tcp.hpp>

#include "server/request_log.h"
#include "server/server_context.h"

namespace tvxserver {

void StartSession(boost::asio::ip::tcp::socket socket, ServerContext& ctx, RequestLog& log,
                  PortRole role);

}  // namespace tvxserver

#endif  // TVX_SERVER_SESSION_H
