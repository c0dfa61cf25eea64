// Dialled WebSocket connections over plain TCP; the TLS ones are made in
// websocket_dial_tls.cc, each a heavy instantiation of its own.
#include "http/internal/websocket_dial_impl.h"

namespace gnss::websocket_dial_internal {

Result<std::shared_ptr<WsDialConn>> DialPlain(Target target, const WsDialOptions& options) {
  return DialWith<BeastConn<beast::tcp_stream>>(std::move(target), options, nullptr);
}

}  // namespace gnss::websocket_dial_internal
