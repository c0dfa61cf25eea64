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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "foundation/text_tools.h"
#include "http/event_loops.h"
#include "http/internal/http1_session.h"
#include "http/internal/server_shared.h"
#include "http/internal/websocket_session.h"

namespace gnss::http1_session_internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Replies up to this size go out in one write; larger files in pieces of it.
constexpr std::size_t kFileChunk = 64u << 10;
// A request's first read, the one that waits on an idle connection.
constexpr std::size_t kFirstRead = 4096;
// A request body is read in pieces of this size.
constexpr std::size_t kBodyChunk = 16u << 10;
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

// One request and its reply, shared by the connection and the handler thread
// (which has it alone while the handler runs).
struct Exchange {
  explicit Exchange(BodyBudget& b) : budget(b) {}
  ~Exchange() { budget.Give(reserved); }

  BodyBudget& budget;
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
    default:
      return "503 Service Unavailable";
  }
}

template <class Stream>
class Http1Session : public std::enable_shared_from_this<Http1Session<Stream>> {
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
        timer_(loop) {}

  ~Http1Session() {
    if (id_ != 0) ctx_.connections.Remove(id_);
  }

  void Start() {
    std::weak_ptr<Http1Session> weak = this->shared_from_this();
    id_ = ctx_.connections.Add([weak] {
      if (auto self = weak.lock()) asio::post(self->stream_.get_executor(), [self] { self->Close(); });
    });
    Tcp().expires_never();  // the session keeps its own time-outs (Deadline)
    // The parser gathers a chunk-size line (with its extensions) and the
    // trailer whole in this buffer before it parses them; bounded, a line
    // longer than a header may be ends the request (400) instead of growing
    // without end.
    buf_.max_size(std::max(ctx_.options.max_header_bytes, kFirstRead) + kBodyChunk);
    // The first request's first byte is owed from the accept on, not after
    // an idle wait as a kept connection's next request is.
    head_deadline_ = std::chrono::steady_clock::now() + ctx_.options.head_timeout;
    ReadRequest();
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
    SetDeadline(
        std::min({std::chrono::steady_clock::now() + ctx_.options.read_timeout, request_deadline_, head_deadline_}));
  }
  void StartRequestClock() { request_deadline_ = std::chrono::steady_clock::now() + ctx_.options.request_read_timeout; }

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

  void ReadRequest() {
    if (closed_) return;
    request_deadline_ = std::chrono::steady_clock::time_point::max();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(ctx_.options.max_header_bytes));
    parser_->body_limit(ctx_.options.max_body_bytes);
    // The waiting read holds a buffer of kFirstRead bytes; one grown beyond
    // it (a long header) is given back, one of that size is kept for the
    // next request rather than freed and made again.
    if (buf_.size() == 0 && buf_.capacity() > kFirstRead) buf_.shrink_to_fit();
    SkipEmptyLine();
  }

  // One empty line before a request line is ignored.
  void SkipEmptyLine() {
    const char* p = static_cast<const char*>(buf_.cdata().data());
    std::size_t n = buf_.size();
    // The request's time starts with its first byte, not while the
    // connection waits idle for it.
    if (n > 0 && request_deadline_ == std::chrono::steady_clock::time_point::max()) {
      auto now = std::chrono::steady_clock::now();
      request_deadline_ = now + ctx_.options.request_read_timeout;
      head_deadline_ = std::min(head_deadline_, now + ctx_.options.head_timeout);
    }
    if (n == 0 || (n == 1 && p[0] == '\r')) {
      ReadDeadline();
      stream_.async_read_some(buf_.prepare(kFirstRead),
                              [self = this->shared_from_this()](beast::error_code ec, std::size_t got) {
                                if (ec) return self->Close();
                                self->buf_.commit(got);
                                self->SkipEmptyLine();
                              });
      return;
    }
    if (p[0] == '\n') {
      buf_.consume(1);
    } else if (p[0] == '\r' && p[1] == '\n') {
      buf_.consume(2);
    }
    ReadHeader();
  }

  void ReadHeader() {
    ReadDeadline();
    http::async_read_header(
        stream_, buf_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (closed_) return;
    NoDeadline();
    head_deadline_ = std::chrono::steady_clock::time_point::max();
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return SendErrorAndClose(431);
    if (ec == http::error::body_limit) return SendErrorAndClose(413);
    if (ec) {
      if (IsParseError(ec)) return SendErrorAndClose(400);
      return Close();
    }
    auto& msg = parser_->get();
    int te_fields = 0;
    int host_fields = 0;
    bool te_chunked = true;
    for (const auto& f : msg) {
      if (f.name() == http::field::host) ++host_fields;
      if (f.name() != http::field::transfer_encoding) continue;
      ++te_fields;
      te_chunked = te_chunked && beast::iequals(TrimBlanks(f.value()), "chunked");
    }
    // Only plain "chunked" is understood; anything else could smuggle a request.
    if (te_fields > 1 || !te_chunked) return SendErrorAndClose(400);
    // One Host, and in HTTP/1.1 always one: which of two a proxy routed by is unknown.
    if (host_fields > 1 || (msg.version() >= 11 && host_fields == 0)) return SendErrorAndClose(400);

    auto ex = std::make_shared<Exchange>(ctx_.budget);
    HttpRequest& req = ex->req;
    if (!SplitRequestTarget(msg.target(), req)) return SendErrorAndClose(400);
    req.method = std::string(msg.method_string());
    req.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    req.tls = tls_;
    req.remote_addr = remote_;
    for (const auto& f : msg) {
      if (f.name() == http::field::host) continue;
      req.headers.Add(std::string(f.name_string()), std::string(f.value()));
    }
    req.host = std::string(msg[http::field::host]);
    ex->version = msg.version();
    // HTTP/1.0 knows no chunked framing: a peer that sends it may frame the
    // next request otherwise than we read it, so the connection ends after the reply.
    ex->keep_alive = msg.keep_alive() && !(msg.version() < 11 && te_fields > 0);
    auto expect = msg[http::field::expect];
    if (!expect.empty()) {
      if (msg.version() < 11 || !beast::iequals(expect, "100-continue")) return SendErrorAndClose(417);
      ex->expect_continue = !parser_->is_done();
    }
    req.websocket_upgradable = WantsWebSocket(msg.version(), msg.method_string(), msg[http::field::connection],
                                              msg[http::field::upgrade], msg[http::field::sec_websocket_key]);
    std::weak_ptr<Http1Session> weak = this->shared_from_this();
    // The reader lives in the exchange, so the exchange outlives every call.
    Exchange* exchange = ex.get();
    req.body_reader = [weak, exchange](std::string& body) -> Error {
      if (exchange->gathered) {
        body = std::move(exchange->body);
        return Error();
      }
      auto self = weak.lock();
      if (!self) return Error("http: connection closed");
      // No body at all: nothing to wait for. (While the handler runs no
      // operation of the connection is under way, so its parser stays as the
      // header left it.)
      if (self->parser_->is_done()) return Error();
      // A body sent only after "100 Continue": this handler keeps its place
      // while the body comes, so only a share of the places may wait so.
      ServerContext& ctx = self->ctx_;
      if (!ctx.TakeBodyWait()) {
        exchange->fail_status = 503;
        return Error("http: too many request bodies at once");
      }
      // The body arrives on the loop: a loop thread running this handler gives its loop away first.
      EventLoops::ReleaseLoop();
      auto waiter = std::make_shared<BodyWaiter>();
      auto op = std::make_shared<BodyOp>();
      op->waiter = waiter;
      asio::post(self->stream_.get_executor(), [self, op] { self->StartBodyRead(op); });
      self.reset();
      op.reset();
      Error err = waiter->Wait();
      ctx.GiveBodyWait();
      return err;
    };
    ex_ = ex;
    // The body comes before the handler: read on the loop while the peer
    // sends it, it holds no handler place and no thread, so slow uploads
    // keep no other request from running. One that waits for "100
    // Continue" is read only when its handler asks (which may answer
    // without it).
    if (!parser_->is_done() && !ex->expect_continue) {
      auto op = std::make_shared<BodyOp>();
      op->gather = true;
      return ReadBodyPart(op);
    }
    Dispatch();
  }

  // Runs the handler of ex_, whose request has been read.
  void Dispatch() {
    std::shared_ptr<Exchange> ex = ex_;
    // The handler runs here, on the loop thread that read the request: no
    // thread wake-up for the common quick handler. A slow one has its loop
    // handed to a spare thread meanwhile (EventLoops), so it holds up no
    // other connection. Only when every handler place is taken does the
    // request wait in the pool's queue for a pool thread.
    if (ctx_.pool.TryEnter()) return Handle(ex, true);
    auto self = this->shared_from_this();
    bool posted = ctx_.pool.Post([self, ex] { self->Handle(ex, false); });
    if (!posted) {
      HttpError(ex->w, FailText(503), 503);
      OnHandled();
    }
  }

  // Runs the handler on the calling thread, then goes on with the reply
  // right here when this thread (still) runs the connection's loop, else on the loop.
  void Handle(const std::shared_ptr<Exchange>& ex, bool entered) {
    asio::io_context* owner = EventLoops::Blocking([&] { RunHandler(ctx_, ex->w, ex->req); });
    ex->req.body_reader = nullptr;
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
    if (chunk_.size() < kBodyChunk) chunk_.resize(kBodyChunk);
    auto& body = parser_->get().body();
    body.data = chunk_.data();
    body.size = kBodyChunk;
    ReadDeadline();
    http::async_read(stream_, buf_, *parser_, [self = this->shared_from_this(), op](beast::error_code ec, std::size_t) {
      if (ec == http::error::need_buffer) ec = {};
      std::size_t got = kBodyChunk - self->parser_->get().body().size;
      if (ec == http::error::body_limit) return self->BodyFailed(op, 413, "http: request body too large");
      if (ec && IsParseError(ec)) return self->BodyFailed(op, 400, "http: malformed request body");
      if (ec) return self->BodyFailed(op, -1, "http: connection closed");
      if (op->kept() && got > 0) {
        if (!self->ctx_.budget.Take(got)) return self->BodyFailed(op, 503, "http: too many request bodies at once");
        self->ex_->reserved += got;
        self->ex_->req.body.append(self->chunk_.data(), got);
      }
      self->ReadBodyPart(op);
    });
  }

  void BodyDone(const std::shared_ptr<BodyOp>& op) {
    NoDeadline();
    if (op->waiter) {
      op->waiter->Finish(Error());
    } else if (op->gather) {
      ex_->gathered = true;
      ex_->body = std::move(ex_->req.body);
      ex_->req.body = std::string();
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
    closed_ = true;
    NoDeadline();
    timer_.cancel();  // the server's time-outs no longer apply
    UpgradeRequest req(parser_->get().base());
    HttpHeaders headers = ex_->w.Header();
    WebSocketHandlers handlers = std::move(*ex_->req.websocket_upgrade);
    ex_.reset();
    parser_.reset();
    ConnectionRegistry& conns = ctx_.connections;
    auto id = std::make_shared<std::atomic<uint64_t>>(0);
    // The upgraded connection goes on counting against its address and the server.
    auto place = std::make_shared<ConnectionPlace>(std::move(place_));
    auto ws =
        StartWebSocket(std::move(stream_), std::move(req), headers, std::move(handlers), remote_, [&conns, id, place] {
          place->Release();
          uint64_t v = id->exchange(UINT64_MAX);
          if (v != 0 && v != UINT64_MAX) conns.Remove(v);
        });
    std::weak_ptr<WebSocketSession> weak = ws;
    uint64_t added = conns.Add([weak] {
      if (auto s = weak.lock()) s->Shutdown(Error("http: server shutdown"));
    });
    uint64_t expected = 0;
    if (!id->compare_exchange_strong(expected, added)) conns.Remove(added);  // it has ended already
  }

  // The reply's status line and header fields are written as text into the
  // session's head_ (kept from one reply to the next), and go out with the
  // body in one gathered write: no response object, field list or
  // serializer is made per reply. Field names and values were checked when
  // the handler set them (no CR, LF or other control byte).
  void WriteReply() {
    Exchange& ex = *ex_;
    ResponseWriter& w = ex.w;
    int status = w.status();
    bool head = ex.req.method == "HEAD";
    const HttpHeaders& headers = w.SentHeader();
    std::string_view declared_length;
    bool keep_alive = ex.keep_alive && !stopping();
    bool has_date = false;
    std::string& out = head_;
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
          file_text_.resize(static_cast<std::size_t>(length));
          if (f->ReadAt(0, file_text_.data(), file_text_.size()) != length) return Close();
          body = file_text_;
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
    Deadline(ctx_.options.write_timeout);
    std::array<asio::const_buffer, 2> buffers{asio::buffer(out), asio::buffer(body.data(), body.size())};
    asio::async_write(stream_, buffers, [self = this->shared_from_this(), file](beast::error_code ec, std::size_t) {
      if (ec) return self->Close();
      if (file) return self->SendFile(file, 0);
      self->AfterReply();
    });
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
    ex_.reset();
    parser_.reset();
    chunk_ = std::vector<char>();
    file_text_ = std::string();
    if (!keep_alive || stopping()) return all_read ? CloseOrLinger() : Linger();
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
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::shared_ptr<Exchange> ex_;
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  // When the request being read must be whole; max between requests.
  std::chrono::steady_clock::time_point request_deadline_ = std::chrono::steady_clock::time_point::max();
  // When the head of the request being read must be whole; max once it is,
  // and while a kept connection waits for the next request's first byte.
  std::chrono::steady_clock::time_point head_deadline_ = std::chrono::steady_clock::time_point::max();
  bool timer_armed_ = false;
  std::vector<char> chunk_;  // only while a body piece is read or a file piece written
  std::string head_;         // the status line and fields of the reply being sent
  std::string file_text_;    // a small file's bytes, only while it is sent
  bool closed_ = false;
};

template <class Stream>
void Start(Stream stream, ServerContext& ctx, std::string remote_addr, ConnectionPlace place, asio::io_context& loop,
           bool tls) {
  auto s = std::make_shared<Http1Session<Stream>>(ctx, loop, std::move(stream), tls, std::move(remote_addr),
                                                  std::move(place));
  s->Start();
}

}  // namespace gnss::http1_session_internal
