// The HTTP/1.1 side of the server's connections, plain or TLS; only the
// server's own sources include this. The connection runs on its stream's
// event loop (one thread at a time); a request's handler runs on that loop's
// thread, or on the handler pool when every handler place is taken.
#pragma once

#include <cstddef>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "http/internal/server_shared.h"

namespace gnss {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// Serves requests on the connection until the peer leaves, a time-out, an
// upgrade to WebSocket or the server's shutdown; returns at once. The
// connection keeps its place until it ends (after an upgrade, until the
// WebSocket connection ends).
void StartHttp1(boost::beast::tcp_stream stream, ServerContext& ctx, std::string remote_addr, ConnectionPlace place,
                boost::asio::io_context& loop);
void StartHttp1(TlsStream stream, ServerContext& ctx, std::string remote_addr, ConnectionPlace place,
                boost::asio::io_context& loop);

// The exchanges the loop keeps for its connections' next requests; from any thread.
std::size_t KeptExchanges(boost::asio::io_context& loop);

}  // namespace gnss
