/*
 * Accepts TCP connections and serves each on a thread of its own, as HTTP/1.x here or through
 * ServeHttp2 when the TLS handshake chose "h2". Listen must succeed before Serve, which blocks in
 * the accept loop until Shutdown or a lasting accept error. Each Connection owns an I/O context
 * that RunOp runs for one operation at a time, so reads and writes look blocking yet keep a
 * deadline and can be stopped from another thread. The accept loop and Shutdown share the
 * connection list and the stopped flag under mu_, and between them join the connection threads.
 */
#include "web/http_server.h"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "foundation/format.h"
#include "web/http2_connection.h"
#include "web/http_server_internal.h"
#include "web/websocket_session.h"

namespace gnss {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// One accepted connection: its own I/O context, driven only by its own thread.
struct Connection {
  // Declared before the socket and so destroyed after it: a socket must not outlive its context.
  asio::io_context ioc{1};
  tcp::socket socket{ioc};
  // Must be joined before the Connection is destroyed, since destroying a joinable std::thread
  // ends the process.
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::atomic<bool> done{false};

  // Called from another thread. The flag is set before the stop because RunOp restarts the context
  // and then reads the flag: a stop wiped out by that restart is still noticed.
  void Stop() {
    stopping = true;
    ioc.stop();
  }
};

// Runs one asynchronous operation (with the stream's deadline) to its end on
// the connection's context, so the connection reads like blocking code.
template <class Start>
beast::error_code RunOp(Connection& c, Start&& start) {
  // Keeps this value when Stop ends the run before the operation completes, so callers see a stop
  // as an aborted operation.
  beast::error_code result = asio::error::operation_aborted;
  // A context that ran out of work stays stopped; without the restart the next run would return at
  // once.
  c.ioc.restart();
  if (c.stopping) return result;
  start([&result](beast::error_code ec, auto&&...) { result = ec; });
  c.ioc.run();
  return result;
}

bool ReadableFile(const std::string& path, std::string& err) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    err = Sprintf("open %s: %s", path, std::strerror(errno));
    return false;
  }
  std::fclose(f);
  return true;
}

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  // Server preference: HTTP/2 first, then HTTP/1.1.
  static const unsigned char kProtocols[] = "\x02h2\x08http/1.1";
  unsigned char* selected = nullptr;
  // Each name follows its length byte, 1 + 2 and 1 + 8, which makes 12 bytes; sizeof also counts
  // the closing NUL, hence the - 1.
  if (SSL_select_next_proto(&selected, outlen, kProtocols, sizeof kProtocols - 1, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    // The handshake goes on without a chosen protocol, and ServeConnection then speaks HTTP/1.x.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

bool IsHead(const HttpRequest& r) {
  return r.method == "HEAD";
}

// Compares whole list items without regard to case: "keep-alive, Upgrade" holds "upgrade", which a
// comparison of the full header value would miss.
bool HasToken(std::string_view list, std::string_view token) {
  for (auto t : http::token_list(list)) {
    if (beast::iequals(t, token)) return true;
  }
  return false;
}

// HTTP/1.1 GET asking for "Upgrade: websocket" with a key.
template <class Message>
bool IsWebSocketUpgrade(const Message& m) {
  return m.version() == 11 && m.method() == http::verb::get && HasToken(m[http::field::connection], "upgrade") &&
         HasToken(m[http::field::upgrade], "websocket") && !m[http::field::sec_websocket_key].empty();
}

// HTTP allows no body with these statuses, so ServeHttp1 sends neither a body nor a computed
// length for them.
bool BodylessStatus(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

}  // namespace

class HttpServer::Impl {
 public:
  Impl(HttpServerOptions options, HttpHandler handler) : options_(std::move(options)), handler_(std::move(handler)) {}

  Error Listen();
  Error Serve();
  void Shutdown();
  int port() const { return port_; }

 private:
  void Accept();
  void ServeConnection(Connection& c);
  template <class Stream>
  void ServeHttp1(Connection& c, Stream& stream, beast::tcp_stream& tcp, bool tls, const std::string& remote);
  template <class Stream>
  void SendPlain(Connection& c, Stream& stream, beast::tcp_stream& tcp, int status, std::string_view text);
  void ReapFinished();

  HttpServerOptions options_;
  HttpHandler handler_;
  asio::io_context accept_ioc_{1};
  tcp::acceptor acceptor_{accept_ioc_};
  std::unique_ptr<asio::ssl::context> tls_;
  int port_ = 0;
  Error serve_err_;

  std::mutex mu_;  // guards conns_ and stopped_
  std::list<std::unique_ptr<Connection>> conns_;
  bool stopped_ = false;
};

// An empty cert_file leaves tls_ null, which makes ServeConnection speak plain HTTP. The
// certificate is loaded before the port is opened, so a bad file fails without the port ever being
// bound.
Error HttpServer::Impl::Listen() {
  if (!options_.cert_file.empty()) {
    std::string err;
    if (!ReadableFile(options_.cert_file, err) || !ReadableFile(options_.key_file, err)) return Error(err);
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    // With these versions switched off, TLS 1.2 is the lowest that can be agreed.
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    beast::error_code ec;
    ctx->use_certificate_chain_file(options_.cert_file, ec);
    if (ec) return Error(Sprintf("tls: failed to load certificate %s: %s", options_.cert_file, ec.message()));
    ctx->use_private_key_file(options_.key_file, asio::ssl::context::pem, ec);
    if (ec) return Error(Sprintf("tls: failed to load key %s: %s", options_.key_file, ec.message()));
    if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
      return Error("tls: private key does not match public key");
    }
    SSL_CTX_set_alpn_select_cb(ctx->native_handle(), SelectAlpn, nullptr);
    tls_ = std::move(ctx);
  }

  const std::string& addr = options_.addr;
  // The last colon splits the address, so "[::1]:8080" gives host "[::1]" and port "8080"; the
  // brackets come off below because the resolver wants the bare address.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos)
    return Error(Sprintf("listen tcp %s: address %s: missing port in address", addr, addr));
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  beast::error_code ec;
  tcp::endpoint endpoint;
  // An empty host, as in ":8080", listens on every IPv4 address and needs no resolver.
  if (host.empty()) {
    char* end = nullptr;
    long p = std::strtol(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || p < 0 || p > 65535) {
      return Error(Sprintf("listen tcp %s: unknown port", addr));
    }
    endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(p));
  } else {
    tcp::resolver resolver(accept_ioc_);
    auto results = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) return Error(Sprintf("listen tcp %s: %s", addr, ec.message()));
    endpoint = results.begin()->endpoint();
  }
  // Each step runs only if the one before it succeeded, so ec keeps the first failure for the
  // single exit below.
  acceptor_.open(endpoint.protocol(), ec);
  // Without this, a restart could fail to bind while connections of the previous run linger in
  // TIME_WAIT.
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor_.close(ignored);
    return Error(Sprintf("listen tcp %s: bind: %s", addr, ec.message()));
  }
  // Read back from the socket because port 0 lets the system choose one.
  port_ = acceptor_.local_endpoint(ec).port();
  return Error();
}

// run returns once neither an accept nor a retry timer is pending. After Shutdown serve_err_ is
// still empty, so an ordered end is reported as no error.
Error HttpServer::Impl::Serve() {
  if (!acceptor_.is_open()) return Error("http: Server closed");
  Accept();
  accept_ioc_.run();
  return serve_err_;
}

// Called at each Accept, so a finished connection is kept until the accept loop next comes round.
// The join is short, because done is the last thing its thread sets.
void HttpServer::Impl::ReapFinished() {
  std::lock_guard lock(mu_);
  for (auto it = conns_.begin(); it != conns_.end();) {
    if ((*it)->done) {
      (*it)->thread.join();
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void HttpServer::Impl::Accept() {
  ReapFinished();
  auto conn = std::make_unique<Connection>();
  // Taken before conn moves into the handler: the arguments of async_accept may be evaluated in
  // either order, so conn could already be null when its context is needed.
  Connection* c = conn.get();
  acceptor_.async_accept(c->ioc, [this, conn = std::move(conn)](beast::error_code ec, tcp::socket socket) mutable {
    if (ec) {
      // The second test covers a retry timer that fires after Shutdown closed the acceptor: that
      // accept fails with another code but must end the loop just as quietly.
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::connection_aborted || ec == asio::error::no_memory || ec == asio::error::interrupted) {
        // Out of descriptors or a peer gone before accept: wait a little and go on.
        auto timer = std::make_shared<asio::steady_timer>(accept_ioc_, std::chrono::milliseconds(10));
        timer->async_wait([this, timer](beast::error_code) { Accept(); });
        return;
      }
      // No new accept is started, so accept_ioc_ runs out of work and Serve returns this error.
      serve_err_ = Error(Sprintf("accept: %s", ec.message()));
      return;
    }
    conn->socket = std::move(socket);
    Connection* raw = conn.get();
    {
      std::lock_guard lock(mu_);
      // Shutdown has already gone through conns_, so a connection added now would never be
      // stopped. It is dropped, which closes its socket, and the accept loop ends.
      if (stopped_) return;
      conns_.push_back(std::move(conn));
      // Started under mu_, so that ReapFinished and Shutdown cannot see the entry before its
      // thread member is set, even if the thread finishes at once.
      raw->thread = std::thread([this, raw] {
        ServeConnection(*raw);
        raw->done = true;
      });
    }
    Accept();
  });
}

// Must not be called from a connection's own thread, which would then join itself. A handler that
// is running is not interrupted: the join waits for it, and its reply is then not sent. A second
// call returns at once, even while the first is still joining.
void HttpServer::Impl::Shutdown() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    for (auto& c : conns_) c->Stop();
  }
  // Posted so that the acceptor is touched only by the thread that runs Serve; closing it aborts
  // the pending accept.
  asio::post(accept_ioc_, [this] {
    beast::error_code ignored;
    acceptor_.close(ignored);
  });
  std::list<std::unique_ptr<Connection>> conns;
  {
    std::lock_guard lock(mu_);
    // The list is emptied under the lock and joined outside it, so no thread is joined twice and
    // the accept loop is not held up by slow connections.
    conns.swap(conns_);
  }
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
  }
}

void HttpServer::Impl::ServeConnection(Connection& c) {
  beast::error_code ec;
  // Small replies go out at once instead of waiting for earlier data to be acknowledged.
  c.socket.set_option(tcp::no_delay(true), ec);
  std::string remote;
  auto ep = c.socket.remote_endpoint(ec);
  // Stays empty when the peer has already gone.
  if (!ec) remote = ep.address().to_string() + ":" + std::to_string(ep.port());

  if (!tls_) {
    beast::tcp_stream stream(std::move(c.socket));
    ServeHttp1(c, stream, stream, false, remote);
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    return;
  }
  TlsStream stream(std::move(c.socket), *tls_);
  beast::tcp_stream& tcp = beast::get_lowest_layer(stream);
  // One deadline covers the whole handshake, so a silent peer cannot hold the thread longer than
  // read_timeout.
  tcp.expires_after(options_.read_timeout);
  ec = RunOp(c, [&](auto h) { stream.async_handshake(asio::ssl::stream_base::server, h); });
  if (ec) return;
  const unsigned char* proto = nullptr;
  unsigned int proto_len = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &proto, &proto_len);
  if (proto_len == 2 && std::memcmp(proto, "h2", 2) == 0) {
    // The handshake's deadline would otherwise still be running and cut the HTTP/2 connection
    // short.
    tcp.expires_never();
    // The same order as in RunOp: restart first, then look at the flag, so a stop in between is
    // not lost.
    c.ioc.restart();
    if (!c.stopping) ServeHttp2(c.ioc, stream, options_, handler_, remote);
    return;
  }
  ServeHttp1(c, stream, tcp, true, remote);
}

// The outcome of the write is ignored because each caller ends the connection afterwards, as the
// "close" header announces.
template <class Stream>
void HttpServer::Impl::SendPlain(Connection& c, Stream& stream, beast::tcp_stream& tcp, int status,
                                 std::string_view text) {
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = std::string(text);
  res.prepare_payload();
  tcp.expires_after(options_.write_timeout);
  RunOp(c, [&](auto h) { http::async_write(stream, res, h); });
}

template <class Stream>
void HttpServer::Impl::ServeHttp1(Connection& c, Stream& stream, beast::tcp_stream& tcp, bool tls,
                                  const std::string& remote) {
  // Lives across requests: a read may take in the start of the next pipelined request, which would
  // be lost with a buffer per request.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options_.max_header_bytes));
    parser.body_limit(options_.max_body_bytes);
    // This deadline also covers the wait for the next request, so an idle keep-alive connection
    // ends after read_timeout.
    tcp.expires_after(options_.read_timeout);
    beast::error_code ec = RunOp(c, [&](auto h) { http::async_read_header(stream, buffer, parser, h); });
    if (ec == http::error::header_limit) return SendPlain(c, stream, tcp, 431, "431 Request Header Fields Too Large");
    // Can come before any body is read, when the declared Content-Length is already over the
    // limit.
    if (ec == http::error::body_limit) return SendPlain(c, stream, tcp, 413, "413 Request Entity Too Large");
    if (ec) {
      // A parse failure gets an answer; a peer that left or went quiet does not.
      if (ec.category() == beast::error_code(http::error::end_of_stream).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        SendPlain(c, stream, tcp, 400, "400 Bad Request");
      }
      return;
    }
    auto& head = parser.get();
    if (!parser.is_done()) {
      // Three cases: HTTP/1.1 with "100-continue" gets the interim reply, any other expectation
      // gets 417, and "100-continue" from HTTP/1.0 is ignored and the body simply read.
      auto expect = head[http::field::expect];
      if (head.version() >= 11 && beast::iequals(expect, "100-continue")) {
        static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        // The client may hold its body back until this line arrives; without it both sides could
        // wait until the deadline.
        tcp.expires_after(options_.write_timeout);
        ec = RunOp(c, [&](auto h) { asio::async_write(stream, asio::buffer(kContinue, sizeof kContinue - 1), h); });
        if (ec) return;
      } else if (!expect.empty() && !beast::iequals(expect, "100-continue")) {
        return SendPlain(c, stream, tcp, 417, "417 Expectation Failed");
      }
      // The body gets a full read_timeout of its own, whatever the header took.
      tcp.expires_after(options_.read_timeout);
      ec = RunOp(c, [&](auto h) { http::async_read(stream, buffer, parser, h); });
      if (ec == http::error::body_limit) return SendPlain(c, stream, tcp, 413, "413 Request Entity Too Large");
      if (ec) return;
    }

    HttpRequest req;
    auto msg = parser.release();
    if (!SplitRequestTarget(msg.target(), req)) return SendPlain(c, stream, tcp, 400, "400 Bad Request");
    req.method = std::string(msg.method_string());
    req.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    req.tls = tls;
    req.remote_addr = remote;
    for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
    req.host = std::string(msg[http::field::host]);
    // The host is handed over in req.host alone, so handlers do not find it among the headers.
    req.headers.Del("Host");
    req.body = std::move(msg.body());
    req.websocket_upgradable = IsWebSocketUpgrade(msg);
    bool keep_alive = msg.keep_alive();

    ResponseWriter w;
    // An exception that left the thread's function would end the whole process. Here the
    // connection closes without a reply.
    try {
      handler_(w, req);
    } catch (...) {
      // Handlers catch their own faults; anything left only ends this connection.
      return;
    }

    // The stream has been moved into the session, so the loop cannot go on. This thread then runs
    // the context until the session has no work left or Stop is called.
    if (req.websocket_upgrade) {
      StartWebSocket(std::move(stream), UpgradeRequest(msg.base()), w.Header(), std::move(*req.websocket_upgrade),
                     remote, nullptr);
      c.ioc.restart();
      if (!c.stopping) c.ioc.run();
      return;
    }

    int status = w.status();
    http::response<http::string_body> res{static_cast<http::status>(status), msg.version()};
    res.reason(HttpStatusText(status));
    const HttpHeaders& headers = w.SentHeader();
    std::string declared_length;
    for (const auto& [name, value] : headers.fields()) {
      if (beast::iequals(name, "Content-Length")) {
        // Held back because the length is taken from the real body; only a HEAD reply may use the
        // declared one.
        declared_length = value;
        continue;
      }
      // The body is sent whole with its length, so a transfer coding named by the handler would
      // contradict the framing.
      if (beast::iequals(name, "Transfer-Encoding")) continue;
      if (beast::iequals(name, "Connection") && beast::iequals(value, "close")) keep_alive = false;
      // insert adds a field where set would replace it, so repeated names such as Set-Cookie all
      // reach the client.
      res.insert(name, value);
    }
    if (!headers.Has("Date")) res.set(http::field::date, HttpDateNow());
    if (!BodylessStatus(status)) {
      // A HEAD reply states the length GET would have: a declared "1234" with nothing written is
      // sent as 1234, while 500 written bytes give 500 and are not sent.
      if (IsHead(req) && !declared_length.empty() && w.body().empty()) {
        res.set(http::field::content_length, declared_length);
      } else {
        res.content_length(w.body().size());
      }
      // Must follow the length above, since TakeBody empties the writer.
      if (!IsHead(req)) res.body() = w.TakeBody();
    }
    // Comes after the handler's fields so that the Connection header matches what the loop does
    // next: HTTP/1.1 needs "close" to end, HTTP/1.0 "keep-alive" to go on.
    res.keep_alive(keep_alive);
    tcp.expires_after(options_.write_timeout);
    ec = RunOp(c, [&](auto h) { http::async_write(stream, res, h); });
    if (ec || !keep_alive || c.stopping) return;
  }
}

HttpServer::HttpServer(HttpServerOptions options, HttpHandler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

// Joins the connection threads while the Impl they use still exists. It does not wait for a thread
// inside Serve, which must have returned before.
HttpServer::~HttpServer() {
  Shutdown();
}

Error HttpServer::Listen() {
  return impl_->Listen();
}
// 0 until Listen has succeeded, then the real port, also when the address asked for port 0.
int HttpServer::Port() const {
  return impl_->port();
}
Error HttpServer::Serve() {
  return impl_->Serve();
}

Error HttpServer::ListenAndServe() {
  Error err = Listen();
  if (err) return err;
  return Serve();
}

void HttpServer::Shutdown() {
  impl_->Shutdown();
}

}  // namespace gnss
