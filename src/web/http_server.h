// The HTTP server of the service (HTTP/1.1, HTTPS, HTTP/2 over TLS) behind a
// small interface of ours, so nothing above it sees the networking library.
// Every connection runs on a thread of its own and its handler runs there;
// the HTTP/2 streams of one connection each get a thread of the connection's.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/result.h"
#include "web/websocket_conn.h"

namespace gnss {

// Header fields in arrival order; names compare without regard to case.
class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the field, or nullptr.
  const std::string* Find(std::string_view name) const;
  // The first value of the field, or an empty text.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  // Replaces every value of the field with this one.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }

  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// One request, read whole (headers and body) before its handler runs.
struct HttpRequest {
  std::string method;
  std::string target;     // as received: percent-encoded path and query
  std::string path;       // decoded URL path; route tables mounted at a prefix rewrite it
  std::string raw_query;  // the query without "?", still encoded
  std::string proto;      // "HTTP/1.1", "HTTP/1.0", "HTTP/2.0"
  std::string host;
  std::string remote_addr;
  bool tls = false;
  HttpHeaders headers;
  std::string body;

  // The first value of a URL query key, decoded; empty when missing.
  std::string QueryValue(std::string_view key) const;
  // Whether the query names the key at all.
  bool HasQueryKey(std::string_view key) const;
  // Each key with at least one value and its first value, until fn returns false.
  void RangeQuery(const std::function<bool(const std::string& key, const std::string& value)>& fn) const;

  // Marks this request's reply as a WebSocket upgrade: when the handler
  // returns, the server answers the handshake (101, with the handler's reply
  // headers added) and runs the connection with these handlers; the server's
  // read and write time-outs no longer apply to it. False (and nothing
  // changes) when the request is no WebSocket upgrade request (not HTTP/1.1
  // GET with Upgrade: websocket, or an HTTP/2 stream): the handler answers it.
  bool AcceptWebSocket(WebSocketHandlers handlers);

  // Set by the server: whether the request may be upgraded, and the handlers
  // once AcceptWebSocket took it.
  bool websocket_upgradable = false;
  std::shared_ptr<WebSocketHandlers> websocket_upgrade;
};

// The reply of one request, gathered and sent when the handler returns, so a
// handler that fails half-way still sends what it wrote. One owner.
class ResponseWriter {
 public:
  // Header fields to send; changes after the first write are not sent.
  HttpHeaders& Header() { return headers_; }
  // Sets the status once; later calls and calls after a write are ignored.
  void WriteHeader(int status);
  // Appends to the body; the status becomes 200 unless set before.
  void Write(std::string_view data);

  bool Written() const { return status_ != 0; }
  int status() const { return status_ != 0 ? status_ : 200; }
  // The header fields as they stood at the first write (or now, if none).
  const HttpHeaders& SentHeader() const { return status_ != 0 ? sent_headers_ : headers_; }
  const std::string& body() const { return body_; }
  std::string TakeBody() { return std::move(body_); }

 private:
  void Commit(int status);

  int status_ = 0;
  HttpHeaders headers_;
  HttpHeaders sent_headers_;
  std::string body_;
};

using HttpHandler = std::function<void(ResponseWriter&, HttpRequest&)>;

// Replies with the status and a plain-text body, the way the platform's error replies look.
void HttpError(ResponseWriter& w, std::string_view text, int status);
// The platform's "404 page not found" reply.
void HttpNotFound(ResponseWriter& w);
// The standard reason phrase of a status ("Not Found").
std::string_view HttpStatusText(int status);

struct HttpServerOptions {
  std::string addr;       // "host:port", ":port" for every interface; port 0 picks a free one
  std::string cert_file;  // PEM; TLS (with HTTP/2 by ALPN) when not empty
  std::string key_file;   // PEM
  std::chrono::seconds read_timeout{120};
  std::chrono::seconds write_timeout{120};
  std::size_t max_body_bytes = 64u << 20;
  std::size_t max_header_bytes = 64u << 10;
};

// A listening server. Listen and Serve from one thread; Shutdown from any.
class HttpServer {
 public:
  HttpServer(HttpServerOptions options, HttpHandler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Loads the certificate (when TLS) and binds the address.
  Error Listen();
  // The bound port, after Listen.
  int Port() const;
  // Accepts until Shutdown (no error) or a fatal failure (its error).
  Error Serve();
  Error ListenAndServe();
  // Stops accepting, closes every connection and waits for their threads.
  void Shutdown();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace gnss
