// WebSocket sessions over plain TCP; the TLS ones are made in
// websocket_session_tls.cc, each a heavy instantiation of its own.
#include "http/internal/websocket_session_impl.h"

namespace gnss {

std::shared_ptr<WebSocketSession> StartWebSocket(boost::beast::tcp_stream stream, UpgradeRequest req,
                                                 const HttpHeaders& reply_headers, WebSocketHandlers handlers,
                                                 std::string remote_addr, std::function<void()> on_end) {
  return websocket_session_internal::StartOn(std::move(stream), std::move(req), reply_headers, std::move(handlers),
                                             std::move(remote_addr), std::move(on_end));
}

}  // namespace gnss
