// The HTTP/2 side of a TLS connection that chose "h2" by ALPN; only the
// server's own sources include this. Runs on the connection's thread; each
// request's handler runs on one of the connection's worker threads.
#pragma once

#include <atomic>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "web/http_server.h"

namespace gnss {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// Serves the connection until the peer leaves, a time-out or a protocol
// failure; returns after every worker thread of the connection has ended.
void ServeHttp2(boost::asio::io_context& ioc, TlsStream& stream, const HttpServerOptions& options,
                const HttpHandler& handler, const std::string& remote_addr);

}  // namespace gnss
