#include "http/http_server.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "foundation/attempt_limit.h"
#include "foundation/every_second_log.h"
#include "foundation/format.h"
#include "foundation/logger.h"
#include "foundation/panic.h"
#include "foundation/usable_cpus.h"
#include "http/connection_limits.h"
#include "http/event_loops.h"
#include "http/internal/http1_session.h"
#include "http/internal/http2_connection.h"
#include "http/internal/server_shared.h"

namespace gnss {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Pause before accepting again after a failed accept (out of descriptors).
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);
// Shutdown waits this long at most for the connections to end.
constexpr auto kShutdownWait = std::chrono::milliseconds(5000);

// The suites a TLS 1.2 peer may choose, in our order: forward secrecy and
// an AEAD cipher only (no CBC, no static RSA key exchange), as Mozilla's
// "intermediate" profile has them. TLS 1.3 has its own three.
constexpr char kTls12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384";
constexpr char kTls13Suites[] = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

bool ReadableFile(const std::string& path, std::string& err) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    err = Sprintf("open %s: %s", path, std::strerror(errno));
    return false;
  }
  std::fclose(f);
  return true;
}

bool EncryptedKeyFile(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("ENCRYPTED") != std::string::npos) return true;
  }
  return false;
}

// OpenSSL asks this for a key file's passphrase instead of the terminal: none is given.
int NoPassphrase(char*, int, int, void*) {
  return -1;
}

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  // Server preference: HTTP/2 first, then HTTP/1.1.
  static const unsigned char kProtocols[] = "\x02h2\x08http/1.1";
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kProtocols, sizeof kProtocols - 1, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// The process may use as many descriptors as its hard limit allows.
void RaiseDescriptorLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
      lim.rlim_cur = lim.rlim_max;
      setrlimit(RLIMIT_NOFILE, &lim);
    }
  });
}

// The descriptors the process may hold now; 0 when unknown or unlimited.
std::size_t DescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::size_t>(lim.rlim_cur);
}

// Accepts one connection from the listening socket: its descriptor, already
// non-blocking and close-on-exec (no child process inherits a peer's
// socket, and making it non-blocking takes no ioctl), or -1 and why.
int AcceptFrom(int listener, tcp::endpoint& peer, beast::error_code& ec) {
  for (;;) {
    socklen_t len = static_cast<socklen_t>(peer.capacity());
    int fd = ::accept4(listener, peer.data(), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      peer.resize(len);
      ec = {};
      return fd;
    }
    if (errno == EINTR) continue;
    ec = beast::error_code(errno, asio::error::get_system_category());
    return -1;
  }
}

}  // namespace

namespace {

// The registry shard of the calling thread: threads take them in turn.
std::size_t RegistryShardOfThisThread(std::size_t shards) {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % shards;
}

}  // namespace

uint64_t ConnectionRegistry::Add(std::function<void()> stop) {
  const std::size_t at = RegistryShardOfThisThread(kShards);
  Shard& shard = shards_[at];
  std::unique_lock lock(shard.mu);
  if (shard.stopped) {
    lock.unlock();
    stop();
    return 0;
  }
  uint64_t id = shard.next++ * kShards + at;
  shard.stops.emplace(id, std::move(stop));
  open_.fetch_add(1);
  return id;
}

void ConnectionRegistry::Remove(uint64_t id) {
  Shard& shard = shards_[id % kShards];
  {
    std::lock_guard lock(shard.mu);
    if (shard.stops.erase(id) == 0) return;
  }
  if (open_.fetch_sub(1) != 1) return;
  std::lock_guard lock(empty_mu_);
  empty_cv_.notify_all();
}

bool ConnectionRegistry::WaitEmpty(std::chrono::milliseconds limit) {
  std::unique_lock lock(empty_mu_);
  return empty_cv_.wait_for(lock, limit, [this] { return open_.load() == 0; });
}

void ConnectionRegistry::StopAll() {
  std::vector<std::function<void()>> stops;
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    shard.stopped = true;
    for (const auto& [id, stop] : shard.stops) stops.push_back(stop);
  }
  for (auto& stop : stops) stop();
}

std::size_t ConnectionRegistry::size() const {
  return open_.load();
}

std::size_t BodyBoundOf(const HttpServerOptions& options, std::string_view method, std::string_view path) {
  if (!options.body_bound) return options.max_body_bytes;
  return std::min(options.max_body_bytes, options.body_bound(method, path));
}

void RunHandler(const ServerContext& ctx, ResponseWriter& w, HttpRequest& r) {
  PanicHandlerWithDebugString(r.path, [&] { ctx.handler(w, r); });
}

bool WantsWebSocket(int version, std::string_view method, std::string_view connection, std::string_view upgrade,
                    std::string_view key) {
  auto has = [](std::string_view list, std::string_view token) {
    for (auto t : http::token_list(list)) {
      if (beast::iequals(t, token)) return true;
    }
    return false;
  };
  return version == 11 && method == "GET" && has(connection, "upgrade") && has(upgrade, "websocket") && !key.empty();
}

bool BodylessStatus(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

class HttpServer::Impl {
 public:
  Impl(HttpServerOptions options, HttpHandler handler)
      : ctx_(std::move(options), std::move(handler)),
        loop_count_(LoopCountOf(ctx_.options)),
        loops_(std::make_unique<EventLoops>(loop_count_.count, ctx_.options.max_handlers)) {}

  ~Impl() {
    Shutdown();
    std::unique_lock lock(mu_);
    served_cv_.wait(lock, [this] { return !serving_; });
    lock.unlock();
    acceptors_.clear();
    reclaim_timer_.reset();
    loops_.reset();
    GiveReserve();  // pending operations and the connections they hold go first
  }

  Error Listen();
  Error Serve();
  void Shutdown();
  int port() const { return port_; }
  std::size_t KeptExchanges() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < loops_->size(); ++i) n += gnss::KeptExchanges(loops_->Loop(i));
    return n;
  }

 private:
  bool serving_now() {
    std::lock_guard lock(mu_);
    return serving_;
  }
  struct LoopCount {
    std::size_t count = 1;
    std::string origin;  // for the start's log line
  };
  // One loop per CPU the process may use: more would only take turns on
  // the same CPUs, each turn a switch and a wait for the connections of
  // the loop put off. There is no ceiling: each loop holds its listening
  // socket, its thread and its thread's pools, which a machine of many
  // CPUs can afford.
  static LoopCount LoopCountOf(const HttpServerOptions& o) {
    if (o.io_threads != 0) return {o.io_threads, "set by the server's options"};
    UsableCpuCount cpus = UsableCpus();
    return {cpus.count, cpus.Describe()};
  }
  asio::io_context& Loop0() { return loops_->Loop(0); }
  Error LoadTls();
  struct Acceptor;
  void AwaitConnection(Acceptor& a);
  void AcceptOne(Acceptor& a);
  void OnAccepted(tcp::socket socket, const tcp::endpoint& ep, asio::io_context& loop, std::size_t loop_index);
  // Past half the bound, closes the connections idle for about the head
  // time-out, each turn of a timer on loop 0.
  void ReclaimIdleEachTurn();
  // One line a second at most per bound, with the refusals since the last.
  void LogRefusal(ConnectionLimits::Refusal why, const std::string& key);
  void LogAcceptError(const beast::error_code& ec);
  void TakeReserve();
  void GiveReserve();

  ServerContext ctx_;
  const LoopCount loop_count_;
  std::unique_ptr<EventLoops> loops_;  // each connection on one loop
  // One per loop, each its own listening socket on the address (see
  // Listen): every loop accepts the connections it then serves, with no
  // hand-off to another thread; the kernel shares them out among the loops.
  struct Acceptor {
    Acceptor(asio::io_context& l, std::size_t i, tcp::acceptor a)
        : loop(l), loop_index(i), acceptor(std::move(a)), retry(l) {}
    asio::io_context& loop;
    std::size_t loop_index;  // its connections' idle list (ConnectionLimits)
    tcp::acceptor acceptor;
    asio::steady_timer retry;  // the pause after a failed accept
  };
  std::vector<std::unique_ptr<Acceptor>> acceptors_;
  std::unique_ptr<asio::ssl::context> tls_;
  // Made by Listen, once the descriptor limit is known; shared with the
  // connections' places, which may outlive the server.
  std::shared_ptr<ConnectionLimits> limits_;
  std::unique_ptr<asio::steady_timer> reclaim_timer_;  // on loop 0, while serving
  EverySecondLog refused_address_log_;
  EverySecondLog refused_network_log_;
  EverySecondLog refused_total_log_;
  int port_ = 0;
  std::atomic<bool> stopped_{false};
  // Held shared around every accept, and alone while the accept error line
  // is written: no loop can take the reserve's descriptors meanwhile.
  std::shared_mutex reserve_mu_;
  std::chrono::steady_clock::time_point last_accept_log_{};  // guarded by reserve_mu_
  int reserve_fds_[4] = {-1, -1, -1, -1};                    // for the accept error line when descriptors ran out

  std::mutex mu_;  // guards serving_
  std::condition_variable served_cv_;
  bool serving_ = false;
};

Error HttpServer::Impl::LoadTls() {
  const auto& o = ctx_.options;
  std::string err;
  if (!ReadableFile(o.cert_file, err) || !ReadableFile(o.key_file, err)) return Error(err);
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  // An encrypted key must never make OpenSSL ask on the terminal.
  SSL_CTX_set_default_passwd_cb(ctx->native_handle(), NoPassphrase);
  beast::error_code ec;
  ctx->use_certificate_chain_file(o.cert_file, ec);
  if (ec) return Error(Sprintf("tls: failed to load certificate %s: %s", o.cert_file, ec.message()));
  ctx->use_private_key_file(o.key_file, asio::ssl::context::pem, ec);
  if (ec) {
    ERR_clear_error();
    if (EncryptedKeyFile(o.key_file)) {
      return Error(Sprintf("tls: key file %s is encrypted; the server needs a key without a passphrase", o.key_file));
    }
    return Error(Sprintf("tls: failed to load key %s: %s", o.key_file, ec.message()));
  }
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) return Error("tls: private key does not match public key");
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1 || SSL_CTX_set_ciphersuites(native, kTls13Suites) != 1) {
    ERR_clear_error();
    return Error("tls: the cipher suites could not be set");
  }
  SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
  // The DHE suites take the RFC 7919 group that fits the key's size.
  SSL_CTX_set_dh_auto(native, 1);
  SSL_CTX_set_alpn_select_cb(native, SelectAlpn, nullptr);
  tls_ = std::move(ctx);
  return Error();
}

Error HttpServer::Impl::Listen() {
  RaiseDescriptorLimit();
  // The logger is made now, not first by the accept error path, when the
  // descriptors may have run out; a few descriptors are kept in reserve for
  // writing that line (the logger's first use reads files, and a
  // sanitizer's checks open pipes).
  AppLogger();
  TakeReserve();
  const HttpServerOptions& o = ctx_.options;
  std::size_t total = o.max_connections;
  const std::size_t descriptors = DescriptorLimit();
  if (total == 0) total = descriptors != 0 ? ConnectionBoundOf(descriptors, o.descriptor_reserve) : SIZE_MAX;
  limits_ = std::make_shared<ConnectionLimits>(o.max_conns_per_address, o.max_conns_per_network, total, loops_->size());
  if (!ctx_.options.cert_file.empty()) {
    if (Error err = LoadTls()) return err;
  }
  const std::string& addr = ctx_.options.addr;
  auto [parsed, bad] = ParseListenAddress(addr);
  if (bad) return bad;
  const std::string& host = parsed.host;
  beast::error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    // Every interface: IPv6 with IPv4 mapped onto it, or IPv4 alone where IPv6 is off.
    candidates.emplace_back(tcp::v6(), parsed.port);
    candidates.emplace_back(tcp::v4(), parsed.port);
  } else {
    tcp::resolver resolver(Loop0());
    auto results = resolver.resolve(host, std::to_string(parsed.port),
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) return Error(Sprintf("listen tcp %s: %s", addr, ec.message()));
    candidates.push_back(results.begin()->endpoint());
  }
  // Several loops listen on the address, each on a socket of its own
  // (SO_REUSEPORT), and the kernel gives a new connection to one of them:
  // a connection wakes one loop. (On one socket shared by every loop, each
  // new connection woke every loop waiting on it, and all but one found
  // nothing to accept.) A port held already, also by another server that
  // shares its port so, is found by a bind of a socket that does not share.
  using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
  const bool share = loops_->size() > 1;
  for (const auto& endpoint : candidates) {
    auto acceptor = std::make_unique<tcp::acceptor>(Loop0());
    ec = {};
    acceptor->open(endpoint.protocol(), ec);
    if (ec && host.empty() && endpoint.protocol() == tcp::v6()) continue;  // no IPv6 here
    const bool dual = endpoint.protocol() == tcp::v6() && host.empty();
    auto prepare = [&](tcp::acceptor& a, bool shared) {
      if (!ec && dual) a.set_option(asio::ip::v6_only(false), ec);
      if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec && shared) a.set_option(ReusePort(true), ec);
    };
    if (share && endpoint.port() != 0) {
      prepare(*acceptor, false);
      if (!ec) acceptor->bind(endpoint, ec);
      if (ec) return Error(Sprintf("listen tcp %s: bind: %s", addr, ec.message()));
      acceptor->close(ec);
      acceptor->open(endpoint.protocol(), ec);
    }
    prepare(*acceptor, share);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error(Sprintf("listen tcp %s: bind: %s", addr, ec.message()));
    port_ = acceptor->local_endpoint(ec).port();
    if (!ec) acceptor->non_blocking(true, ec);
    if (ec) return Error(Sprintf("listen tcp %s: %s", addr, ec.message()));
    const tcp::endpoint bound(endpoint.address(), static_cast<uint16_t>(port_));
    for (std::size_t i = 1; i < loops_->size(); ++i) {
      tcp::acceptor more(loops_->Loop(i));
      more.open(bound.protocol(), ec);
      prepare(more, true);
      if (!ec) more.bind(bound, ec);
      if (!ec) more.listen(asio::socket_base::max_listen_connections, ec);
      if (!ec) more.non_blocking(true, ec);
      if (ec) {
        acceptors_.clear();
        return Error(Sprintf("listen tcp %s: %s", addr, ec.message()));
      }
      acceptors_.push_back(std::make_unique<Acceptor>(loops_->Loop(i), i, std::move(more)));
    }
    acceptors_.insert(acceptors_.begin(), std::make_unique<Acceptor>(Loop0(), 0, std::move(*acceptor)));
    break;
  }
  if (acceptors_.empty()) return Error(Sprintf("listen tcp %s: no usable address", addr));
  AppLogger().Infof(loop_count_.count == 1 ? "http: %d event loop (%s)" : "http: %d event loops (%s)",
                    loop_count_.count, loop_count_.origin);
  AppLogger().Infof("http: at most %d connections at once (descriptor limit %d), %d per client address, %d per network",
                    limits_->total_bound(), descriptors, limits_->per_address(), limits_->per_network());
  return Error();
}

Error HttpServer::Impl::Serve() {
  {
    std::lock_guard lock(mu_);
    if (acceptors_.empty() || stopped_) return Error("http: Server closed");
    serving_ = true;
  }
  for (auto& a : acceptors_) {
    asio::post(a->loop, [this, &a = *a] { AcceptOne(a); });
  }
  reclaim_timer_ = std::make_unique<asio::steady_timer>(Loop0());
  asio::post(Loop0(), [this] { ReclaimIdleEachTurn(); });
  loops_->Run();
  std::lock_guard lock(mu_);
  serving_ = false;
  served_cv_.notify_all();
  return Error();
}

void HttpServer::Impl::LogAcceptError(const beast::error_code& ec) {
  std::unique_lock lock(reserve_mu_);
  auto now = std::chrono::steady_clock::now();
  if (now - last_accept_log_ < std::chrono::seconds(1)) return;  // one line a second at most
  last_accept_log_ = now;
  bool out_of_descriptors = ec == asio::error::no_descriptors || ec.value() == ENFILE;
  if (out_of_descriptors) GiveReserve();
  AppLogger().Errf("http: accept failed: %s; retrying in %v ms", ec.message(), kAcceptRetry.count());
  TakeReserve();
}

void HttpServer::Impl::TakeReserve() {
  for (int& fd : reserve_fds_) {
    if (fd < 0) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
}

void HttpServer::Impl::GiveReserve() {
  for (int& fd : reserve_fds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void HttpServer::Impl::AwaitConnection(Acceptor& a) {
  a.acceptor.async_wait(tcp::acceptor::wait_read, [this, &a](beast::error_code ec) {
    if (stopped_ || ec == asio::error::operation_aborted) return;
    AcceptOne(a);
  });
}

// A loop accepts from its own listening socket, one connection per turn of
// the loop, so a burst of them waits no longer than the loop's other work.
void HttpServer::Impl::AcceptOne(Acceptor& a) {
  if (stopped_) return;
  beast::error_code ec;
  tcp::socket socket(a.loop);
  tcp::endpoint peer;  // from the accept itself, which saves asking the socket
  int fd = -1;
  {
    std::shared_lock lock(reserve_mu_);
    fd = AcceptFrom(a.acceptor.native_handle(), peer, ec);
  }
  if (ec == asio::error::would_block || ec == asio::error::try_again) return AwaitConnection(a);
  // The peer left before it was accepted.
  if (ec == asio::error::connection_aborted || ec.value() == EPROTO) ec = {};
  // Registered with the loop's reactor here, once for the connection's life.
  if (fd >= 0) {
    socket.assign(peer.protocol(), fd, ec);
    if (ec) ::close(fd);
  }
  if (ec) {
    LogAcceptError(ec);
    a.retry.expires_after(kAcceptRetry);
    a.retry.async_wait([this, &a](beast::error_code) { AcceptOne(a); });
    return;
  }
  // More may be waiting: the loop looks again after what else it has to do.
  asio::post(a.loop, [this, &a] { AcceptOne(a); });
  if (socket.is_open()) OnAccepted(std::move(socket), peer, a.loop, a.loop_index);
}

void HttpServer::Impl::ReclaimIdleEachTurn() {
  if (stopped_) return;
  // A turn is a quarter of the head time-out (from 50 ms to a second): an
  // idle connection is closed between its head time-out less a turn and its
  // head time-out.
  using Duration = std::chrono::steady_clock::duration;
  const Duration head = ctx_.options.head_timeout;
  const Duration turn = std::clamp<Duration>(head / 4, std::chrono::milliseconds(50), std::chrono::seconds(1));
  limits_->ReclaimIdle(std::chrono::steady_clock::now() - std::max<Duration>(head - turn, Duration::zero()));
  reclaim_timer_->expires_after(turn);
  reclaim_timer_->async_wait([this](beast::error_code ec) {
    if (!ec) ReclaimIdleEachTurn();
  });
}

void HttpServer::Impl::OnAccepted(tcp::socket socket, const tcp::endpoint& ep, asio::io_context& loop,
                                  std::size_t loop_index) {
  beast::error_code ec;
  std::string remote;
  asio::ip::address address = ep.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  const std::string host = address.to_string();
  // Past a bound the connection is closed as soon as it is accepted: left
  // in the backlog it would hold the listener up for everyone else.
  std::string key = CountedAddressOf(host);
  std::string network = CountedNetworkOf(host);
  ConnectionPlace place;
  if (auto refused = limits_->Take(key, network, place, loop_index); refused != ConnectionLimits::Refusal::kNone) {
    socket.close(ec);
    return LogRefusal(refused, refused == ConnectionLimits::Refusal::kNetwork ? network : key);
  }
  remote = address.is_v6() ? "[" + host + "]:" + std::to_string(ep.port()) : host + ":" + std::to_string(ep.port());
  if (!tls_) {
    // Plain HTTP/1.1 sets TCP_NODELAY itself once a connection needs it
    // (a second request, a reply in pieces, an upgrade): a connection with
    // one request and its reply in one write does without the call.
    StartHttp1(beast::tcp_stream(std::move(socket)), ctx_, std::move(remote), std::move(place), loop);
    return;
  }
  socket.set_option(tcp::no_delay(true), ec);
  auto stream = std::make_shared<TlsStream>(std::move(socket), *tls_);
  auto held = std::make_shared<ConnectionPlace>(std::move(place));
  beast::get_lowest_layer(*stream).expires_after(ctx_.options.head_timeout);
  stream->async_handshake(asio::ssl::stream_base::server, [this, stream, remote, held, &loop](beast::error_code ec) {
    if (ec || stopped_) return;
    const unsigned char* proto = nullptr;
    unsigned int proto_len = 0;
    SSL_get0_alpn_selected(stream->native_handle(), &proto, &proto_len);
    if (proto_len == 2 && std::memcmp(proto, "h2", 2) == 0) {
      beast::get_lowest_layer(*stream).expires_never();
      StartHttp2(std::move(*stream), ctx_, remote, std::move(*held), loop);
      return;
    }
    StartHttp1(std::move(*stream), ctx_, remote, std::move(*held), loop);
  });
}

void HttpServer::Impl::LogRefusal(ConnectionLimits::Refusal why, const std::string& key) {
  if (why == ConnectionLimits::Refusal::kAddress || why == ConnectionLimits::Refusal::kNetwork) {
    const bool address = why == ConnectionLimits::Refusal::kAddress;
    if (auto n = (address ? refused_address_log_ : refused_network_log_).Note()) {
      AppLogger().Warnf("http: %d connections refused since the last such line: %s holds %d, the bound of one %s", *n,
                        key, address ? limits_->per_address() : limits_->per_network(),
                        address ? "client address (max-conns-per-address)" : "network (max-conns-per-network)");
    }
    return;
  }
  if (auto n = refused_total_log_.Note()) {
    AppLogger().Warnf(
        "http: %d connections refused since the last such line: %d are open, the bound of the server "
        "(the descriptor limit less descriptor-reserve), none of them idle; the last from %s",
        *n, limits_->total_bound(), key);
  }
}

void HttpServer::Impl::Shutdown() {
  if (stopped_.exchange(true)) return;
  // The listeners are closed before anything else and before Shutdown goes
  // on, so a client that connects from here on is refused rather than left
  // waiting in a backlog that nobody takes.
  const bool serving = serving_now();
  std::mutex closed_mu;
  std::condition_variable closed_cv;
  std::size_t open = acceptors_.size();
  for (auto& a : acceptors_) {
    auto close = [&a = *a, &closed_mu, &closed_cv, &open] {
      beast::error_code ignored;
      a.acceptor.close(ignored);
      a.retry.cancel();
      std::lock_guard lock(closed_mu);
      --open;
      closed_cv.notify_all();
    };
    if (serving) {
      asio::post(a->loop, close);
    } else {
      close();
    }
  }
  {
    // The loops run while serving, so each close comes at its loop's next turn.
    std::unique_lock lock(closed_mu);
    closed_cv.wait(lock, [&] { return open == 0; });
  }
  ctx_.connections.StopAll();
  // Handlers still running finish (a body read of theirs fails as its
  // connection closes); the loop runs meanwhile, until every connection has
  // ended (WebSocket ones after their on_close).
  ctx_.pool.Stop();
  if (serving_now()) ctx_.connections.WaitEmpty(kShutdownWait);
  loops_->Stop();
}

HttpServer::HttpServer(HttpServerOptions options, HttpHandler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

HttpServer::~HttpServer() = default;

Result<ListenAddress> ParseListenAddress(std::string_view addr) {
  auto refuse = [&](std::string_view why) { return Fail<ListenAddress>(Sprintf("listen tcp %q: %s", addr, why)); };
  for (unsigned char c : addr) {
    if (c <= ' ' || c == 0x7f) return refuse("blank or control character in address");
  }
  ListenAddress parsed;
  std::string_view port;
  if (!addr.empty() && addr.front() == '[') {
    const size_t close = addr.find(']');
    if (close == std::string_view::npos) return refuse("missing ']' in address");
    if (close + 1 >= addr.size() || addr[close + 1] != ':') return refuse("missing port in address");
    parsed.host = std::string(addr.substr(1, close - 1));
    port = addr.substr(close + 2);
  } else {
    const size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return refuse("missing port in address");
    std::string_view host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos)
      return refuse("too many colons in address (an IPv6 host goes in brackets)");
    parsed.host = std::string(host);
    port = addr.substr(colon + 1);
  }
  if (parsed.host.find_first_of("[]") != std::string::npos) return refuse("unexpected '[' or ']' in address");
  // Digits only: no sign, no blank, and at most five of them beyond leading zeros.
  uint32_t value = 0;
  bool digits = !port.empty();
  for (char c : port) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) break;
  }
  if (!digits || value > 65535) return refuse(Sprintf("port %q is no number from 0 to 65535", port));
  parsed.port = static_cast<uint16_t>(value);
  return Ok(std::move(parsed));
}

Error HttpServer::Listen() {
  return impl_->Listen();
}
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
std::size_t HttpServer::KeptExchanges() const {
  return impl_->KeptExchanges();
}

}  // namespace gnss
