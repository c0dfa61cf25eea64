#include "http/websocket_dial.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "foundation/panic.h"
#include "http/internal/websocket_dial.h"

namespace gnss {

namespace websocket_dial_internal {

namespace asio = boost::asio;

namespace {

// A client context that checks the peer against the system store.
std::shared_ptr<asio::ssl::context> SystemTrust() {
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  tls->set_default_verify_paths();
  tls->set_verify_mode(asio::ssl::verify_peer);
  return tls;
}

class ClientIo {
 public:
  // The thread starts in the body, once the members it uses are built; ioc_ is declared first
  // because guard_ is made from it.
  ClientIo() : guard_(asio::make_work_guard(ioc_)), tls_(SystemTrust()) {
    std::thread([this] {
      while (true) {
        PanicHandler([this] { ioc_.run(); });
        // The work guard keeps run() from returning when idle. A stopped context would make each
        // later run() return at once, so it is restarted first.
        if (ioc_.stopped()) ioc_.restart();
      }
    }).detach();
  }
  asio::io_context& ioc() { return ioc_; }
  std::shared_ptr<asio::ssl::context> tls() const { return tls_.load(); }
  void set_tls(std::shared_ptr<asio::ssl::context> tls) { tls_.store(std::move(tls)); }

 private:
  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  // Readers get their own shared_ptr, so a swap never frees a context that a dial still holds.
  std::atomic<std::shared_ptr<asio::ssl::context>> tls_;
};

ClientIo& Io() {
  // Never deleted, since the detached thread uses the context until the process ends.
  static ClientIo* io = new ClientIo();
  return *io;
}

// The certificates of a PEM file added to the context's store; how many.
Result<int> AddTrustedCertificates(asio::ssl::context& tls, const std::string& pem_file) {
  std::FILE* f = std::fopen(pem_file.c_str(), "rb");
  if (f == nullptr) return Fail<int>(pem_file + ": " + std::strerror(errno));
  X509_STORE* store = SSL_CTX_get_cert_store(tls.native_handle());
  int added = 0;
  while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    // The store took its own reference, so this drops only the reader's.
    X509_free(cert);
  }
  std::fclose(f);
  // Left in this thread's queue, it could be taken for the failure of a later TLS call.
  ERR_clear_error();  // the end of the file reads as an error
  if (added == 0) return Fail<int>(pem_file + ": no certificate in the file");
  return Ok(added);
}

}  // namespace

asio::io_context& DialIo() {
  return Io().ioc();
}

std::shared_ptr<asio::ssl::context> DialTlsContext() {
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
  // The length 3 is needed: without it the view would end at the NUL and not search for it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

Error TrustForDials(const std::string& pem_file) {
  // Starts afresh, so files do not add up: after A and then B, only B and the system store count.
  std::shared_ptr<asio::ssl::context> tls = websocket_dial_internal::SystemTrust();
  if (!pem_file.empty()) {
    if (Error err = websocket_dial_internal::AddTrustedCertificates(*tls, pem_file).err) return err;
    // A certificate of the file ends the chain it is found in, whether or
    // not it is self-signed.
    X509_STORE_set_flags(SSL_CTX_get_cert_store(tls->native_handle()), X509_V_FLAG_PARTIAL_CHAIN);
  }
  websocket_dial_internal::Io().set_tls(std::move(tls));
  return Error();
}

Result<std::shared_ptr<WsDialConn>> DialWebSocket(const WsDialOptions& options) {
  auto [target, err] = ParseTarget(options.url);
  if (err) return Fail<std::shared_ptr<WsDialConn>>(err.message());
  for (const auto& [name, value] : options.headers) {
    // The value is not named: it may be a secret.
    if (name.empty() || !HeaderTextOk(name) || !HeaderTextOk(value)) {
      // A name with a line break is shown as "?" to keep the error text on one line.
      return Fail<std::shared_ptr<WsDialConn>>("bad upgrade header: " + (HeaderTextOk(name) ? name : "?"));
    }
  }
  if (target.tls) {
    return websocket_dial_internal::DialTls(std::move(target), options);
  }
  return websocket_dial_internal::DialPlain(std::move(target), options);
}

}  // namespace gnss
