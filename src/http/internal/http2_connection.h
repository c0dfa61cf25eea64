// The HTTP/2 side of a TLS connection that chose "h2" by ALPN; only the
// server's own sources include this. The connection runs on its stream's
// event loop (one thread at a time); each stream's handler runs on that
// loop's thread, or on the handler pool when every handler place is taken.
#pragma once

#include <string>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "http/internal/server_shared.h"

namespace gnss {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// Serves the connection until the peer leaves, a time-out, a protocol
// failure or the server's shutdown; returns at once. The connection keeps
// its place until it ends.
void StartHttp2(TlsStream stream, ServerContext& ctx, std::string remote_addr, ConnectionPlace place,
                boost::asio::io_context& loop);

}  // namespace gnss
