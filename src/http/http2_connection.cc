#include "http/internal/http2_connection.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "foundation/text_tools.h"
#include "http/event_loops.h"

namespace gnss {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

namespace {

// The file replies of one connection that hold their file open at once; the
// others wait with their files closed for a turn, so a peer opening many
// streams holds no more descriptors than this.
constexpr uint32_t kOpenFilesPerConnection = 8;

struct Http2Stream {
  Http2Stream(BodyBudget& b, std::shared_ptr<std::atomic<std::size_t>> held)
      : budget(b), connection_held(std::move(held)) {}
  ~Http2Stream() {
    budget.Give(reserved + memory);
    connection_held->fetch_sub(reserved, std::memory_order_relaxed);
  }

  enum class Phase { kReceiving, kHandling, kSending };

  BodyBudget& budget;
  // Body bytes of all streams of the connection; the stream may end after
  // its connection (a handler still holds it), hence shared.
  std::shared_ptr<std::atomic<std::size_t>> connection_held;
  int32_t id = 0;
  HttpRequest req;
  std::size_t header_bytes = 0;
  std::size_t reserved = 0;        // of the body budget, for the body's bytes
  std::size_t memory = 0;          // of the body budget, for the handler's TakeBodyMemory (its thread alone)
  std::size_t body_bound = 0;      // the body's bound, once its first bytes came
  bool too_large = false;          // body over the limit: answered 413
  bool header_large = false;       // header block over the limit: answered 431
  bool busy = false;               // the bodies in flight are at their bound: answered 503
  bool closed = false;             // reset or finished; a late reply is dropped
  bool reset_after_reply = false;  // answered before its body ended: the rest is refused
  Phase phase = Phase::kReceiving;
  Clock::time_point last = Clock::now();  // the stream's last progress
  // While it is received: when the next share of its body is due (see
  // HttpServerOptions::body_bytes_per_head_timeout), and what came of it.
  Clock::time_point share_due = Clock::time_point::max();
  std::size_t share_bytes = 0;
  std::string reply_body;
  std::shared_ptr<FileBody> file;
  bool file_open = false;       // file holds a descriptor, one of the connection's open files
  bool waits_for_file = false;  // deferred until an open file of the connection ends
  int64_t sent = 0;
  int64_t reply_size = 0;
};

bool ConnectionSpecific(std::string_view name) {
  return beast::iequals(name, "connection") || beast::iequals(name, "keep-alive") ||
         beast::iequals(name, "transfer-encoding") || beast::iequals(name, "upgrade") ||
         beast::iequals(name, "proxy-connection") || beast::iequals(name, "content-length");
}

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(TlsStream stream, ServerContext& ctx, std::string remote, ConnectionPlace place,
                  asio::io_context& loop)
      : stream_(std::move(stream)),
        ctx_(ctx),
        loop_(loop),
        remote_(std::move(remote)),
        place_(std::move(place)),
        tick_timer_(stream_.get_executor()) {
    auto shortest = std::min({ctx_.options.read_timeout, ctx_.options.write_timeout,
                              ctx_.options.stalled_window_timeout, ctx_.options.head_timeout});
    tick_ = std::clamp<std::chrono::milliseconds>(shortest / 4, std::chrono::milliseconds(50),
                                                  std::chrono::milliseconds(1000));
  }

  ~Http2Connection() {
    if (id_ != 0) ctx_.connections.Remove(id_);
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  void Start() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnDataChunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, OnFrameSend);
    int rv = nghttp2_session_server_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return;
    std::weak_ptr<Http2Connection> weak = shared_from_this();
    auto close = [weak] {
      if (auto self = weak.lock()) asio::post(self->stream_.get_executor(), [self] { self->Close(); });
    };
    // The server closes it so when it has no stream open and its place is wanted.
    place_.OnReclaim(close);
    id_ = ctx_.connections.Add(std::move(close));
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, ctx_.options.max_concurrent_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(ctx_.options.max_header_bytes)},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    ArmTick();
    StartRead();
    Flush();
  }

 private:
  static Http2Connection& Self(void* user_data) { return *static_cast<Http2Connection*>(user_data); }

  Http2Stream* Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static int OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Http2Connection& self = Self(user_data);
    // A reset stream leaves the protocol's count of open streams, but its
    // handler goes on running: the connection's limit counts handlers, so
    // opening and resetting streams in rounds runs no more of them than
    // open streams could. New streams past it are refused, and a peer that
    // keeps on opening them is sent away (the answer to "rapid reset").
    if (self.handlers_running_.load(std::memory_order_relaxed) >= self.ctx_.options.max_concurrent_streams) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
      if (++self.streams_refused_ > self.ctx_.options.max_concurrent_streams) {
        nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
      }
      return 0;
    }
    // Closed for another connection while it had no stream open: it serves no more.
    if (!self.place_.Busy()) return NGHTTP2_ERR_CALLBACK_FAILURE;
    auto s = std::make_shared<Http2Stream>(self.ctx_.budget, self.body_held_);
    s->id = frame->hd.stream_id;
    self.StartBodyClock(*s);
    s->req.proto = "HTTP/2.0";
    s->req.tls = true;
    s->req.remote_addr = self.remote_;
    // The stream outlives its handler, which alone calls this.
    s->req.body_memory = [stream = s.get()](std::size_t n) {
      if (!stream->budget.Take(n)) return false;
      stream->memory += n;
      return true;
    };
    self.streams_[s->id] = std::move(s);
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user_data) {
    Http2Connection& self = Self(user_data);
    Http2Stream* s = self.Find(frame->hd.stream_id);
    if (s == nullptr) return 0;
    s->last = Clock::now();
    // Counted before anything is copied: a small frame of references to one
    // large table entry expands to any size, so a list past the limit resets
    // the stream at once rather than costing a copy of every field.
    s->header_bytes += namelen + valuelen + 32;
    if (s->header_bytes > self.ctx_.options.max_header_bytes) {
      s->header_large = true;
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      s->req.method = std::move(v);
    } else if (n == ":path") {
      s->req.target = std::move(v);
    } else if (n == ":authority") {
      s->req.host = std::move(v);
    } else if (n == "host") {
      if (s->req.host.empty()) s->req.host = std::move(v);
    } else if (!n.empty() && n.front() != ':') {
      s->req.headers.Add(std::string(n), std::move(v));
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                         void* user_data) {
    Http2Connection& self = Self(user_data);
    Http2Stream* s = self.Find(stream_id);
    if (s == nullptr) return 0;
    s->last = Clock::now();
    self.CountBodyBytes(*s, len);
    if (s->too_large || s->busy) return 0;
    if (s->body_bound == 0) s->body_bound = self.BodyBound(s->req);
    if (s->req.body.size() + len > s->body_bound) {
      s->too_large = true;
    } else if (self.body_held_->load(std::memory_order_relaxed) + len > self.BodyShare() ||
               !self.ctx_.budget.Take(len)) {
      s->busy = true;
    } else {
      s->reserved += len;
      self.body_held_->fetch_add(len, std::memory_order_relaxed);
      s->req.body.append(reinterpret_cast<const char*>(data), len);
      return 0;
    }
    std::string().swap(s->req.body);  // an assignment would keep its room
    self.ctx_.budget.Give(s->reserved);
    self.body_held_->fetch_sub(s->reserved, std::memory_order_relaxed);
    s->reserved = 0;
    // The answer goes out now and the rest of the body is refused by a
    // reset, instead of being read and dropped until the peer is done.
    ResponseWriter early;
    if (s->too_large) {
      HttpError(early, "413 Request Entity Too Large", 413);
    } else {
      HttpError(early, "503 Service Unavailable", 503);
    }
    self.Submit(*s, early);
    s->reset_after_reply = true;
    return 0;
  }

  // A stream's body must bring body_bytes_per_head_timeout within each head
  // time-out (its rest within the last), as over HTTP/1.1; Tick resets one
  // that does not.
  void StartBodyClock(Http2Stream& s) const {
    s.share_bytes = 0;
    if (ctx_.options.body_bytes_per_head_timeout != 0) s.share_due = s.last + ctx_.options.head_timeout;
  }
  void CountBodyBytes(Http2Stream& s, std::size_t n) const {
    s.share_bytes += n;
    if (s.share_bytes >= ctx_.options.body_bytes_per_head_timeout) StartBodyClock(s);
  }

  // The bound of a stream's body, from its head; a target that does not
  // split is answered 400 once the stream ends, and takes the bound of no path.
  std::size_t BodyBound(HttpRequest& req) const {
    const bool split = SplitRequestTarget(req.target, req);
    return BodyBoundOf(ctx_.options, req.method, split ? std::string_view(req.path) : std::string_view());
  }

  // The body bytes that one connection may gather at once: a share of what
  // all connections may hold, so one peer cannot take the whole budget.
  std::size_t BodyShare() const { return std::max(ctx_.options.max_body_bytes, ctx_.options.max_bodies_bytes / 8); }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_HEADERS && (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS) != 0) {
      Self(user_data).head_seen_ = true;
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      Self(user_data).Dispatch(frame->hd.stream_id);
    }
    return 0;
  }

  // The peer may stop sending a body once the answer is complete (RST_STREAM
  // with NO_ERROR after the reply); sent earlier, the reset would cut the reply.
  static int OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
      return 0;
    }
    Http2Stream* s = Self(user_data).Find(frame->hd.stream_id);
    if (s != nullptr && s->reset_after_reply) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
    Http2Connection& self = Self(user_data);
    auto it = self.streams_.find(stream_id);
    if (it != self.streams_.end()) {
      it->second->closed = true;
      self.EndFile(*it->second);
      self.streams_.erase(it);
      // With no stream open it waits for the next request: it may be closed
      // for a new connection, and past half the bound after the head time-out.
      if (self.streams_.empty()) self.place_.Idle(Clock::now());
    }
    return 0;
  }

  void Dispatch(int32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    std::shared_ptr<Http2Stream> s = it->second;
    if (s->phase != Http2Stream::Phase::kReceiving) return;  // answered while its body came
    ResponseWriter early;
    if (s->header_large) {
      HttpError(early, "431 Request Header Fields Too Large", 431);
    } else if (s->too_large) {
      HttpError(early, "413 Request Entity Too Large", 413);
    } else if (s->busy) {
      HttpError(early, "503 Service Unavailable", 503);
    } else if (s->req.method.empty() || !SplitRequestTarget(s->req.target, s->req)) {
      HttpError(early, "400 Bad Request", 400);
    }
    if (early.Written()) return Submit(*s, early);
    s->phase = Http2Stream::Phase::kHandling;
    // Run once the frames just read are processed (not inside nghttp2's callback).
    ready_.push_back(std::move(s));
  }

  // Runs the handlers of the streams whose requests are complete, one after
  // the other on this loop thread (no hand-off to another thread for the
  // common quick handler). A handler that takes long has the loop handed to
  // a spare thread, which goes on with the other streams and with reading
  // (resume), so streams do not wait for each other. False when that
  // happened: this thread then touches the connection no more.
  bool RunReady() {
    while (!ready_.empty() && !closed_) {
      std::shared_ptr<Http2Stream> s = std::move(ready_.front());
      ready_.pop_front();
      if (s->closed) continue;
      if (!ctx_.pool.TryEnter()) {
        PostToPool(s);
        continue;
      }
      auto self = shared_from_this();
      ResponseWriter w;
      handlers_running_.fetch_add(1, std::memory_order_relaxed);
      asio::io_context* owner = EventLoops::Blocking([&] { RunHandler(ctx_, w, s->req); }, [self] { self->Pump(); });
      handlers_running_.fetch_sub(1, std::memory_order_relaxed);
      ctx_.pool.Leave();
      if (owner != &loop_) {
        asio::post(loop_, [self, s, w = std::move(w)]() mutable {
          if (!s->closed && !self->closed_) self->Submit(*s, w);
          self->Pump();
        });
        return false;
      }
      if (!s->closed) Submit(*s, w);
    }
    return true;
  }

  // Every place taken: the stream waits in the pool's queue (or gets 503).
  void PostToPool(const std::shared_ptr<Http2Stream>& s) {
    auto self = shared_from_this();
    handlers_running_.fetch_add(1, std::memory_order_relaxed);
    bool posted = ctx_.pool.Post([self, s] {
      auto w = std::make_shared<ResponseWriter>();
      RunHandler(self->ctx_, *w, s->req);
      self->handlers_running_.fetch_sub(1, std::memory_order_relaxed);
      asio::post(self->loop_, [self, s, w] {
        if (!s->closed && !self->closed_) self->Submit(*s, *w);
        self->Flush();
      });
    });
    if (!posted) {
      handlers_running_.fetch_sub(1, std::memory_order_relaxed);
      ResponseWriter busy;
      HttpError(busy, "503 Service Unavailable", 503);
      Submit(*s, busy);
    }
  }

  // On the loop: the ready streams, what they wrote, and the next read.
  void Pump() {
    if (!RunReady()) return;
    Flush();
    if (!closed_ && !reading_ && nghttp2_session_want_read(session_) != 0) StartRead();
  }

  // Called by nghttp2 only when the stream's and the connection's windows
  // are open, so a parked file is opened again here.
  static ssize_t ReadReply(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* data_flags,
                           nghttp2_data_source* source, void* user_data) {
    Http2Connection& self = Self(user_data);
    auto* s = static_cast<Http2Stream*>(source->ptr);
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(length), s->reply_size - s->sent));
    if (s->file) {
      if (!s->file_open) {
        if (self.open_files_ >= kOpenFilesPerConnection) {
          if (!s->waits_for_file) {
            s->waits_for_file = true;
            self.waiting_files_.push_back(s->id);
          }
          return NGHTTP2_ERR_DEFERRED;
        }
        // Gone or changed since it was parked: the stream is reset rather
        // than sent another file's bytes.
        if (!s->file->Reopen()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        s->file_open = true;
        ++self.open_files_;
      }
      if (s->file->ReadAt(s->sent, reinterpret_cast<char*>(buf), n) != static_cast<ssize_t>(n)) {
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
      }
    } else {
      std::memcpy(buf, s->reply_body.data() + s->sent, n);
    }
    s->sent += static_cast<int64_t>(n);
    s->last = Clock::now();
    if (s->sent == s->reply_size) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      self.EndFile(*s);
    }
    return static_cast<ssize_t>(n);
  }

  // The stream no longer needs its file: its descriptor is closed now, and
  // a reply waiting for a turn gets one.
  void EndFile(Http2Stream& s) {
    if (s.file_open) --open_files_;
    s.file_open = false;
    s.file.reset();
  }

  // Closes the file of a reply that cannot be sent now; false when it stays open.
  bool ParkFile(Http2Stream& s) {
    if (!s.file_open) return true;
    if (!s.file->Park()) return false;
    s.file_open = false;
    --open_files_;
    return true;
  }

  // Outside nghttp2's callbacks: the replies deferred for a file turn, as
  // many as there are turns free, are handed back to nghttp2.
  void ResumeWaitingFiles() {
    uint32_t free = open_files_ < kOpenFilesPerConnection ? kOpenFilesPerConnection - open_files_ : 0;
    while (free > 0 && !waiting_files_.empty()) {
      int32_t id = waiting_files_.front();
      waiting_files_.pop_front();
      Http2Stream* s = Find(id);
      if (s == nullptr || !s->waits_for_file) continue;
      s->waits_for_file = false;
      if (nghttp2_session_resume_data(session_, id) == 0) --free;
    }
  }

  // Whether the peer keeps the stream's reply from going on.
  bool WindowShut(int32_t id) const {
    return nghttp2_session_get_stream_remote_window_size(session_, id) <= 0 ||
           nghttp2_session_get_remote_window_size(session_) <= 0;
  }

  void Submit(Http2Stream& s, ResponseWriter& w) {
    int status = w.status();
    const HttpHeaders& headers = w.SentHeader();
    bool head = s.req.method == "HEAD";
    bool bodyless = BodylessStatus(status);
    std::vector<std::string> texts;
    texts.reserve(headers.fields().size() * 2 + 6);
    std::vector<nghttp2_nv> nva;
    auto add = [&](std::string_view name, std::string value) {
      texts.push_back(LowerAscii(name));
      texts.push_back(std::move(value));
      std::string& n = texts[texts.size() - 2];
      std::string& v = texts.back();
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    };
    add(":status", std::to_string(status));
    std::string declared_length = headers.Get("Content-Length");
    for (const auto& [name, value] : headers.fields()) {
      if (!ConnectionSpecific(name)) add(name, value);
    }
    if (!headers.Has("Date")) add("date", HttpDateNow());
    const auto& file = w.file();
    int64_t size = file ? file->size() : static_cast<int64_t>(w.body().size());
    if (!bodyless) {
      if (head && !file && !declared_length.empty() && w.body().empty()) {
        add("content-length", declared_length);
      } else {
        add("content-length", std::to_string(size));
      }
    }
    s.phase = Http2Stream::Phase::kSending;
    s.last = Clock::now();
    s.sent = 0;
    s.reply_size = head || bodyless ? 0 : size;
    if (s.reply_size > 0) {
      if (file) {
        s.file = file;
        // The handler opened it; past the connection's turns it is closed
        // until one is free.
        s.file_open = true;
        ++open_files_;
        if (open_files_ > kOpenFilesPerConnection) (void)ParkFile(s);  // kept open when it cannot be parked
      } else {
        s.reply_body = w.TakeBody();
      }
    }
    if (s.reply_size == 0) {
      nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), nullptr);
    } else {
      nghttp2_data_provider provider;
      provider.source.ptr = &s;
      provider.read_callback = ReadReply;
      nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), &provider);
    }
  }

  void StartRead() {
    reading_ = true;
    stream_.async_read_some(
        asio::buffer(read_buffer_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
          self->reading_ = false;
          if (ec || self->closed_) return self->Close();
          self->last_activity_ = Clock::now();
          ssize_t rv =
              nghttp2_session_mem_recv(self->session_, reinterpret_cast<const uint8_t*>(self->read_buffer_.data()), n);
          if (rv < 0) return self->Close();
          self->Pump();
        });
  }

  void Flush() {
    if (writing_ || closed_) return;
    for (;;) {
      if (!waiting_files_.empty()) ResumeWaitingFiles();
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return Close();
      if (n == 0) break;
      write_buffer_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      if (write_buffer_.size() >= (1u << 16)) break;
    }
    if (write_buffer_.empty()) {
      if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) Close();
      return;
    }
    writing_ = true;
    write_started_ = Clock::now();
    asio::async_write(stream_, asio::buffer(write_buffer_),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        self->writing_ = false;
                        self->write_buffer_.clear();
                        if (ec) return self->Close();
                        self->last_activity_ = Clock::now();
                        self->Flush();
                      });
  }

  // The time-outs: a stream silent while it sends its request, or unable to
  // send its reply, is reset (sooner when the peer keeps its window shut);
  // a connection whose write has stalled, idle with no stream open, or
  // without a whole request head within the head time-out of its start, is
  // closed. A reply whose window is shut lets go of its file meanwhile.
  void ArmTick() {
    tick_timer_.expires_after(tick_);
    tick_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return;
      self->Tick();
      if (!self->closed_) self->ArmTick();
    });
  }

  void Tick() {
    auto now = Clock::now();
    const auto& o = ctx_.options;
    if (writing_ && now - write_started_ > o.write_timeout) return Close();
    if (!head_seen_ && now - started_ > o.head_timeout) return Close();
    bool reset = false;
    auto shut_limit = std::min(o.write_timeout, o.stalled_window_timeout);
    bool parked = false;
    for (auto& [id, s] : streams_) {
      bool sending = s->phase == Http2Stream::Phase::kSending;
      bool shut = sending && WindowShut(id);
      if (shut && s->file_open) parked = ParkFile(*s) || parked;  // kept open when it cannot be parked
      bool late = (s->phase == Http2Stream::Phase::kReceiving && now - s->last > o.read_timeout) ||
                  (s->phase == Http2Stream::Phase::kReceiving && now > s->share_due) ||
                  (sending && now - s->last > (shut ? shut_limit : o.write_timeout));
      if (late) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        s->phase = Http2Stream::Phase::kHandling;  // reset once
        reset = true;
      }
    }
    if (reset || (parked && !waiting_files_.empty())) Flush();
    if (!writing_ && streams_.empty() && now - last_activity_ > o.read_timeout) Close();
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    tick_timer_.cancel();
    beast::get_lowest_layer(stream_).socket().close(ignored);
  }

  TlsStream stream_;
  ServerContext& ctx_;
  asio::io_context& loop_;  // the stream's; run by one thread at a time
  std::string remote_;
  ConnectionPlace place_;
  uint64_t id_ = 0;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Http2Stream>> streams_;  // on the loop only, like everything below
  std::deque<std::shared_ptr<Http2Stream>> ready_;           // requests complete, handlers not run yet
  // Handlers of this connection running, those of reset streams included:
  // changed by the loop and by pool threads, read by the loop.
  std::atomic<uint32_t> handlers_running_{0};
  uint32_t streams_refused_ = 0;
  uint32_t open_files_ = 0;            // streams whose file_open is set
  std::deque<int32_t> waiting_files_;  // streams deferred for a file turn, in order
  std::shared_ptr<std::atomic<std::size_t>> body_held_ = std::make_shared<std::atomic<std::size_t>>(0);
  bool reading_ = false;

  std::array<char, 16384> read_buffer_{};
  std::string write_buffer_;
  bool writing_ = false;
  bool closed_ = false;
  asio::steady_timer tick_timer_;
  std::chrono::milliseconds tick_{1000};
  Clock::time_point last_activity_ = Clock::now();
  Clock::time_point write_started_;
  const Clock::time_point started_ = Clock::now();
  bool head_seen_ = false;  // a request's whole header block has arrived
};

}  // namespace

void StartHttp2(TlsStream stream, ServerContext& ctx, std::string remote_addr, ConnectionPlace place,
                asio::io_context& loop) {
  auto conn = std::make_shared<Http2Connection>(std::move(stream), ctx, std::move(remote_addr), std::move(place), loop);
  conn->Start();
}

}  // namespace gnss
