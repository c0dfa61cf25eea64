// HTTP/1.1 connections over TLS; the plain ones are made in
// http1_session_plain.cc, each a heavy instantiation of its own.
#include "http/internal/http1_session_impl.h"

#include <boost/beast/ssl.hpp>

namespace gnss {

void StartHttp1(TlsStream stream, ServerContext& ctx, std::string remote_addr, ConnectionPlace place,
                boost::asio::io_context& loop) {
  http1_session_internal::Start(std::move(stream), ctx, std::move(remote_addr), std::move(place), loop, true);
}

}  // namespace gnss
