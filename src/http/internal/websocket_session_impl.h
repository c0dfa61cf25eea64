// The server's WebSocket session as a template over the stream under it;
// only websocket_session_plain.cc and websocket_session_tls.cc include this,
// each making one kind, so the two heavy instantiations compile in parallel.
// A session runs on its stream's executor (a strand or a one-thread loop).
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/format.h"
#include "foundation/logger.h"
#include "foundation/panic.h"
#include "http/event_loops.h"
#include "http/internal/websocket_session.h"

namespace gnss::websocket_session_internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// A peer that does not answer our close frame is cut off after this long.
constexpr auto kCloseGrace = std::chrono::seconds(5);
// A message larger than this is handled as a section that may block (its
// loop goes to a spare thread when it takes long), and a read buffer grown
// past it is given back once its message is handled.
constexpr std::size_t kLargeMessage = 64u << 10;

inline bool ConnectionSpecific(std::string_view name) {
  for (std::string_view n : {"connection", "upgrade", "content-length", "transfer-encoding", "sec-websocket-accept",
                             "sec-websocket-extensions"}) {
    if (beast::iequals(name, n)) return true;
  }
  return false;
}

template <class Next>
class WsSession final : public WebSocketSession, public std::enable_shared_from_this<WsSession<Next>> {
 public:
  WsSession(Next next, WebSocketHandlers handlers, std::string remote, std::function<void()> on_end)
      : ws_(std::move(next)),
        handlers_(std::move(handlers)),
        remote_(std::move(remote)),
        on_end_(std::move(on_end)),
        close_timer_(ws_.get_executor()) {}

  void Start(UpgradeRequest req, const HttpHeaders& reply_headers) {
    // The stream's own deadlines are off; only the handshake is timed.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(30);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.read_message_max(handlers_.max_message_bytes);
    // Each message goes out as one frame, whatever its size.
    ws_.auto_fragment(false);
    std::vector<HttpHeaders::Field> extra;
    for (const auto& f : reply_headers.fields()) {
      if (!ConnectionSpecific(f.first)) extra.push_back(f);
    }
    ws_.set_option(websocket::stream_base::decorator([extra = std::move(extra)](websocket::response_type& res) {
      for (const auto& [name, value] : extra) res.insert(name, value);
    }));
    auto req_ptr = std::make_shared<UpgradeRequest>(std::move(req));
    ws_.async_accept(*req_ptr,
                     [self = this->shared_from_this(), req_ptr](beast::error_code ec) { self->OnAccepted(ec); });
  }

  using WebSocketConn::Send;
  Error Send(std::shared_ptr<const std::string> payload, bool binary) override {
    std::lock_guard lock(mu_);
    if (!open_ || closing_) return Error(kWsConnClosedText);
    // Either bound cuts a peer off: small frames reach the frame cap long
    // before the byte budget, and a peer that only refused them would stay
    // connected, stalled, for ever.
    if (queue_.size() >= handlers_.max_queued_frames) {
      OverBudgetLocked(Sprintf("%d frames", handlers_.max_queued_frames));
      return Error("websocket: send queue full");
    }
    if (!queue_.empty() && queued_bytes_ + payload->size() > handlers_.max_queued_bytes) {
      OverBudgetLocked(Sprintf("%d bytes", handlers_.max_queued_bytes));
      return Error("websocket: send budget exceeded");
    }
    queued_bytes_ += payload->size();
    queue_.push_back(Frame{std::move(payload), binary});
    if (!writing_) {
      writing_ = true;
      asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->WriteFront(); });
    }
    return Error();
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (!open_ || closing_) return;
      closing_ = true;
    }
    asio::post(ws_.get_executor(),
               [self = this->shared_from_this()] { self->StartClose(websocket::close_code::normal); });
  }

  bool IsOpen() const override {
    std::lock_guard lock(mu_);
    return open_ && !closing_;
  }

  const std::string& RemoteAddr() const override { return remote_; }

  void Shutdown(Error why) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), why = std::move(why)] { self->End(why); });
  }

 private:
  struct Frame {
    std::shared_ptr<const std::string> payload;
    bool binary = false;
  };

  // Under mu_: a peer that does not take what it is sent is closed with 1008.
  // The frames not yet begun are dropped at once (the one being written has
  // to finish before the close frame can follow it). `bound` names the limit
  // reached ("16777216 bytes", "10240 frames").
  void OverBudgetLocked(const std::string& bound) {
    closing_ = true;
    while (queue_.size() > (writing_ ? 1u : 0u)) {
      queued_bytes_ -= queue_.back().payload->size();
      queue_.pop_back();
    }
    AppLogger().Warnf("websocket: %s holds more than %s unsent; closed with 1008", remote_, bound);
    asio::post(ws_.get_executor(),
               [self = this->shared_from_this()] { self->StartClose(websocket::close_code::policy_error); });
  }

  void OnAccepted(beast::error_code ec) {
    if (ec) {
      Finish();
      return;
    }
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      open_ = true;
    }
    auto self = this->shared_from_this();
    if (handlers_.on_open) PanicHandlerWithDebugString("websocket open", [&] { handlers_.on_open(self); });
    Read();
  }

  void Read() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->End(Error(ec == websocket::error::closed ? "websocket: closed by peer" : ec.message()));
      std::string_view payload(static_cast<const char*>(self->buffer_.cdata().data()), self->buffer_.size());
      bool binary = self->ws_.got_binary();
      auto handle = [&] {
        if (self->handlers_.on_message) {
          PanicHandlerWithDebugString("websocket message", [&] { self->handlers_.on_message(self, payload, binary); });
        }
      };
      if (payload.size() <= kLargeMessage) {
        handle();
        return self->ReadNext();
      }
      // The next read waits for this message, so the connection's messages
      // stay in order; the other connections of the loop do not wait.
      if (EventLoops::Blocking(handle) != nullptr) return self->ReadNext();
      asio::post(self->ws_.get_executor(), [self] { self->ReadNext(); });
    });
  }

  void ReadNext() {
    buffer_.consume(buffer_.size());
    if (buffer_.capacity() > kLargeMessage) buffer_.shrink_to_fit();
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
    }
    Read();
  }

  void WriteFront() {
    if (ended_) return;
    Frame* front = nullptr;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        writing_ = false;
        return;
      }
      front = &queue_.front();  // stays in place until written: deque fronts do not move
    }
    ws_.binary(front->binary);
    ws_.async_write(asio::buffer(*front->payload),
                    [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec) return self->End(Error(ec.message()));
                      {
                        std::lock_guard lock(self->mu_);
                        self->queued_bytes_ -= self->queue_.front().payload->size();
                        self->queue_.pop_front();
                      }
                      self->WriteFront();
                    });
  }

  void StartClose(websocket::close_code code) {
    if (ended_) return;
    close_timer_.expires_after(kCloseGrace);
    close_timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (!ec) self->End(Error("websocket: closed"));
    });
    ws_.async_close(code, [self = this->shared_from_this()](beast::error_code ec) {
      // The read loop ends when the peer's close frame arrives; a failure ends it here.
      if (ec) self->End(Error("websocket: closed"));
    });
  }

  // Ends the connection once, on the strand: on_close, then on_end.
  void End(const Error& why) {
    bool was_open = false;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      was_open = open_;
      open_ = false;
      if (!writing_) {
        queue_.clear();
        queued_bytes_ = 0;
      }
    }
    close_timer_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    auto self = this->shared_from_this();
    if (was_open && handlers_.on_close) {
      PanicHandlerWithDebugString("websocket close", [&] { handlers_.on_close(self, why); });
    }
    Finish();
  }

  void Finish() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      open_ = false;
    }
    // Run once and kept until the session is destroyed: what it holds
    // (the server's count of its open connections) goes with the session
    // itself, not with its end, so a server that waits for its connections
    // waits also for a thread that holds the session a moment longer (a hub
    // delivery), which would otherwise destroy it after its loop.
    if (on_end_ && !on_end_run_) {
      on_end_run_ = true;
      PanicHandler([&] { on_end_(); });
    }
  }

  websocket::stream<Next> ws_;
  WebSocketHandlers handlers_;
  std::string remote_;
  std::function<void()> on_end_;  // strand only
  bool on_end_run_ = false;       // strand only
  asio::steady_timer close_timer_;
  beast::flat_buffer buffer_;  // strand only

  mutable std::mutex mu_;  // guards queue_, queued_bytes_, writing_, open_, closing_, ended_
  std::deque<Frame> queue_;
  std::size_t queued_bytes_ = 0;  // of the frames in queue_
  bool writing_ = false;
  bool open_ = false;
  bool closing_ = false;
  bool ended_ = false;
};

template <class Next>
std::shared_ptr<WebSocketSession> StartOn(Next stream, UpgradeRequest req, const HttpHeaders& reply_headers,
                                          WebSocketHandlers handlers, std::string remote,
                                          std::function<void()> on_end) {
  auto s =
      std::make_shared<WsSession<Next>>(std::move(stream), std::move(handlers), std::move(remote), std::move(on_end));
  s->Start(std::move(req), reply_headers);
  return s;
}

}  // namespace gnss::websocket_session_internal
