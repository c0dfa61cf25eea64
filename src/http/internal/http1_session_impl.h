// The HTTP/1.1 connection of the server as a template over the stream under
// it; only http1_session_plain.cc and http1_session_tls.cc include this, each
// making one kind, so the two heavy instantiations compile in parallel. A
// session runs on its event loop (one thread at a time) and needs no strand.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <sys/socket.h>
#include <sys/uio.h>

#include "foundation/text_tools.h"
#include "http/event_loops.h"
#include "http/internal/http1_session.h"
#include "http/internal/loop_pool.h"
#include "http/internal/server_shared.h"
#include "http/internal/websocket_session.h"

namespace gnss::http1_session_internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Replies up to this size go out in one write; larger files in pieces of it.
constexpr std::size_t kFileChunk = 64u << 10;
// A read over TLS, into the connection's own buffer.
constexpr std::size_t kFirstRead = 4096;
// A read over plain TCP takes at most this much, into the loop thread's
// buffer (ReadScratch).
constexpr std::size_t kReadChunk = 16u << 10;
// Exchanges a loop keeps for its connections' next requests, and the bytes
// they may hold in all (the exchanges and their texts' room).
constexpr std::size_t kPooledExchanges = 128;
constexpr std::size_t kPooledRoom = 1u << 20;
// A kept exchange's texts give back room beyond this.
constexpr std::size_t kKeptRoom = 64u << 10;
// After an error reply, what the peer still sends is read and dropped this long.
constexpr auto kLinger = std::chrono::seconds(1);

constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

// Whether a read failure is the peer's malformed HTTP (answered 400) rather
// than a peer gone, a time-out or a cancellation.
inline bool IsParseError(const beast::error_code& ec) {
  return ec.category() == beast::error_code(http::error::bad_method).category() && ec != http::error::end_of_stream &&
         ec != http::error::partial_message && ec != http::error::need_buffer;
}

// Waits on a handler thread for the body the connection reads.
class BodyWaiter {
 public:
  void Finish(Error err) {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    err_ = std::move(err);
    cv_.notify_all();
  }
  Error Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_; });
    return err_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Error err_;
};

// One read of a request body: gathered before its handler runs, for a
// handler waiting on it, or dropped. A handler waiting on it is released on
// every way out, also when the operation is destroyed unrun at shutdown.
struct BodyOp {
  std::shared_ptr<BodyWaiter> waiter;  // a handler waiting for the body
  bool gather = false;                 // read before the handler runs
  bool kept() const { return waiter || gather; }
  ~BodyOp() {
    if (waiter) waiter->Finish(Error("http: connection closed"));
  }
};

struct Exchange;

// The connection as a handler's ReadBody reaches it.
class BodySource {
 public:
  // keep holds the connection until the call no longer needs it.
  virtual Error ReadBodyFor(Exchange& ex, std::shared_ptr<BodySource> keep) = 0;

 protected:
  ~BodySource() = default;
};

// One request and its reply, shared by the connection and the handler thread
// (which has it alone while the handler runs). Made once and used again for
// later requests (LoopExchanges), so its texts keep their room: a request and
// its reply allocate nothing once a connection's loop thread is warm.
struct Exchange {
  ~Exchange() {
    if (reserved != 0) budget->Give(reserved);
  }

  // Back to a fresh exchange's state, the texts keeping their room up to kKeptRoom.
  void Clear() {
    if (reserved != 0) budget->Give(reserved);
    reserved = 0;
    req.Reset();
    w.Reset();
    version = 11;
    keep_alive = true;
    expect_continue = false;
    continue_sent = false;
    fail_status = 0;
    gathered = false;
    body.clear();
    file_text.clear();
    source.reset();
    upgrade.reset();
    // Swapped out, not assigned: a text moved from an empty one keeps its
    // room, and a pooled exchange would hold a large body's for good.
    for (std::string* t : {&req.body, &body, &file_text, &head}) {
      if (t->capacity() > kKeptRoom) std::string().swap(*t);
    }
    if (w.body().capacity() > kKeptRoom) {
      ResponseWriter gone(std::move(w));
      w = ResponseWriter();
    }
  }

  // The heap bytes its texts keep.
  std::size_t Room() const {
    std::size_t room = req.Room() + w.Room();
    for (const std::string* t : {&body, &file_text, &head}) {
      if (t->capacity() > std::string().capacity()) room += t->capacity() + 1;
    }
    return room;
  }

  // Once its handler is done with it, before the reply goes out: the body's
  // bytes and what the handler took for it go back to the budget, so a
  // client that sends its next request as soon as it has the reply finds
  // the budget as this request left it (given back after the write, the
  // next request on another loop could be refused 503 in between). The
  // texts keep their room up to kKeptRoom, as in Clear.
  void GiveBackBody() {
    if (reserved == 0) return;
    for (std::string* t : {&req.body, &body}) {
      if (t->capacity() > kKeptRoom) {
        std::string().swap(*t);
      } else {
        t->clear();
      }
    }
    budget->Give(reserved);
    reserved = 0;
  }

  // For the request's body_reader: a body gathered before the handler ran,
  // else read now from the connection.
  Error ReadBody(std::string& out) {
    if (gathered) {
      out.swap(body);
      return Error();
    }
    std::shared_ptr<BodySource> src = source.lock();
    if (!src) return Error("http: connection closed");
    BodySource* at = src.get();
    return at->ReadBodyFor(*this, std::move(src));
  }
  // For the request's body_memory, on the handler's thread (the connection
  // leaves the exchange alone while its handler runs): given back with the
  // body's bytes.
  bool TakeMemory(std::size_t n) {
    if (!budget->Take(n)) return false;
    reserved += n;
    return true;
  }

  BodyBudget* budget = nullptr;
  HttpRequest req;
  ResponseWriter w;
  unsigned version = 11;
  bool keep_alive = true;
  bool expect_continue = false;  // the body waits for "100 Continue"
  bool continue_sent = false;
  int fail_status = 0;  // the body failed: the server's reply (400, 413, 503), -1: none
  std::size_t reserved = 0;
  bool gathered = false;  // the body was read before the handler ran
  std::string body;       // that body, until ReadBody takes it
  std::string head;       // the status line and fields of the reply being sent
  std::string file_text;  // a small file's bytes, while they are sent
  std::weak_ptr<BodySource> source;
  std::optional<UpgradeRequest> upgrade;  // the request as the WebSocket handshake reads it
};

// The exchanges one event loop's connections are done with, for their next
// requests: a connection holds one only from its request's first byte to
// the end of its reply, not while it waits idle. Kept by the loop (an
// io_context service), not by the thread that runs it, as a loop passes
// from thread to thread while its handlers block; bounded per loop, and
// what no request needed for a whole turn is freed by a timer of the
// loop's, armed while anything is kept: a request's Take and Give pay only
// the pool's few stores. Used on the loop (one thread at a time).
class LoopExchanges : public asio::execution_context::service {
 public:
  using key_type = LoopExchanges;
  inline static asio::execution_context::id id;

  explicit LoopExchanges(asio::execution_context& loop)
      : service(loop), turn_(static_cast<asio::io_context&>(loop)), pool_(kPooledExchanges, kPooledRoom) {}

  // The loop's own; made at its first connection.
  static LoopExchanges& Of(asio::io_context& loop) {
    return asio::use_service<LoopExchanges>(static_cast<asio::execution_context&>(loop));
  }

  std::shared_ptr<Exchange> Take(BodyBudget& budget) {
    std::shared_ptr<Exchange> ex = pool_.Take();
    if (!ex) ex = std::make_shared<Exchange>();
    ex->budget = &budget;
    return ex;
  }
  // An exchange that a handler thread may still hold is left to it.
  // give_back: the turn of the loop's look at what it keeps.
  void Give(std::shared_ptr<Exchange> ex, std::chrono::milliseconds give_back) {
    if (!ex || ex.use_count() != 1) return;
    ex->Clear();
    const std::size_t room = sizeof(Exchange) + ex->Room();
    pool_.Keep(std::move(ex), room);
    if (!armed_ && !pool_.empty()) Arm(give_back);
  }

  std::size_t kept() const { return pool_.kept(); }

 private:
  void shutdown() override { turn_.cancel(); }

  void Arm(std::chrono::milliseconds give_back) {
    armed_ = true;
    turn_.expires_after(give_back);
    turn_.async_wait([this, give_back](beast::error_code ec) {
      armed_ = false;
      if (ec) return;
      (void)pool_.GiveBackIdle();  // how many does not matter here
      if (!pool_.empty()) Arm(give_back);
    });
  }

  asio::steady_timer turn_;
  bool armed_ = false;
  LoopPool<Exchange> pool_;
};

// A loop thread's read buffer. A plain connection reads its first request
// at once and every later one once its socket is readable, into this, and
// parses what came at once, keeping in
// a buffer of its own only what is left over (a head or chunk line in
// pieces, a pipelined request): a connection that waits holds no read
// buffer, and a request read whole in one piece is copied nowhere.
inline char* ReadScratch() {
  thread_local std::unique_ptr<char[]> scratch(new char[kReadChunk]);
  return scratch.get();
}

// What a request's Transfer-Encoding asks of its framing.
enum class TransferCoding {
  kChunked,   // "chunked" alone: the body is read
  kUnknown,   // codings before a last "chunked": framed, but not ours to decode (501)
  kUnframed,  // no last "chunked", or it twice: where the body ends is unknown (400)
};

inline TransferCoding TransferCodingOf(std::string_view value) {
  // Only the plain value is read as chunked, as the parser frames it.
  if (EqualIgnoreCase(TrimBlanks(value), "chunked")) return TransferCoding::kChunked;
  int chunked = 0;
  bool last_chunked = false;
  for (const std::string& coding : SplitTrimmed(value, ',')) {
    if (coding.empty()) continue;
    last_chunked = EqualIgnoreCase(coding, "chunked");
    if (last_chunked) ++chunked;
  }
  return last_chunked && chunked == 1 ? TransferCoding::kUnknown : TransferCoding::kUnframed;
}

// The request parser: the request line, the fields and the body go straight
// into the exchange's request as views of the bytes read, with no field list
// of the parser's own (a node per field) and no body buffer between the
// read and the request body. The body limit is the parser's (body_limit);
// the header limit is Put's, exactly; what a field tells the checks of
// OnHeader is counted here.
class RequestParser : public http::basic_parser<true> {
 public:
  RequestParser(Exchange& ex, const HttpServerOptions& options) : ex_(ex), options_(options) {
    // Counted by Put from the request line's first byte; the parser's own
    // bound would count only what is left unparsed after each field.
    header_limit(UINT32_MAX);
  }

  unsigned version = 11;
  int host_fields = 0;
  int te_fields = 0;
  TransferCoding coding = TransferCoding::kChunked;
  bool keep_body = false;  // the body goes into the request (else it is read and dropped)
  bool refused = false;    // the body budget refused a piece

  // Parses what it may of the n bytes at p: what it used; need_more while
  // the head or the body is not whole. The head (from the request line's
  // first byte to its blank line), each chunk-size line with its extensions
  // (to its CRLF) and the trailer (from after the last chunk's line to its
  // blank line) may each be max_header_bytes long: the parser is given no
  // more of the bytes than that leaves, so one byte past it fails
  // (header_limit) however the bytes were read.
  std::size_t Put(const char* p, std::size_t n, beast::error_code& ec) {
    ec = {};
    const bool in_head = !is_header_done();
    if (!in_head && chunked() && chunk_left_ == 0) {
      // Between chunks the parser gets at least five bytes, the least a
      // chunked body can still end in ("0\r\n\r\n"): once it has read the
      // last chunk's line it keeps that line unused until the trailer's end
      // and takes it again with what came since, and it asserts that this
      // is five bytes or more (a debug build aborts on "0\r\n" and then a
      // read of one byte).
      if (n < 5) {
        ec = http::error::need_more;
        return 0;
      }
      // The parser takes a chunk's size off the body's bound as it reads
      // the chunk's line, and again each time it reads the line anew (an
      // open quote in an extension runs on to the bytes' end, so the line
      // is read again with every read): between chunks the bound is set
      // back to what the chunks read whole have left of it.
      body_limit(body_bound_ - std::min(body_bound_, chunks_sum_));
    }
    const std::size_t room = Room(p, n);
    const std::size_t given = std::min(n, room);
    std::size_t used = line_read_ ? 0 : PutRequestLine(p, given, ec);
    if (!ec) used += put(asio::buffer(p + used, given - used), ec);
    if (in_head) head_bytes_ += used;
    if (ec == http::error::need_more && n >= room) ec = http::error::header_limit;
    return used;
  }

 private:
  // How many of the n bytes at p the head, a chunk-size line or the
  // trailer may still take.
  std::size_t Room(const char* p, std::size_t n) {
    const std::size_t limit = options_.max_header_bytes;
    if (!is_header_done() || limit == 0) return limit - std::min(limit, head_bytes_);
    if (!chunked() || chunk_left_ != 0) return SIZE_MAX;
    // A chunk-size line; after the first, the parser takes the CRLF that
    // ends the chunk before it with it.
    const std::size_t start = chunks_ > 0 ? 2 : 0;
    if (n <= start) return SIZE_MAX;
    // Its CR must come before this for the line to fit. The parser takes
    // none of the line before it is whole, so what was looked at before
    // is not looked at again: a line trickled in costs its length once.
    const std::size_t ends_before = start + limit - 1;
    const std::size_t from = std::max(start, chunk_line_seen_);
    const std::size_t to = std::min(n, ends_before);
    const void* cr = from < to ? std::memchr(p + from, '\r', to - from) : nullptr;
    if (cr == nullptr) {
      chunk_line_seen_ = std::max(from, to);
      return n >= ends_before ? ends_before : SIZE_MAX;
    }
    // The trailer may follow the last chunk's line.
    return static_cast<std::size_t>(static_cast<const char*>(cr) - p) + 2 + limit;
  }

  // The request line goes to the parser only once it is whole (the parser
  // parses none of a head given in pieces before it is whole, after a
  // first try). One of a later HTTP/1 minor version ("HTTP/1.2") is
  // parsed, from a copy, as HTTP/1.1, the version we answer with: the
  // parser knows only 1.0 and 1.1. What it used of the n bytes at p (the
  // rest is the parser's); need_more while the line is not whole.
  std::size_t PutRequestLine(const char* p, std::size_t n, beast::error_code& ec) {
    // What was looked at before is not looked at again (as in Room).
    const void* lf = line_seen_ < n ? std::memchr(p + line_seen_, '\n', n - line_seen_) : nullptr;
    if (lf == nullptr) {
      line_seen_ = std::max(line_seen_, n);
      ec = http::error::need_more;
      return 0;
    }
    const std::size_t size = static_cast<std::size_t>(static_cast<const char*>(lf) - p) + 1;
    constexpr std::string_view kMajor = " HTTP/1.";
    std::string_view line(p, size);
    if (size < kMajor.size() + 3 || line.substr(size - kMajor.size() - 3, kMajor.size()) != kMajor) return 0;
    const char minor = line[size - 3];
    if (minor < '2' || minor > '9' || line[size - 2] != '\r') return 0;
    std::string copy(line);
    copy[size - 3] = '1';
    std::size_t used = put(asio::buffer(copy), ec);
    if (ec != http::error::need_more || used != size) return used;  // a fault of the line
    ec = {};
    return size;
  }

  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int v,
                       beast::error_code& ec) override {
    line_read_ = true;
    version = static_cast<unsigned>(v);
    ex_.req.method.assign(method.data(), method.size());
    if (!SplitRequestTarget(std::string_view(target.data(), target.size()), ex_.req)) {
      ec = http::error::bad_target;
      return;
    }
    // Set before the fields are read: a declared length past it is refused
    // at the head's end, before any of the body, and chunks as they come.
    body_bound_ = BodyBoundOf(options_, ex_.req.method, ex_.req.path);
    body_limit(body_bound_);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field f, beast::string_view name, beast::string_view value, beast::error_code&) override {
    if (is_header_done()) return;  // a trailer's fields are not the request's
    std::string_view v(value.data(), value.size());
    if (f == http::field::host) {
      if (++host_fields == 1) ex_.req.host.assign(v);
      return;
    }
    if (f == http::field::transfer_encoding) {
      ++te_fields;
      coding = TransferCodingOf(v);
    }
    ex_.req.headers.Add(std::string_view(name.data(), name.size()), v);
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view piece, beast::error_code& ec) override { return Take(piece, ec); }
  void on_chunk_header_impl(std::uint64_t size, beast::string_view, beast::error_code&) override {
    ++chunks_;
    chunk_left_ = size;
    chunks_sum_ += size;
    chunk_line_seen_ = 0;
  }
  std::size_t on_chunk_body_impl(std::uint64_t left, beast::string_view piece, beast::error_code& ec) override {
    std::size_t took = Take(piece, ec);
    chunk_left_ = left - took;
    return took;
  }
  void on_finish_impl(beast::error_code&) override {}

  std::size_t Take(beast::string_view piece, beast::error_code& ec) {
    if (!keep_body || piece.empty()) return piece.size();
    if (!ex_.budget->Take(piece.size())) {
      refused = true;
      ec = asio::error::no_buffer_space;
      return 0;
    }
    ex_.reserved += piece.size();
    ex_.req.body.append(piece.data(), piece.size());
    return piece.size();
  }

  Exchange& ex_;
  const HttpServerOptions& options_;
  bool line_read_ = false;           // the request line was parsed
  std::size_t line_seen_ = 0;        // of the request line, looked at for its end
  std::size_t head_bytes_ = 0;       // of the head, parsed so far
  std::uint64_t chunks_ = 0;         // chunk-size lines parsed
  std::uint64_t chunk_left_ = 0;     // of the chunk being read
  std::uint64_t chunks_sum_ = 0;     // the sizes of the chunk-size lines parsed
  std::uint64_t body_bound_ = 0;     // of this request's body
  std::size_t chunk_line_seen_ = 0;  // of the chunk-size line, looked at for its end
};

inline std::string_view FailText(int status) {
  switch (status) {
    case 400:
      return "400 Bad Request";
    case 413:
      return "413 Request Entity Too Large";
    case 417:
      return "417 Expectation Failed";
    case 431:
      return "431 Request Header Fields Too Large";
    case 501:
      return "501 Not Implemented";
    default:
      return "503 Service Unavailable";
  }
}

// How a request is read and answered: the connection waits for its socket
// to be readable (plain TCP), parses what came from the loop thread's
// buffer straight into an exchange taken from the thread's pool, and writes
// the reply from the exchange's own texts; the exchange goes back to the
// pool after the reply. Only the buffers changed with this: handlers still
// run through Dispatch (on the loop thread, handed to a spare when slow, at
// most "max-handlers" at once, then the handler pool's queue), a reply goes
// out only once its handler has returned and its body was read whole, and
// every limit holds as before: the header limit (431 for the head, 400 for
// a chunk-size line or the trailer) by the parser's Put, the body limit
// (413) and the bodies' budget (503) by the parser and its body sink, the
// memory of what is left unparsed by buf_'s size, the head, read and request time-outs by
// the deadlines below, the framing refusals in OnHeader. HTTP/2 has a path
// of its own (http2_connection.cc) and shares only the request types.
template <class Stream>
class Http1Session final : public BodySource, public std::enable_shared_from_this<Http1Session<Stream>> {
  // Plain TCP waits for readability and reads into the loop thread's
  // buffer; TLS reads through its stream (which may hold decrypted bytes
  // the socket no longer shows) into the connection's own buffer.
  static constexpr bool kPlain = std::is_same_v<Stream, beast::tcp_stream>;

 public:
  // The stream's executor is the loop's; the loop runs one thread at a time,
  // so the session needs no strand.
  Http1Session(ServerContext& ctx, asio::io_context& loop, Stream stream, bool tls, std::string remote,
               ConnectionPlace place)
      : ctx_(ctx),
        loop_(loop),
        stream_(std::move(stream)),
        tls_(tls),
        remote_(std::move(remote)),
        place_(std::move(place)),
        exchanges_(LoopExchanges::Of(loop)),
        timer_(loop) {}

  ~Http1Session() {
    if (id_ != 0) ctx_.connections.Remove(id_);
  }

  void Start() {
    std::weak_ptr<Http1Session> weak = this->shared_from_this();
    auto close = [weak] {
      if (auto self = weak.lock()) asio::post(self->stream_.get_executor(), [self] { self->Close(); });
    };
    // The server closes it so when it is idle and its place is wanted.
    place_.OnReclaim(close);
    id_ = ctx_.connections.Add(std::move(close));
    Tcp().expires_never();  // the session keeps its own time-outs (Deadline)
    // What is left unparsed waits in this buffer (a head in pieces, a
    // chunk-size line with its extensions, the last chunk's line with the
    // trailer, which are parsed together): the parser's Put refuses each
    // past the header limit before this holds more than two limits and a read.
    buf_.max_size(2 * std::max(ctx_.options.max_header_bytes, kFirstRead) + kReadChunk);
    // The first request's first byte is owed from the accept on, not after
    // an idle wait as a kept connection's next request is.
    head_deadline_ = std::chrono::steady_clock::now() + ctx_.options.head_timeout;
    // Plain TCP: read at once. A client sends its request right after its
    // connect, so under load it is mostly there by the accept; a wait
    // first would cost a change of the socket's registration and, being
    // the socket's first operation of the library, an ioctl.
    if constexpr (kPlain) return ReadReady();
    ReadRequest();
  }

  // Small writes go out at once (no Nagle delay) from when a connection
  // shows it needs it; TLS connections have it from their accept.
  void NoDelay() {
    if constexpr (kPlain) {
      if (nodelay_) return;
      nodelay_ = true;
      beast::error_code ignored;
      Tcp().socket().set_option(tcp::no_delay(true), ignored);
    }
  }

 private:
  beast::tcp_stream& Tcp() { return beast::get_lowest_layer(stream_); }

  // The read and write time-outs: one timer per connection, armed lazily.
  // A read or write about to start sets the deadline (a clock read and a
  // store); the timer, when it fires before the deadline now set, waits
  // again until it, and once it is past closes the socket (the pending
  // operation then fails). Beast's own time-outs cost a timer cancel, a new
  // wait and a handler run for every read and write. No deadline holds
  // while no read or write is pending (a handler runs). A deadline earlier
  // than the timer's (the request's own, a linger) sets the timer anew.
  void Deadline(std::chrono::steady_clock::duration d) { SetDeadline(std::chrono::steady_clock::now() + d); }
  void SetDeadline(std::chrono::steady_clock::time_point at) {
    deadline_ = at;
    if (!timer_armed_ || deadline_ < timer_.expiry()) ArmTimer();
  }
  void NoDeadline() { deadline_ = std::chrono::steady_clock::time_point::max(); }
  // For a read of the request: each read within the read time-out, all of
  // them within the request's, so a peer sending a byte now and then holds
  // the connection no longer than a peer sending nothing would; the head
  // within its own, shorter time-out.
  void ReadDeadline() {
    SetDeadline(std::min({std::chrono::steady_clock::now() + ctx_.options.read_timeout, request_deadline_,
                          head_deadline_, body_deadline_}));
  }
  void StartRequestClock() { request_deadline_ = std::chrono::steady_clock::now() + ctx_.options.request_read_timeout; }
  // A body must bring body_bytes_per_head_timeout within each head
  // time-out (its rest within the last): each such share starts the next
  // one's time, so a body that trickles is cut off at one head time-out,
  // and one on a slow link that still moves never is.
  void StartBodyClock() {
    body_share_bytes_ = 0;
    if (ctx_.options.body_bytes_per_head_timeout == 0) return;
    body_deadline_ = std::chrono::steady_clock::now() + ctx_.options.head_timeout;
  }
  void CountBodyBytes(std::size_t n) {
    if (body_deadline_ == std::chrono::steady_clock::time_point::max()) return;
    body_share_bytes_ += n;
    if (body_share_bytes_ < ctx_.options.body_bytes_per_head_timeout) return;
    StartBodyClock();
  }
  void EndBodyClock() { body_deadline_ = std::chrono::steady_clock::time_point::max(); }

  void ArmTimer() {
    timer_armed_ = true;
    timer_.expires_at(deadline_);
    // Setting the expiry cancels a wait still pending: that one leaves the
    // state to the wait that replaced it.
    timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      self->timer_armed_ = false;
      if (ec || self->closed_ || self->deadline_ == std::chrono::steady_clock::time_point::max()) return;
      if (std::chrono::steady_clock::now() >= self->deadline_) return self->Close();
      self->ArmTimer();
    });
  }

  // Waits for the next request. The connection holds no exchange and no
  // parser meanwhile, and over plain TCP no read buffer either: what it
  // reads goes into the loop thread's buffer (ReadScratch).
  void ReadRequest() {
    if (closed_) return;
    request_deadline_ = std::chrono::steady_clock::time_point::max();
    line_skipped_ = false;
    if (buf_.size() == 0 && (kPlain || buf_.capacity() > kFirstRead)) buf_.shrink_to_fit();
    if (buf_.size() > 0) return OnBytes(nullptr, 0);  // a pipelined request
    ReadSome();
  }

  // Reads what the peer sends next (within the read deadline), then parses it.
  void ReadSome() {
    ReadDeadline();
    if constexpr (kPlain) {
      // The socket is waited on, not read at once: after a reply the next
      // request is seldom there yet, and a read tried now would only fail.
      Tcp().socket().async_wait(tcp::socket::wait_read, [self = this->shared_from_this()](beast::error_code ec) {
        if (ec || self->closed_) return self->ReadFailed();
        self->ReadReady();
      });
    } else {
      std::size_t room = std::min(kFirstRead, buf_.max_size() - buf_.size());
      stream_.async_read_some(buf_.prepare(room),
                              [self = this->shared_from_this()](beast::error_code ec, std::size_t got) {
                                if (ec || self->closed_) return self->ReadFailed();
                                self->buf_.commit(got);
                                self->OnBytes(nullptr, 0);
                              });
    }
  }

  // Plain TCP, the socket readable: reads into the loop thread's buffer when
  // nothing is left over, else onto what is.
  void ReadReady() {
    beast::error_code ec;
    if (buf_.size() == 0) {
      char* scratch = ReadScratch();
      std::size_t got = Receive(scratch, kReadChunk, ec);
      if (ec == asio::error::would_block) return ReadSome();
      if (ec) return ReadFailed();
      return OnBytes(scratch, got);
    }
    std::size_t room = std::min(kReadChunk, buf_.max_size() - buf_.size());
    std::size_t got = Receive(buf_.prepare(room).data(), room, ec);
    if (ec == asio::error::would_block) return ReadSome();
    if (ec) return ReadFailed();
    buf_.commit(got);
    OnBytes(nullptr, 0);
  }

  // What the socket holds now, read without waiting whatever the socket's
  // mode (the library's read would set its own flag first, an ioctl, and
  // wait where it is not set): how much, or eof, would_block or the failure.
  std::size_t Receive(void* p, std::size_t n, beast::error_code& ec) {
    const int fd = Tcp().socket().native_handle();
    for (;;) {
      ssize_t got = ::recv(fd, p, n, MSG_DONTWAIT);
      if (got > 0) {
        ec = {};
        return static_cast<std::size_t>(got);
      }
      if (got == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      ec = beast::error_code(errno, asio::error::get_system_category());
      return 0;
    }
  }

  // The peer is gone, a time-out closed the socket, or the server stops.
  void ReadFailed() {
    EndBodyClock();
    if (body_op_) {
      std::shared_ptr<BodyOp> op = std::move(body_op_);
      return BodyFailed(op, -1, "http: connection closed");
    }
    Close();
  }

  // Parses the bytes read: those at p (the loop thread's buffer), or with p
  // null those in buf_. What the parser leaves is kept in buf_ before
  // anything else runs, so the loop thread's buffer is free again when a
  // handler runs.
  void OnBytes(const char* p, std::size_t n) {
    const bool scratch = p != nullptr;
    if (!scratch) {
      p = static_cast<const char*>(buf_.cdata().data());
      n = buf_.size();
    }
    const bool head = !parser_ || !parser_->is_header_done();
    beast::error_code ec;
    std::size_t used = head ? ParseHead(p, n, ec) : ParseBody(p, n, ec);
    if (!head) CountBodyBytes(used);
    if (scratch) {
      if (used < n) {
        auto room = buf_.prepare(n - used);
        std::memcpy(room.data(), p + used, n - used);
        buf_.commit(n - used);
      }
    } else {
      buf_.consume(used);
    }
    if (ec == http::error::need_more) {
      if (buf_.size() >= buf_.max_size())
        ec = http::error::buffer_overflow;
      else
        return ReadSome();
    }
    if (head) return OnHeader(ec);
    AfterBodyBytes(ec);
  }

  // Up to the end of the head: what it used; need_more while it is not whole.
  std::size_t ParseHead(const char* p, std::size_t n, beast::error_code& ec) {
    if (n == 0) {
      ec = http::error::need_more;
      return 0;
    }
    if (!parser_) {
      // Closed for another connection while it was idle: it serves no more.
      if (!place_.Busy()) {
        ec = asio::error::connection_aborted;
        return n;
      }
      // The request's time starts with its first byte, not while the
      // connection waits idle for it.
      auto now = std::chrono::steady_clock::now();
      request_deadline_ = now + ctx_.options.request_read_timeout;
      head_deadline_ = std::min(head_deadline_, now + ctx_.options.head_timeout);
      ex_ = exchanges_.Take(ctx_.budget);
      parser_.emplace(*ex_, ctx_.options);
      parser_->body_limit(ctx_.options.max_body_bytes);
      parser_->eager(false);  // the head is checked before any of the body is read
    }
    std::size_t used = 0;
    if (!line_skipped_) {
      // One empty line before a request line is ignored.
      if (n == 1 && p[0] == '\r') {
        ec = http::error::need_more;
        return 0;
      }
      if (p[0] == '\n') {
        used = 1;
      } else if (p[0] == '\r' && p[1] == '\n') {
        used = 2;
      }
      line_skipped_ = true;
      if (used == n) {
        ec = http::error::need_more;
        return used;
      }
    }
    used += parser_->Put(p + used, n - used, ec);
    return used;
  }

  // Body bytes, as many as are there: what they used; need_more while the
  // body is not whole.
  std::size_t ParseBody(const char* p, std::size_t n, beast::error_code& ec) {
    std::size_t used = 0;
    while (!parser_->is_done()) {
      if (used == n) {
        ec = http::error::need_more;
        break;
      }
      std::size_t took = parser_->Put(p + used, n - used, ec);
      used += took;
      if (ec) break;
      if (took == 0) {
        ec = http::error::need_more;
        break;
      }
    }
    return used;
  }

  void OnHeader(beast::error_code ec) {
    if (closed_) return;
    NoDeadline();
    head_deadline_ = std::chrono::steady_clock::time_point::max();
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return SendErrorAndClose(431);
    if (ec == http::error::body_limit) return SendErrorAndClose(413);
    if (ec == http::error::bad_target) return SendErrorAndClose(400);
    if (ec) {
      if (IsParseError(ec)) return SendErrorAndClose(400);
      return Close();
    }
    RequestParser& parser = *parser_;
    // Only plain "chunked" is read. A body whose end is unknown (no last
    // "chunked", two fields) could smuggle a request; one of a coding we do
    // not decode is not read at all, so the connection ends with the reply.
    if (parser.te_fields > 1 || parser.coding == TransferCoding::kUnframed) return SendErrorAndClose(400);
    if (parser.coding == TransferCoding::kUnknown) return SendErrorAndClose(501);
    // One Host, and in HTTP/1.1 always one: which of two a proxy routed by is unknown.
    if (parser.host_fields > 1 || (parser.version >= 11 && parser.host_fields == 0)) return SendErrorAndClose(400);

    // Not a copy of ex_: one on this stack would keep the exchange from its
    // pool when the reply goes out before this returns (see Dispatch).
    Exchange* ex = ex_.get();
    HttpRequest& req = ex->req;
    req.proto.assign(parser.version == 10 ? "HTTP/1.0" : "HTTP/1.1");
    req.tls = tls_;
    req.remote_addr.assign(remote_);
    ex->version = parser.version;
    // HTTP/1.0 knows no chunked framing: a peer that sends it may frame the
    // next request otherwise than we read it, so the connection ends after the reply.
    ex->keep_alive = parser.keep_alive() && !(parser.version < 11 && parser.te_fields > 0);
    if (const std::string* expect = req.headers.Find("Expect")) {
      if (!beast::iequals(*expect, "100-continue")) return SendErrorAndClose(417);
      // An HTTP/1.0 client knows no "100 Continue": its body comes anyway.
      ex->expect_continue = parser.version >= 11 && !parser.is_done();
    }
    auto field = [&req](std::string_view name) {
      const std::string* v = req.headers.Find(name);
      return v != nullptr ? std::string_view(*v) : std::string_view();
    };
    req.websocket_upgradable = WantsWebSocket(static_cast<int>(parser.version), req.method, field("Connection"),
                                              field("Upgrade"), field("Sec-WebSocket-Key"));
    if (req.websocket_upgradable) {
      // The handshake reads the request as it came, before a handler could change it.
      UpgradeRequest& up = ex->upgrade.emplace();
      up.method_string(req.method);
      up.target(req.target);
      up.version(parser.version);
      up.set(http::field::host, req.host);
      for (const auto& [name, value] : req.headers.fields()) up.insert(name, value);
    }
    ex->source = this->shared_from_this();
    // The reader captures the exchange alone (which outlives every call),
    // so it is kept in the function itself, not allocated.
    Exchange* exchange = ex;
    req.body_reader = [exchange](std::string& body) -> Error { return exchange->ReadBody(body); };
    req.body_memory = [exchange](std::size_t n) { return exchange->TakeMemory(n); };
    // The body comes before the handler: read on the loop while the peer
    // sends it, it holds no handler place and no thread, so slow uploads
    // keep no other request from running. One that waits for "100
    // Continue" is read only when its handler asks (which may answer
    // without it).
    if (!parser.is_done() && !ex->expect_continue) {
      auto op = std::make_shared<BodyOp>();
      op->gather = true;
      return ReadBodyPart(op);
    }
    Dispatch();
  }

  // On a handler thread, for its ReadBody: the body sent after "100 Continue"
  // or still unread. (While the handler runs no operation of the connection
  // is under way, so its parser stays as the header left it.)
  Error ReadBodyFor(Exchange& ex, std::shared_ptr<BodySource> keep) override {
    if (parser_->is_done()) return Error();  // no body at all: nothing to wait for
    // A body sent only after "100 Continue": this handler keeps its place
    // while the body comes, so only a share of the places may wait so.
    ServerContext& ctx = ctx_;
    if (!ctx.TakeBodyWait()) {
      ex.fail_status = 503;
      return Error("http: too many request bodies at once");
    }
    // The body arrives on the loop: a loop thread running this handler gives its loop away first.
    EventLoops::ReleaseLoop();
    auto waiter = std::make_shared<BodyWaiter>();
    {
      auto op = std::make_shared<BodyOp>();
      op->waiter = waiter;
      asio::post(stream_.get_executor(), [self = this->shared_from_this(), op] { self->StartBodyRead(op); });
    }
    // The connection is not kept alive by the wait: once it ends, with its
    // operations run or dropped, the body operation tells the waiter.
    keep.reset();
    Error err = waiter->Wait();
    ctx.GiveBodyWait();
    return err;
  }

  // Runs the handler of ex_, whose request has been read.
  void Dispatch() {
    // The handler runs here, on the loop thread that read the request: no
    // thread wake-up for the common quick handler. A slow one has its loop
    // handed to a spare thread meanwhile (EventLoops), so it holds up no
    // other connection. Only when every handler place is taken does the
    // request wait in the pool's queue for a pool thread. Run here, the
    // handler gets ex_ itself, no copy: its reply mostly goes out before
    // Handle returns, and the exchange goes back to the thread's pool only
    // while the connection alone holds it.
    if (ctx_.pool.TryEnter()) return Handle(ex_, true);
    bool posted = ctx_.pool.Post([self = this->shared_from_this(), ex = ex_] { self->Handle(ex, false); });
    if (!posted) {
      HttpError(ex_->w, FailText(503), 503);
      OnHandled();
    }
  }

  // Runs the handler on the calling thread, then goes on with the reply
  // right here when this thread (still) runs the connection's loop, else on the loop.
  void Handle(const std::shared_ptr<Exchange>& ex, bool entered) {
    asio::io_context* owner = EventLoops::Blocking([&] { RunHandler(ctx_, ex->w, ex->req); });
    ex->req.body_reader = nullptr;
    ex->req.body_memory = nullptr;
    if (entered) ctx_.pool.Leave();
    if (owner == &loop_) return OnHandled();
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->OnHandled(); });
  }

  // On the loop, for a handler's ReadBody.
  void StartBodyRead(const std::shared_ptr<BodyOp>& op) {
    if (closed_ || !ex_) return;  // op's destructor tells the waiter
    StartRequestClock();          // the handler's own time does not count
    if (ex_->expect_continue && !ex_->continue_sent) {
      ex_->continue_sent = true;
      NoDelay();  // the reply follows this small write
      Deadline(ctx_.options.write_timeout);
      asio::async_write(stream_, asio::buffer(kContinue, sizeof kContinue - 1),
                        [self = this->shared_from_this(), op](beast::error_code ec, std::size_t) {
                          if (ec) return self->BodyFailed(op, -1, "http: connection closed");
                          self->ReadBodyPart(op);
                        });
      return;
    }
    ReadBodyPart(op);
  }

  void ReadBodyPart(const std::shared_ptr<BodyOp>& op) {
    if (parser_->is_done()) return BodyDone(op);
    StartBodyClock();
    body_op_ = op;
    parser_->keep_body = op->kept();
    if (buf_.size() > 0) return OnBytes(nullptr, 0);
    ReadSome();
  }

  // The body is whole, or failed.
  void AfterBodyBytes(beast::error_code ec) {
    EndBodyClock();
    std::shared_ptr<BodyOp> op = std::move(body_op_);
    if (ec == http::error::body_limit) return BodyFailed(op, 413, "http: request body too large");
    if (parser_->refused) return BodyFailed(op, 503, "http: too many request bodies at once");
    if (ec && IsParseError(ec)) return BodyFailed(op, 400, "http: malformed request body");
    if (ec) return BodyFailed(op, -1, "http: connection closed");
    BodyDone(op);
  }

  void BodyDone(const std::shared_ptr<BodyOp>& op) {
    NoDeadline();
    if (op->waiter) {
      op->waiter->Finish(Error());
    } else if (op->gather) {
      ex_->gathered = true;
      ex_->body.swap(ex_->req.body);
      ex_->req.body.clear();
      Dispatch();
    } else {
      WriteReply();
    }
  }

  void BodyFailed(const std::shared_ptr<BodyOp>& op, int status, const char* text) {
    NoDeadline();
    ex_->fail_status = status;
    ex_->req.body.clear();
    if (op->waiter) {
      op->waiter->Finish(Error(text));
    } else {
      OnHandled();
    }
  }

  // On the loop once the handler has returned.
  void OnHandled() {
    if (closed_ || !ex_) return;
    Exchange& ex = *ex_;
    if (ex.fail_status < 0) return Close();
    if (ex.fail_status > 0) return SendErrorAndClose(ex.fail_status);
    if (ex.req.websocket_upgrade) return Upgrade();
    if (!parser_->is_done()) {
      // The handler left the body unread. A peer waiting for "100 Continue"
      // has sent none of it; otherwise it is read and dropped.
      if (ex.expect_continue && !ex.continue_sent) {
        ex.keep_alive = false;
        return WriteReply();
      }
      StartRequestClock();
      return ReadBodyPart(std::make_shared<BodyOp>());
    }
    WriteReply();
  }

  void Upgrade() {
    NoDelay();  // WebSocket frames are small writes
    closed_ = true;
    NoDeadline();
    timer_.cancel();  // the server's time-outs no longer apply
    UpgradeRequest req(std::move(*ex_->upgrade));
    HttpHeaders headers = ex_->w.Header();
    WebSocketHandlers handlers = std::move(*ex_->req.websocket_upgrade);
    parser_.reset();
    exchanges_.Give(std::move(ex_), ctx_.options.exchange_give_back);
    ConnectionRegistry& conns = ctx_.connections;
    auto id = std::make_shared<std::atomic<uint64_t>>(0);
    // The upgraded connection goes on counting against its address and the server.
    auto place = std::make_shared<ConnectionPlace>(std::move(place_));
    // The session keeps its end's function until it is destroyed, and with
    // it this: the connection leaves the server's list only once no thread
    // holds the session any more, so the server's shutdown, which waits for
    // that list to empty before its loops stop, never leaves a session to
    // be destroyed after its loop.
    struct Listed {
      ConnectionRegistry& conns;
      std::shared_ptr<std::atomic<uint64_t>> id;
      ~Listed() {
        uint64_t v = id->exchange(UINT64_MAX);
        if (v != 0 && v != UINT64_MAX) conns.Remove(v);
      }
    };
    std::shared_ptr<Listed> listed(new Listed{conns, id});  // made in place: a copy's end would unlist it
    auto ws = StartWebSocket(std::move(stream_), std::move(req), headers, std::move(handlers), remote_,
                             [place, listed] { place->Release(); });
    std::weak_ptr<WebSocketSession> weak = ws;
    uint64_t added = conns.Add([weak] {
      if (auto s = weak.lock()) s->Shutdown(Error("http: server shutdown"));
    });
    uint64_t expected = 0;
    if (!id->compare_exchange_strong(expected, added)) conns.Remove(added);  // it has ended already
  }

  // The reply's status line and header fields are written as text into the
  // exchange's head (kept from one reply to the next), and go out with the
  // body in one gathered write: no response object, field list or
  // serializer is made per reply. Field names and values were checked when
  // the handler set them (no CR, LF or other control byte).
  void WriteReply() {
    Exchange& ex = *ex_;
    if (ex_.use_count() == 1) ex.GiveBackBody();  // else a handler thread still holds it
    ResponseWriter& w = ex.w;
    int status = w.status();
    bool head = ex.req.method == "HEAD";
    const HttpHeaders& headers = w.SentHeader();
    std::string_view declared_length;
    bool keep_alive = ex.keep_alive && !stopping();
    bool has_date = false;
    std::string& out = ex.head;
    out.clear();
    out += ex.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    AppendNumber(out, static_cast<uint64_t>(status));
    out += ' ';
    out += HttpStatusText(status);
    out += "\r\n";
    for (const auto& [name, value] : headers.fields()) {
      if (beast::iequals(name, "Content-Length")) {
        declared_length = value;
        continue;
      }
      if (beast::iequals(name, "Transfer-Encoding")) continue;
      if (beast::iequals(name, "Connection")) {
        if (beast::iequals(value, "close")) keep_alive = false;
        continue;
      }
      if (!has_date && beast::iequals(name, "Date")) has_date = true;
      AppendField(out, name, value);
    }
    if (!has_date) AppendField(out, "Date", HttpDateNow());
    std::shared_ptr<FileBody> file;
    std::string_view body;
    if (!BodylessStatus(status)) {
      const auto& f = w.file();
      int64_t length = f ? f->size() : static_cast<int64_t>(w.body().size());
      if (head && !f && !declared_length.empty() && w.body().empty()) {
        AppendField(out, "Content-Length", declared_length);
      } else {
        out += "Content-Length: ";
        AppendNumber(out, static_cast<uint64_t>(length));
        out += "\r\n";
      }
      if (!head) {
        if (!f) {
          body = w.body();
        } else if (length <= static_cast<int64_t>(kFileChunk)) {
          ex.file_text.resize(static_cast<std::size_t>(length));
          if (f->ReadAt(0, ex.file_text.data(), ex.file_text.size()) != length) return Close();
          body = ex.file_text;
        } else {
          file = f;
        }
      }
    }
    // HTTP/1.1 keeps the connection unless told; HTTP/1.0 closes it unless told.
    if (ex.version >= 11 && !keep_alive) out += "Connection: close\r\n";
    if (ex.version < 11 && keep_alive) out += "Connection: keep-alive\r\n";
    out += "\r\n";
    ex_->keep_alive = keep_alive;
    if (file) NoDelay();  // the file's last piece must not wait behind this head
    std::array<asio::const_buffer, 2> buffers{asio::buffer(out), asio::buffer(body.data(), body.size())};
    if constexpr (kPlain) {
      // Sent at once where the socket takes it all, as it mostly does: no
      // operation of the library (and its first ioctl), no handler to run
      // later, no deadline. What it does not take goes out as below.
      beast::error_code ec;
      std::size_t sent = SendNow(buffers, ec);
      if (ec) return Close();
      if (sent == out.size() + body.size()) {
        if (file) return SendFile(file, 0);
        // A pipelined request waiting in buf_ is read on a later turn, so
        // that a peer's many of them do not stack one reply's call on another's.
        if (buf_.size() == 0) return AfterReply();
        asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->AfterReply(); });
        return;
      }
      buffers = SkipSent(buffers, sent);
    }
    Deadline(ctx_.options.write_timeout);
    asio::async_write(stream_, buffers, [self = this->shared_from_this(), file](beast::error_code ec, std::size_t) {
      if (ec) return self->Close();
      if (file) return self->SendFile(file, 0);
      self->AfterReply();
    });
  }

  // Writes what the socket takes now of the two buffers, without waiting:
  // how much (would_block counts as none sent), or the failure in ec.
  std::size_t SendNow(const std::array<asio::const_buffer, 2>& buffers, beast::error_code& ec) {
    iovec parts[2];
    for (std::size_t i = 0; i < 2; ++i) {
      parts[i].iov_base = const_cast<void*>(buffers[i].data());
      parts[i].iov_len = buffers[i].size();
    }
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = buffers[1].size() == 0 ? 1 : 2;
    const int fd = Tcp().socket().native_handle();
    for (;;) {
      ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        ec = {};
        return static_cast<std::size_t>(n);
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        ec = {};
        return 0;
      }
      ec = beast::error_code(errno, asio::error::get_system_category());
      return 0;
    }
  }

  // The buffers less their first n bytes.
  static std::array<asio::const_buffer, 2> SkipSent(std::array<asio::const_buffer, 2> buffers, std::size_t n) {
    std::size_t head = std::min(n, buffers[0].size());
    buffers[0] += head;
    buffers[1] += n - head;
    return buffers;
  }

  static void AppendField(std::string& out, std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }

  static void AppendNumber(std::string& out, uint64_t n) {
    char digits[20];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    out.append(digits, end);
  }

  // A large file goes out in pieces, each only when the socket can take
  // more: a reader that stalls holds the connection's socket and the open
  // file, and no piece of the file in our memory.
  void SendFile(const std::shared_ptr<FileBody>& file, int64_t pos) {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      SendFileDirect(file, pos);
    } else {
      AwaitWritable([self = this->shared_from_this(), file, pos] { self->SendFilePiece(file, pos); });
    }
  }

  // Waits (within the write time-out) until the socket has room.
  template <class F>
  void AwaitWritable(F then) {
    Deadline(ctx_.options.write_timeout);
    Tcp().socket().async_wait(tcp::socket::wait_write, [self = this->shared_from_this(), then](beast::error_code ec) {
      if (ec || self->closed_) return self->Close();
      then();
    });
  }

  // Plain HTTP: the kernel copies the file to the socket (sendfile), as
  // much as the socket takes at once; no byte of it passes through here.
  void SendFileDirect(const std::shared_ptr<FileBody>& file, int64_t pos) {
    // What one turn sends at most, so that a fast reader of a large file
    // lets the loop's other connections go between turns.
    constexpr int64_t kTurn = 16 * static_cast<int64_t>(kFileChunk);
    int fd = Tcp().socket().native_handle();
    beast::error_code ec;
    Tcp().socket().native_non_blocking(true, ec);
    if (ec) return Close();
    int64_t turn_end = std::min(file->size(), pos + kTurn);
    while (pos < turn_end) {
      ssize_t n = file->SendTo(fd, pos, static_cast<std::size_t>(turn_end - pos));
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) return Close();  // the file failed mid-reply: the peer sees a short body
      pos += n;
    }
    if (pos >= file->size()) return AfterReply();
    AwaitWritable([self = this->shared_from_this(), file, pos] { self->SendFileDirect(file, pos); });
  }

  // TLS: one piece read and written once the socket has room, and given
  // back when written.
  void SendFilePiece(const std::shared_ptr<FileBody>& file, int64_t pos) {
    std::size_t want = static_cast<std::size_t>(std::min<int64_t>(file->size() - pos, kFileChunk));
    chunk_.resize(want);
    ssize_t n = file->ReadAt(pos, chunk_.data(), want);
    if (n != static_cast<ssize_t>(want)) return Close();  // the file failed mid-reply: the peer sees a short body
    Deadline(ctx_.options.write_timeout);
    asio::async_write(stream_, asio::buffer(chunk_.data(), want),
                      [self = this->shared_from_this(), file, pos, want](beast::error_code ec, std::size_t) {
                        self->chunk_ = std::vector<char>();
                        if (ec) return self->Close();
                        int64_t next = pos + static_cast<int64_t>(want);
                        if (next >= file->size()) return self->AfterReply();
                        self->SendFile(file, next);
                      });
  }

  void AfterReply() {
    bool keep_alive = ex_ && ex_->keep_alive;
    // The request was read whole and nothing after it (a body left unsent
    // for want of "100 Continue" may still come).
    bool all_read = parser_ && parser_->is_done() && buf_.size() == 0;
    parser_.reset();  // it writes into the exchange
    exchanges_.Give(std::move(ex_), ctx_.options.exchange_give_back);
    chunk_ = std::vector<char>();
    if (!keep_alive || stopping()) return all_read ? CloseOrLinger() : Linger();
    // The next reply must not wait for the peer to acknowledge this one's tail.
    NoDelay();
    // Waiting for the next request's first byte, it may be closed for a
    // new connection, and past half the bound after the head time-out.
    if (buf_.size() == 0) place_.Idle(std::chrono::steady_clock::now());
    ReadRequest();
  }

  // Ends a connection whose request has been read whole: when the peer has
  // sent nothing more either, the socket is closed at once (nothing unread,
  // so the close sends the reply's tail and a FIN, no reset), which saves
  // waiting a round trip for the peer's FIN; else by Linger.
  void CloseOrLinger() {
    beast::error_code ec;
    std::size_t unread = Tcp().socket().available(ec);
    if (!ec && unread == 0) return Close();
    Linger();
  }

  bool stopping() const { return closed_; }

  void SendErrorAndClose(int status) {
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set(http::field::connection, "close");
    res->set(http::field::date, HttpDateNow());
    res->body() = std::string(FailText(status));
    res->prepare_payload();
    Deadline(ctx_.options.write_timeout);
    http::async_write(stream_, *res, [self = this->shared_from_this(), res](beast::error_code ec, std::size_t) {
      if (ec) return self->Close();
      self->Linger();
    });
  }

  // Ends our side and drops what the peer still sends for a moment, so the
  // last reply is not lost to a reset.
  void Linger() {
    if (closed_) return;
    if (tls_) return Close();
    beast::error_code ignored;
    Tcp().socket().shutdown(tcp::socket::shutdown_send, ignored);
    buf_.clear();
    LingerRead(std::chrono::steady_clock::now() + kLinger);
  }

  void LingerRead(std::chrono::steady_clock::time_point until) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return Close();
    Deadline(left);
    Tcp().async_read_some(buf_.prepare(4096),
                          [self = this->shared_from_this(), until](beast::error_code ec, std::size_t) {
                            if (ec) return self->Close();
                            self->buf_.clear();
                            self->LingerRead(until);
                          });
  }

  void Close() {
    if (closed_ && !Tcp().socket().is_open()) return;
    closed_ = true;
    timer_.cancel();
    beast::error_code ignored;
    Tcp().socket().close(ignored);
  }

  ServerContext& ctx_;
  asio::io_context& loop_;
  Stream stream_;
  bool tls_;
  std::string remote_;
  ConnectionPlace place_;  // given on to the WebSocket connection at an upgrade
  uint64_t id_ = 0;
  LoopExchanges& exchanges_;  // the loop's
  beast::flat_buffer buf_;    // what was read and is not parsed yet
  std::shared_ptr<Exchange> ex_;
  std::optional<RequestParser> parser_;  // from a request's first byte to the end of its reply
  std::shared_ptr<BodyOp> body_op_;      // while a body is read
  bool line_skipped_ = false;            // the empty line that may come before a request line
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  // When the request being read must be whole; max between requests.
  std::chrono::steady_clock::time_point request_deadline_ = std::chrono::steady_clock::time_point::max();
  // When the head of the request being read must be whole; max once it is,
  // and while a kept connection waits for the next request's first byte.
  std::chrono::steady_clock::time_point head_deadline_ = std::chrono::steady_clock::time_point::max();
  // While a body is read: when its next share must have come (StartBodyClock).
  std::chrono::steady_clock::time_point body_deadline_ = std::chrono::steady_clock::time_point::max();
  std::size_t body_share_bytes_ = 0;  // of the body since that share's time began
  bool timer_armed_ = false;
  std::vector<char> chunk_;  // only while a file piece is written over TLS
  bool closed_ = false;
  bool nodelay_ = false;  // TCP_NODELAY set (plain TCP)
};

template <class Stream>
void Start(Stream stream, ServerContext& ctx, std::string remote_addr, ConnectionPlace place, asio::io_context& loop,
           bool tls) {
  auto s = std::make_shared<Http1Session<Stream>>(ctx, loop, std::move(stream), tls, std::move(remote_addr),
                                                  std::move(place));
  s->Start();
}

}  // namespace gnss::http1_session_internal
