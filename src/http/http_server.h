// The HTTP server of the service (HTTP/1.1, HTTPS, HTTP/2 over TLS) behind a
// small interface of ours, so nothing above it sees the networking library.
// Connections live on a few event-loop threads (an idle one costs its socket
// and no thread). A route handler is a blocking function run on the
// event-loop thread that read its request; one still running after about a
// millisecond, or waiting for its body, has its loop handed to a spare
// thread, so a slow handler never holds up another connection or another
// HTTP/2 stream. At most max_handlers run at once; up to max_queued_requests
// more wait for a place and then run on a handler-pool thread, the rest get
// 503. A request and its ResponseWriter belong to the thread running its
// handler; the server is thread-safe as documented below.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/result.h"
#include "http/websocket_conn.h"

namespace gnss {

// Header fields in arrival order; names compare without regard to case.
// Cleared fields keep their texts' room, so a set of headers filled anew for
// each request or reply of a connection allocates nothing once warm.
class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the field, or nullptr.
  const std::string* Find(std::string_view name) const;
  // The first value of the field, or an empty text.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  // Replaces every value of the field with this one. A name that is no HTTP
  // token, or a value with CR, LF or another control byte (TAB aside), is
  // refused: false, and nothing changes.
  bool Set(std::string_view name, std::string_view value);
  bool Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Clear() { used_ = 0; }
  // The heap bytes its fields keep, the cleared slots' included.
  std::size_t Room() const;

  std::span<const Field> fields() const { return {fields_.data(), used_}; }

 private:
  // The slot for one more field, reusing a cleared one's texts.
  Field& Append(std::string_view name, std::string_view value);

  std::vector<Field> fields_;  // the first used_ are the fields, the rest cleared slots
  std::size_t used_ = 0;
};

// Whether a header name is an HTTP token and a value holds no control byte but TAB.
bool ValidHeaderName(std::string_view name);
bool ValidHeaderValue(std::string_view value);

// One request. Its header fields are read before the handler runs, and so
// is its body (gathered up to the server's cap, and handed over by
// ReadBody), except over HTTP/1.1 a body the client sends only after "100
// Continue": that is asked for when the handler calls ReadBody, and a route
// that never reads it is answered without it.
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
  // The body, once ReadBody has succeeded (empty before). Handlers that read
  // the body call ReadBody first; HttpRec's body decoders do so themselves.
  std::string body;

  // Reads the whole body into `body` (up to the server's cap); the first
  // call reads, later ones give its result again. An error when the body is
  // too large, malformed, the server holds too many bodies at once or the
  // peer went away; the server then answers that failure (413, 400 or 503)
  // itself, whatever the handler writes. Without a server (a request made by
  // hand) `body` is left as it is and the result is no error.
  Error ReadBody();

  // Takes n more bytes of the server's bodies' budget (max_bodies_bytes) for
  // what the handler builds from the body (its parsed form), held with the
  // body's own bytes until the request ends; false, with nothing taken,
  // past the budget. Without a server (a request made by hand), true.
  [[nodiscard]] bool TakeBodyMemory(std::size_t n) { return !body_memory || body_memory(n); }

  // Back to an empty request, its texts keeping their room: the server
  // reads a connection's next request into a request used before.
  void Reset();
  // The heap bytes its texts and fields keep.
  std::size_t Room() const;

  // The first value of a URL query key, decoded; empty when missing.
  std::string QueryValue(std::string_view key) const;
  // Whether the query names the key at all.
  bool HasQueryKey(std::string_view key) const;
  // Takes every pair of the key out of raw_query; the other pairs stay as received.
  void RemoveQueryKey(std::string_view key);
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
  // Set by the server: reads the body for ReadBody.
  std::function<Error(std::string& body)> body_reader;
  // Set by the server: takes bytes of its bodies' budget for TakeBodyMemory.
  std::function<bool(std::size_t n)> body_memory;

 private:
  bool body_done_ = false;
  Error body_err_;
};

// A reply body taken from an open file: text pieces and byte ranges of the
// file in order, read from disk only as the connection takes them, so the
// memory of a download stays small whatever the file's size. One owner at a
// time (the handler, then the connection sending it).
class FileBody {
 public:
  explicit FileBody(int fd);  // takes the descriptor over; closed on destruction
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  void AddText(std::string text);
  void AddRange(int64_t offset, int64_t length);
  int64_t size() const { return size_; }
  // Copies up to n bytes from position pos of the whole body; the count
  // copied (0 at the end) or -1 on a read failure.
  ssize_t ReadAt(int64_t pos, char* out, std::size_t n) const;
  // Sends up to n bytes from position pos of the whole body to a socket
  // that does not block, the file's bytes straight from the page cache
  // (sendfile): the count sent, or -1 with errno (EAGAIN: the socket is
  // full; EIO: the file shrank).
  ssize_t SendTo(int socket, int64_t pos, std::size_t n) const;

  // Closes the descriptor while the reply cannot be sent, keeping the name
  // that finds the file again; reads fail until Reopen. False (and the
  // descriptor kept) when the file cannot be named again.
  bool Park();
  // Opens a parked file again; false when its name no longer leads to the
  // same file unchanged (device, inode, size, modification time).
  bool Reopen();
  bool parked() const { return fd_ < 0 && !path_.empty(); }

 private:
  struct Piece {
    std::string text;
    int64_t offset = 0;  // in the file, when text is empty
    int64_t length = 0;
  };
  int fd_;
  std::vector<Piece> pieces_;
  int64_t size_ = 0;
  // While parked: the file's name and what it was.
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  off_t file_size_ = 0;
  int64_t mtime_sec_ = 0;
  int64_t mtime_nsec_ = 0;
};

// The reply of one request, gathered and sent when the handler returns, so a
// handler that fails half-way still sends what it wrote. One owner.
class ResponseWriter {
 public:
  // Header fields to send; changes after the first write are not sent.
  HttpHeaders& Header() {
    // The fields as they stood at the first write are copied only when
    // they may change after it, not for every reply.
    if (status_ != 0 && !sent_copied_) {
      sent_headers_ = headers_;
      sent_copied_ = true;
    }
    return headers_;
  }
  // Sets the status once; later calls and calls after a write are ignored.
  void WriteHeader(int status);
  // Appends to the body; the status becomes 200 unless set before.
  void Write(std::string_view data);
  // Write's body itself, for a writer that appends its text straight into
  // it (the status becomes 200 unless set before); nullptr when a file is
  // the body.
  std::string* BodyToAppend();
  // Makes the file body the whole reply body (what Write gathered is
  // dropped); the status becomes 200 unless set before. The server sends its
  // Content-Length.
  void WriteFile(std::shared_ptr<FileBody> file);

  // Back to a new writer's state, its texts keeping their room for the next reply.
  void Reset();
  // The heap bytes its texts and fields keep.
  std::size_t Room() const;

  bool Written() const { return status_ != 0; }
  int status() const { return status_ != 0 ? status_ : 200; }
  // The header fields as they stood at the first write (or now, if none).
  const HttpHeaders& SentHeader() const { return sent_copied_ ? sent_headers_ : headers_; }
  const std::string& body() const { return body_; }
  std::string TakeBody() { return std::move(body_); }
  const std::shared_ptr<FileBody>& file() const { return file_; }

 private:
  void Commit(int status);

  int status_ = 0;
  HttpHeaders headers_;
  HttpHeaders sent_headers_;  // when sent_copied_
  bool sent_copied_ = false;
  std::string body_;
  std::shared_ptr<FileBody> file_;
};

using HttpHandler = std::function<void(ResponseWriter&, HttpRequest&)>;

// Replies with the status and a plain-text body, the way the platform's error replies look.
void HttpError(ResponseWriter& w, std::string_view text, int status);
// The platform's "404 page not found" reply.
void HttpNotFound(ResponseWriter& w);
// The standard reason phrase of a status ("Not Found").
std::string_view HttpStatusText(int status);

// The limits' defaults, which the service's configuration names too.
inline constexpr std::size_t kDefaultMaxBodyBytes = 64u << 20;
inline constexpr std::size_t kDefaultMaxBodiesBytes = 512u << 20;
inline constexpr std::size_t kDefaultMaxHandlers = 512;
inline constexpr std::size_t kDefaultMaxConnsPerAddress = 256;
inline constexpr std::size_t kDefaultMaxConnsPerNetwork = 1024;
inline constexpr std::size_t kDefaultDescriptorReserve = 256;
inline constexpr int64_t kDefaultHeadTimeoutSeconds = 10;

struct HttpServerOptions {
  std::string addr;       // "host:port", ":port" for every interface (IPv6 and IPv4); port 0 picks a free one
  std::string cert_file;  // PEM; TLS (with HTTP/2 by ALPN) when not empty
  std::string key_file;   // PEM, not encrypted
  // For each HTTP/1.1 read and write, and for each HTTP/2 stream that is
  // silent while it sends its request or cannot send its reply.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(120)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(120)};
  // For the whole of an HTTP/1.1 request, header and body, from its first
  // byte (a body sent after "100 Continue" from that answer), however
  // often its bytes trickle in.
  std::chrono::milliseconds request_read_timeout{std::chrono::seconds(120)};
  // For an HTTP/2 reply that cannot go on because the peer keeps its
  // flow-control window shut: the stream is then reset.
  std::chrono::milliseconds stalled_window_timeout{std::chrono::seconds(30)};
  // For what a new connection owes before it is served: the TLS handshake,
  // then the first byte and the whole head of its first request (over
  // HTTP/2 the first request's header block), and the head of every later
  // HTTP/1.1 request from its first byte. A peer that opens connections
  // and sends half a head holds each no longer than this. Past half of
  // max_connections it is also the longest an idle connection (waiting for
  // its next request) is kept.
  std::chrono::milliseconds head_timeout{std::chrono::seconds(kDefaultHeadTimeoutSeconds)};
  // What a request body must bring within each head time-out at least (its
  // rest, when less is left): one that comes slower (a byte now and then)
  // is cut off without a reply and its handler never sees it; over HTTP/2
  // its stream is reset. So a trickled body holds its connection about one
  // head time-out, not the whole request_read_timeout.
  std::size_t body_bytes_per_head_timeout = 1024;
  // Connections open at once from one client address (an IPv6 one by its
  // /64); one past it is closed at once, as it is accepted.
  std::size_t max_conns_per_address = kDefaultMaxConnsPerAddress;
  // The same for one network (a /24 of IPv4, a /48 of IPv6), taken at most
  // as max_connections: the server's bound is reached only by many networks.
  std::size_t max_conns_per_network = kDefaultMaxConnsPerNetwork;
  // Connections open at once in all; 0: the process's descriptor limit less
  // descriptor_reserve (at most half the limit), kept for the database
  // connections, the log files, the listener and the files being served. At
  // the bound a new connection takes the place of the longest idle one and
  // is refused only when none is idle.
  std::size_t max_connections = 0;
  std::size_t descriptor_reserve = kDefaultDescriptorReserve;
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;  // one request body; beyond it 413
  // The bound of one request's body from its head (method and decoded
  // path), at most max_body_bytes: the application names a smaller one for
  // the requests that any caller may send. A body past it is answered 413
  // and read no further (one that declares its length, not at all). Runs on
  // the event-loop thread that reads the head: thread-safe, quick, no
  // throw. Unset: max_body_bytes for every request.
  std::function<std::size_t(std::string_view method, std::string_view path)> body_bound;
  std::size_t max_bodies_bytes = kDefaultMaxBodiesBytes;  // all request bodies held at once; beyond it 503
  std::size_t max_header_bytes = 64u << 10;
  std::size_t max_handlers = kDefaultMaxHandlers;  // handlers running at once at most
  std::size_t max_queued_requests = 4096;          // requests waiting for a handler place; beyond it 503
  std::size_t io_threads = 0;                      // event-loop threads; 0: one per usable CPU (UsableCpus)
  // Each event loop keeps the HTTP/1.1 exchanges (a request, its reply and
  // their texts' room) that its connections are done with for their next
  // requests, at most 128 and 1 MiB of them, and looks this often at what
  // it keeps: what no request needed since its last look is freed, so what
  // a burst left is gone two of these after it.
  std::chrono::milliseconds exchange_give_back{std::chrono::seconds(10)};
  uint32_t max_concurrent_streams = 100;  // HTTP/2 streams open at once per connection
};

// A listen address taken apart.
struct ListenAddress {
  std::string host;  // without brackets; empty: every interface
  uint16_t port = 0;
};

// Reads "host:port", "[IPv6 host]:port" or ":port" (every interface). In
// every form the port is decimal digits only, from 0 to 65535, and the
// address holds no blank or control byte: a port out of range is refused
// rather than taken modulo 65536, a trailing blank rather than looked up.
// The error names the address escaped, as written.
[[nodiscard]] Result<ListenAddress> ParseListenAddress(std::string_view addr);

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
  // Serves on the calling thread and the other event-loop threads until
  // Shutdown (no error). Accept failures (out of descriptors) are logged and
  // retried after a short pause.
  Error Serve();
  Error ListenAndServe();
  // Stops accepting, closes every connection (WebSocket ones included) and
  // waits for the running handlers; Serve then returns.
  void Shutdown();
  // The HTTP/1.1 exchanges its event loops keep for later requests (a
  // moment's view; see exchange_give_back).
  std::size_t KeptExchanges() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace gnss
