// Dialled WebSocket connections over TLS; the plain ones are made in
// websocket_dial_plain.cc, each a heavy instantiation of its own.
#include "http/internal/websocket_dial_impl.h"

#include <boost/beast/websocket/ssl.hpp>

namespace gnss::websocket_dial_internal {

Result<std::shared_ptr<WsDialConn>> DialTls(Target target, const WsDialOptions& options) {
  std::shared_ptr<asio::ssl::context> tls = DialTlsContext();
  asio::ssl::context& context = *tls;
  return DialWith<BeastConn<beast::ssl_stream<beast::tcp_stream>>>(std::move(target), options, std::move(tls), context);
}

}  // namespace gnss::websocket_dial_internal
