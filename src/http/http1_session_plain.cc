// HTTP/1.1 connections over plain TCP; the TLS ones are made in
// http1_session_tls.cc, each a heavy instantiation of its own.
#include "http/internal/http1_session_impl.h"

namespace gnss {

void StartHttp1(boost::beast::tcp_stream stream, ServerContext& ctx, std::string remote_addr, ConnectionPlace place,
                boost::asio::io_context& loop) {
  http1_session_internal::Start(std::move(stream), ctx, std::move(remote_addr), std::move(place), loop, false);
}

std::size_t KeptExchanges(boost::asio::io_context& loop) {
  return http1_session_internal::LoopExchanges::Of(loop).kept();
}

}  // namespace gnss
