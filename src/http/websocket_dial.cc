#include "http/websocket_dial.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/url/parse.hpp>
#include <thread>

#include "foundation/panic.h"
#include "http/internal/websocket_dial.h"

namespace gnss {

namespace websocket_dial_internal {

namespace asio = boost::asio;

namespace {

class ClientIo {
 public:
  ClientIo() : guard_(asio::make_work_guard(ioc_)) {
    tls_.set_default_verify_paths();
    tls_.set_verify_mode(asio::ssl::verify_peer);
    std::thread([this] {
      while (true) {
        PanicHandler([this] { ioc_.run(); });
        if (ioc_.stopped()) ioc_.restart();
      }
    }).detach();
  }
  asio::io_context& ioc() { return ioc_; }
  asio::ssl::context& tls() { return tls_; }

 private:
  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::ssl::context tls_{asio::ssl::context::tls_client};
};

ClientIo& Io() {
  static ClientIo* io = new ClientIo();
  return *io;
}

}  // namespace

asio::io_context& DialIo() {
  return Io().ioc();
}

asio::ssl::context& DialTlsContext() {
  return Io().tls();
}

}  // namespace websocket_dial_internal

namespace {

using websocket_dial_internal::Target;

Result<Target> ParseTarget(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Fail<Target>("malformed ws url: " + url);
  Target t;
  std::string scheme = parsed->scheme();
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws") {
    return Fail<Target>("bad scheme: " + scheme);
  }
  t.host = parsed->encoded_host();
  if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
  if (t.host.empty()) return Fail<Target>("malformed ws url: " + url);
  t.port = parsed->has_port() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
  t.host_header = parsed->encoded_authority();
  t.path = parsed->encoded_path();
  if (t.path.empty()) t.path.push_back('/');
  if (parsed->has_query()) {
    t.path += '?';
    t.path += parsed->encoded_query();
  }
  return Ok(std::move(t));
}

// A line break would end the header and start one of the text's choosing.
bool HeaderTextOk(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

Result<std::shared_ptr<WsDialConn>> DialWebSocket(const WsDialOptions& options) {
  auto [target, err] = ParseTarget(options.url);
  if (err) return Fail<std::shared_ptr<WsDialConn>>(err.message());
  for (const auto& [name, value] : options.headers) {
    // The value is not named: it may be a secret.
    if (name.empty() || !HeaderTextOk(name) || !HeaderTextOk(value)) {
      return Fail<std::shared_ptr<WsDialConn>>("bad upgrade header: " + (HeaderTextOk(name) ? name : "?"));
    }
  }
  if (target.tls) {
    return websocket_dial_internal::DialTls(std::move(target), options);
  }
  return websocket_dial_internal::DialPlain(std::move(target), options);
}

}  // namespace gnss
