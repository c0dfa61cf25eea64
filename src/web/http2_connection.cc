/*
 * Serves one HTTP/2 connection on a TLS stream, with nghttp2 for the framing, Asio for input and
 * output, and worker threads for the handlers. Bytes read are fed to the session, whose callbacks
 * collect one request per stream; when a request ends, Dispatch answers it at once with an error
 * or queues it for a worker. The worker posts the response back to the io_context, where Submit
 * gives it to the session and Flush writes the frames. Session, stream table and buffers are
 * touched on the connection thread only; the job queue and worker counts are shared under mu_.
 */
#include "web/http2_connection.h"

#include <nghttp2/nghttp2.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "web/http_server_internal.h"

namespace gnss {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr uint32_t kMaxConcurrentStreams = 250;

// One request and its reply. It is shared by the stream table, the job queue and the posted reply,
// so a stream reset while its handler runs stays alive until that reply has been dropped.
struct Http2Stream {
  int32_t id = 0;
  HttpRequest req;
  std::size_t header_bytes = 0;
  bool too_large = false;     // body over the limit: answered 413
  bool header_large = false;  // header block over the limit: answered 431
  bool closed = false;        // reset or finished; a late reply is dropped
  std::string reply_body;
  std::size_t sent = 0;
};

// Response headers that Submit leaves out: those HTTP/2 does not allow because they describe the
// connection, and content-length, which Submit works out itself.
bool ConnectionSpecific(std::string_view name) {
  return beast::iequals(name, "connection") || beast::iequals(name, "keep-alive") ||
         beast::iequals(name, "transfer-encoding") || beast::iequals(name, "upgrade") ||
         beast::iequals(name, "proxy-connection") || beast::iequals(name, "content-length");
}

class Http2Connection {
 public:
  Http2Connection(asio::io_context& ioc, TlsStream& stream, const HttpServerOptions& options,
                  const HttpHandler& handler, const std::string& remote)
      : ioc_(ioc), stream_(stream), options_(options), handler_(handler), remote_(remote), idle_timer_(ioc) {}

  // Joins the workers before the members they use are destroyed. A worker sees quit_ only as a
  // reason to stop waiting and still runs the queued jobs, so a slow handler delays this
  // destructor.
  ~Http2Connection() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  // Blocks until the io_context has no work left, which follows once Close has cancelled the timer
  // and closed the socket.
  void Run() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnDataChunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
    int rv = nghttp2_session_server_new(&session_, cbs, this);
    // The session has its own copy of the callback table, so this one can be freed even when
    // creation failed.
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return;
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(options_.max_header_bytes)},
    };
    // This only queues the SETTINGS frame; the Flush below sends it.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    ArmIdleTimer();
    StartRead();
    Flush();
    ioc_.run();
  }

 private:
  static Http2Connection& Self(void* user_data) { return *static_cast<Http2Connection*>(user_data); }

  Http2Stream* Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    // Only a HEADERS frame that opens a request makes a stream; trailers belong to one that
    // exists.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = std::make_shared<Http2Stream>();
    s->id = frame->hd.stream_id;
    s->req.proto = "HTTP/2.0";
    s->req.tls = true;
    s->req.remote_addr = Self(user_data).remote_;
    Self(user_data).streams_[s->id] = std::move(s);
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user_data) {
    Http2Connection& self = Self(user_data);
    Http2Stream* s = self.Find(frame->hd.stream_id);
    if (s == nullptr) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    s->header_bytes += namelen + valuelen + 32;
    if (s->header_bytes > self.options_.max_header_bytes) {
      s->header_large = true;
      return 0;
    }
    if (n == ":method") {
      s->req.method = std::move(v);
    } else if (n == ":path") {
      s->req.target = std::move(v);
    } else if (n == ":authority") {
      s->req.host = std::move(v);
    } else if (n == "host") {
      // The :authority value wins over a host header, whichever comes first.
      if (s->req.host.empty()) s->req.host = std::move(v);
    } else if (!n.empty() && n.front() != ':') {
      // Pseudo-headers not handled above are dropped here.
      s->req.headers.Add(std::string(n), std::move(v));
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                         void* user_data) {
    Http2Connection& self = Self(user_data);
    Http2Stream* s = self.Find(stream_id);
    if (s == nullptr || s->too_large) return 0;
    // A body of exactly max_body_bytes is still accepted. Beyond that the collected part is freed
    // and later chunks are ignored, but the 413 goes out only when the request ends.
    if (s->req.body.size() + len > self.options_.max_body_bytes) {
      s->too_large = true;
      s->req.body.clear();
      s->req.body.shrink_to_fit();
      return 0;
    }
    s->req.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    // The end flag sits on the HEADERS frame of a request without a body, on the last DATA frame,
    // or on the trailers.
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      Self(user_data).Dispatch(frame->hd.stream_id);
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
    Http2Connection& self = Self(user_data);
    auto it = self.streams_.find(stream_id);
    if (it != self.streams_.end()) {
      // Marks the stream for a worker that may still hold it; the reply it posts later is then not
      // submitted.
      it->second->closed = true;
      self.streams_.erase(it);
    }
    return 0;
  }

  void Dispatch(int32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    std::shared_ptr<Http2Stream> s = it->second;
    ResponseWriter early;
    // Checked first because fields past the limit were not stored: a missing :method or :path
    // would otherwise turn this 431 into a 400.
    if (s->header_large) {
      HttpError(early, "431 Request Header Fields Too Large", 431);
    } else if (s->too_large) {
      HttpError(early, "413 Request Entity Too Large", 413);
    } else if (s->req.method.empty() || !SplitRequestTarget(s->req.target, s->req)) {
      HttpError(early, "400 Bad Request", 400);
    }
    if (early.Written()) {
      // No Flush is needed here: Dispatch runs inside the session's receive call, and StartRead
      // flushes after it.
      Submit(*s, early);
      return;
    }
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(s));
      // An idle worker is claimed here, not when it wakes. If two requests arrive while one worker
      // is idle, the first takes idle_ from 1 to 0 and the second starts a new thread, so no job
      // waits behind a running handler.
      if (idle_ == 0) {
        workers_.emplace_back([this] { WorkerLoop(); });
      } else {
        --idle_;
      }
    }
    cv_.notify_one();
  }

  // Runs handlers so that a slow one never holds up the other streams.
  void WorkerLoop() {
    for (;;) {
      std::shared_ptr<Http2Stream> s;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return quit_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        s = std::move(jobs_.front());
        jobs_.pop_front();
      }
      auto w = std::make_shared<ResponseWriter>();
      try {
        handler_(*w, s->req);
      } catch (...) {
        // Handlers catch their own faults; whatever was written goes out.
      }
      // The session must not be used from this thread, so the reply is submitted on the connection
      // thread. That is also where closed is written, so it needs no lock.
      asio::post(ioc_, [this, s, w] {
        if (!s->closed) Submit(*s, *w);
        Flush();
      });
      std::lock_guard lock(mu_);
      // Counted as idle only now, after the handler has returned; a new worker is not counted, as
      // it was started for a job.
      ++idle_;
    }
  }

  // Called by nghttp2 whenever it can send more of the body. With 16384 bytes of room each time, a
  // 40000-byte body goes out as 16384, 16384 and 7232 bytes, the last with the EOF flag.
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* data_flags,
                          nghttp2_data_source* source, void*) {
    auto* s = static_cast<Http2Stream*>(source->ptr);
    size_t n = std::min(length, s->reply_body.size() - s->sent);
    std::memcpy(buf, s->reply_body.data() + s->sent, n);
    s->sent += n;
    if (s->sent == s->reply_body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  void Submit(Http2Stream& s, ResponseWriter& w) {
    int status = w.status();
    const HttpHeaders& headers = w.SentHeader();
    bool head = s.req.method == "HEAD";
    bool bodyless = (status >= 100 && status < 200) || status == 204 || status == 304;
    std::vector<std::string> texts;
    // The entries of nva point into these strings, so the vector must not reallocate. The 6 extra
    // places are name and value of :status, date and content-length; another added header needs
    // two more.
    texts.reserve(headers.fields().size() * 2 + 6);
    std::vector<nghttp2_nv> nva;
    auto add = [&](std::string name, std::string value) {
      // HTTP/2 requires header names in lower case.
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      texts.push_back(std::move(name));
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
    if (!bodyless) {
      // A HEAD handler that wrote no body may state the length itself; otherwise the length is
      // that of the body written, even though HEAD does not send it.
      if (head && !declared_length.empty() && w.body().empty()) {
        add("content-length", declared_length);
      } else {
        add("content-length", std::to_string(w.body().size()));
      }
    }
    // Taken only after the length was read above. The body moves into the stream because ReadBody
    // runs later, when the ResponseWriter may be gone.
    s.reply_body = head || bodyless ? std::string() : w.TakeBody();
    s.sent = 0;
    if (s.reply_body.empty()) {
      nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), nullptr);
    } else {
      nghttp2_data_provider provider;
      // A raw pointer is enough: the stream table holds the stream until nghttp2 reports it
      // closed.
      provider.source.ptr = &s;
      provider.read_callback = ReadBody;
      nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), &provider);
    }
  }

  void StartRead() {
    stream_.async_read_some(asio::buffer(read_buffer_), [this](beast::error_code ec, std::size_t n) {
      if (ec) return Close();
      last_activity_ = std::chrono::steady_clock::now();
      ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(read_buffer_.data()), n);
      if (rv < 0) return Close();
      Flush();
      // The next read starts only after this one was processed, so read_buffer_ has one user at a
      // time.
      if (!closed_ && nghttp2_session_want_read(session_) != 0) StartRead();
    });
  }

  void Flush() {
    // One write at a time: write_buffer_ must stay unchanged until async_write completes. Frames
    // queued meanwhile are picked up by the Flush in the completion handler.
    if (writing_ || closed_) return;
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return Close();
      if (n == 0) break;
      write_buffer_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      // Ends the batch at 64 KiB or slightly over, so a large reply is not copied into memory
      // whole a second time.
      if (write_buffer_.size() >= (1u << 16)) break;
    }
    if (write_buffer_.empty()) {
      // Nothing to send and nothing more wanted in either direction means the session is over.
      if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) Close();
      return;
    }
    writing_ = true;
    write_started_ = std::chrono::steady_clock::now();
    asio::async_write(stream_, asio::buffer(write_buffer_), [this](beast::error_code ec, std::size_t) {
      writing_ = false;
      write_buffer_.clear();
      if (ec) return Close();
      last_activity_ = std::chrono::steady_clock::now();
      Flush();
    });
  }

  // Closes a connection whose peer has been silent for the read time-out
  // while no stream waits on a handler, or whose write has stalled.
  void ArmIdleTimer() {
    // Checks once a second, so a time-out takes effect up to about a second late.
    idle_timer_.expires_after(std::chrono::seconds(1));
    idle_timer_.async_wait([this](beast::error_code ec) {
      if (ec || closed_) return;
      auto now = std::chrono::steady_clock::now();
      if (writing_ && now - write_started_ > options_.write_timeout) return Close();
      // A stream stays in the table while its handler runs, so a slow handler does not count as
      // silence.
      if (!writing_ && streams_.empty() && now - last_activity_ > options_.read_timeout) return Close();
      ArmIdleTimer();
    });
  }

  void Close() {
    // Several paths can end here, including the read and write handlers that fail because the
    // socket was closed below.
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    idle_timer_.cancel();
    beast::get_lowest_layer(stream_).socket().close(ignored);
  }

  asio::io_context& ioc_;
  TlsStream& stream_;
  const HttpServerOptions& options_;
  const HttpHandler& handler_;
  std::string remote_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Http2Stream>> streams_;  // connection thread only

  std::array<char, 16384> read_buffer_{};
  std::string write_buffer_;
  bool writing_ = false;
  bool closed_ = false;
  asio::steady_timer idle_timer_;
  std::chrono::steady_clock::time_point last_activity_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point write_started_;

  std::mutex mu_;  // guards jobs_, idle_, quit_, workers_
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Http2Stream>> jobs_;
  std::vector<std::thread> workers_;
  int idle_ = 0;
  bool quit_ = false;
};

}  // namespace

void ServeHttp2(asio::io_context& ioc, TlsStream& stream, const HttpServerOptions& options, const HttpHandler& handler,
                const std::string& remote_addr) {
  Http2Connection conn(ioc, stream, options, handler, remote_addr);
  conn.Run();
}

}  // namespace gnss
