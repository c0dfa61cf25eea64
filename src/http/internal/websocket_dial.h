// What the dialled WebSocket connections share across the sources that make
// them (websocket_dial.cc parses the URL, websocket_dial_plain.cc and
// websocket_dial_tls.cc make one kind of connection each); only those include
// this. The I/O thread and TLS context are made once and are thread-safe.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "foundation/result.h"
#include "http/websocket_dial.h"

namespace gnss::websocket_dial_internal {

struct Target {
  bool tls = false;
  std::string host;
  std::string port;
  std::string host_header;
  std::string path;
};

// The one I/O thread of every dialled connection, made on first use and
// never destroyed (connections may outlive every static object), and the
// TLS client context for a dial to begin with, which the connection holds.
boost::asio::io_context& DialIo();
std::shared_ptr<boost::asio::ssl::context> DialTlsContext();

// Dials the parsed target over plain TCP, or over TLS.
Result<std::shared_ptr<WsDialConn>> DialPlain(Target target, const WsDialOptions& options);
Result<std::shared_ptr<WsDialConn>> DialTls(Target target, const WsDialOptions& options);

}  // namespace gnss::websocket_dial_internal
