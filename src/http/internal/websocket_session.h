// The server's side of WebSocket connections after the upgrade; only the
// server's own sources include this. A session runs on its stream's executor,
// which must be a strand (or a context driven by one thread).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "http/http_server.h"
#include "http/websocket_conn.h"

namespace gnss {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using UpgradeRequest = boost::beast::http::request<boost::beast::http::empty_body>;

// A connection as the server holds it, so shutdown can end it.
class WebSocketSession : public WebSocketConn {
 public:
  // Ends the connection at once (no close handshake wait); on_close gets why.
  virtual void Shutdown(Error why) = 0;
};

// Answers the handshake of req on the stream (with the extra reply headers)
// and runs the connection; on_end runs once, after on_close, when it has ended.
std::shared_ptr<WebSocketSession> StartWebSocket(boost::beast::tcp_stream stream, UpgradeRequest req,
                                                 const HttpHeaders& reply_headers, WebSocketHandlers handlers,
                                                 std::string remote_addr, std::function<void()> on_end);
std::shared_ptr<WebSocketSession> StartWebSocket(TlsStream stream, UpgradeRequest req, const HttpHeaders& reply_headers,
                                                 WebSocketHandlers handlers, std::string remote_addr,
                                                 std::function<void()> on_end);

}  // namespace gnss
