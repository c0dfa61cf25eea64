// The dialled WebSocket connection as a template over the stream under it;
// only websocket_dial_plain.cc and websocket_dial_tls.cc include this, each
// making one kind, so the two heavy instantiations compile in parallel.
// Each connection runs on its own strand of the shared I/O thread.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <type_traits>

#include "http/internal/websocket_dial.h"

namespace gnss::websocket_dial_internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

inline std::string ErrorText(const beast::error_code& ec) {
  return ec.message();
}

// Presents a blocking interface over asynchronous operations: ReadFrame, WriteFrame and DialWith
// post work to the strand, then wait on a future that a completion handler fulfils. They must not
// be called from the I/O thread, which would then wait for itself. Handlers hold a shared_ptr to
// the connection, so it lives until the last pending operation completes.
template <class Next>
class BeastConn : public WsDialConn, public std::enable_shared_from_this<BeastConn<Next>> {
 public:
  // The extra arguments go to the stream under ws_; passing the strand as well makes its
  // completion handlers run there.
  template <class... Args>
  explicit BeastConn(Strand strand, Args&&... args) : strand_(strand), ws_(strand, std::forward<Args>(args)...) {}

  // Blocks until a whole message or an error arrives. One call at a time, since on_frame_ and buf_
  // serve a single read. on_frame runs on the I/O thread, so it must not block.
  Result<WsFrame> ReadFrame(const std::function<void()>& on_frame) override {
    auto done = std::make_shared<std::promise<Result<WsFrame>>>();
    auto fut = done->get_future();
    asio::post(strand_, [self = this->shared_from_this(), done, on_frame] {
      self->on_frame_ = on_frame;
      self->ReadSome(done);
    });
    return fut.get();
  }

  Error WriteFrame(int opcode, std::string_view payload) override {
    auto done = std::make_shared<std::promise<Error>>();
    auto fut = done->get_future();
    // The copy is shared with finish because asio::buffer does not own its bytes, which must stay
    // valid until the write completes.
    auto data = std::make_shared<std::string>(payload);
    asio::post(strand_, [self = this->shared_from_this(), done, data, opcode] {
      // The variadic tail lets one handler serve both async_ping, which reports only an error, and
      // async_write, which also reports a byte count.
      auto finish = [self, done, data](beast::error_code ec, auto&&...) {
        done->set_value(ec ? Error(ErrorText(ec)) : Error());
      };
      if (!self->ws_.is_open()) {
        done->set_value(Error(ErrorText(asio::error::not_connected)));
        return;
      }
      if (opcode == kWsOpPing) {
        websocket::ping_data ping;
        // A ping payload is limited to 125 bytes, so one of 200 is sent as its first 125.
        ping.assign(data->data(), std::min<std::size_t>(data->size(), ping.max_size()));
        self->ws_.async_ping(ping, finish);
        return;
      }
      self->ws_.text(opcode == kWsOpText);
      self->ws_.async_write(asio::buffer(*data), finish);
    });
    return fut.get();
  }

  // Returns without waiting. The socket is closed on the strand, which makes a pending read or
  // write complete with an error and so releases the thread blocked on it.
  void Close() override {
    asio::post(strand_, [self = this->shared_from_this()] { self->CloseNow(); });
  }

  // Called before Dial is posted, while no other thread has the object, so it needs no strand.
  void Keep(std::shared_ptr<void> keep) { keep_ = std::move(keep); }

  // Dial steps, all on the strand; done gets the result once.
  void Dial(Target target, WsDialOptions options, std::shared_ptr<std::promise<Error>> done) {
    auto self = this->shared_from_this();
    target_ = std::move(target);
    options_ = std::move(options);
    done_dial_ = std::move(done);
    ws_.read_message_max(options_.max_message_bytes);
    ws_.auto_fragment(false);
    // Beast's own timers are off: timer_ bounds the whole dial, from name lookup to upgrade, and
    // an established connection may stay idle.
    ws_.set_option(
        websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator(
        [origin = options_.origin, headers = options_.headers](websocket::request_type& req) {
          req.set(beast::http::field::origin, origin);
          for (const auto& [name, value] : headers) req.set(name, value);
        }));
    // Runs for control frames met during a read, so on_frame_ hears of them although ReadFrame
    // never returns them. It captures this, not self: a shared_ptr stored inside ws_ would keep
    // the connection alive for ever.
    ws_.control_callback([this](websocket::frame_type, beast::string_view) {
      if (on_frame_) on_frame_();
    });
    timer_.expires_after(std::chrono::nanoseconds(options_.handshake_timeout));
    timer_.async_wait([self](beast::error_code ec) {
      if (ec || !self->done_dial_) return;  // cancelled, or the dial ended first
      // The flag is set before the pending step is aborted. That step then fails and reaches
      // DialDone, which reports the time-out instead of the abort error.
      self->timed_out_ = true;
      self->resolver_.cancel();
      self->CloseNow();
    });
    resolver_.async_resolve(
        target_.host, target_.port, [self](beast::error_code ec, tcp::resolver::results_type results) {
          if (ec) return self->DialDone(ec);
          beast::get_lowest_layer(self->ws_).async_connect(results, [self](beast::error_code ec, const tcp::endpoint&) {
            if (ec) return self->DialDone(ec);
            self->AfterConnect();
          });
        });
  }

 private:
  void AfterConnect() {
    auto self = this->shared_from_this();
    // Decided at compile time, since a plain TCP stream has no native_handle or TLS handshake to
    // compile against.
    if constexpr (std::is_same_v<Next, beast::ssl_stream<beast::tcp_stream>>) {
      auto& tls = ws_.next_layer();
      // Sends the host name in the TLS handshake, so a server with several certificates can
      // choose; it has to be set before the handshake starts.
      if (!SSL_set_tlsext_host_name(tls.native_handle(), target_.host.c_str())) {
        return DialDone(beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
      }
      tls.set_verify_callback(asio::ssl::host_name_verification(target_.host));
      tls.async_handshake(asio::ssl::stream_base::client, [self](beast::error_code ec) {
        if (ec) return self->DialDone(ec);
        self->Upgrade();
      });
    } else {
      Upgrade();
    }
  }

  void Upgrade() {
    auto self = this->shared_from_this();
    ws_.async_handshake(target_.host_header, target_.path, [self](beast::error_code ec) { self->DialDone(ec); });
  }

  // Every dial path ends here. A null done_dial_ means the result was already given, and a second
  // set_value on the promise would throw.
  void DialDone(beast::error_code ec) {
    timer_.cancel();
    if (!done_dial_) return;
    if (timed_out_) {
      done_dial_->set_value(Error("websocket: handshake time-out after " +
                                  std::to_string(options_.handshake_timeout.count() / 1000000) + "ms"));
    } else if (ec) {
      CloseNow();
      done_dial_->set_value(Error(ErrorText(ec)));
    } else {
      done_dial_->set_value(Error());
    }
    done_dial_.reset();
  }

  // Reads one message in steps of at most 64 KiB, gathering them in buf_. A 150 KiB message takes
  // at least three steps, and on_frame_ is called after each, so the caller sees progress before
  // the message is complete.
  void ReadSome(const std::shared_ptr<std::promise<Result<WsFrame>>>& done) {
    auto self = this->shared_from_this();
    ws_.async_read_some(buf_, 64 * 1024, [self, done](beast::error_code ec, std::size_t) {
      if (ec) {
        self->buf_.clear();
        self->on_frame_ = nullptr;
        done->set_value(Fail<WsFrame>(ErrorText(ec)));
        return;
      }
      if (self->on_frame_) self->on_frame_();
      if (!self->ws_.is_message_done()) return self->ReadSome(done);
      WsFrame frame;
      frame.opcode = self->ws_.got_text() ? kWsOpText : kWsOpBinary;
      frame.payload = beast::buffers_to_string(self->buf_.data());
      self->buf_.clear();
      // Dropped before the promise is set, so the callback is not called once ReadFrame has
      // returned.
      self->on_frame_ = nullptr;
      done->set_value(Ok(std::move(frame)));
    });
  }

  // Closes the TCP socket without a WebSocket close frame. Errors are ignored because the peer may
  // have gone already, and the is_open test makes a second call do nothing.
  void CloseNow() {
    beast::error_code ignored;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    if (sock.is_open()) {
      sock.shutdown(tcp::socket::shutdown_both, ignored);
      sock.close(ignored);
    }
  }

  // Declared first because ws_, resolver_ and timer_ are built on it.
  Strand strand_;
  std::shared_ptr<void> keep_;  // declared before ws_, so it outlives the stream
  websocket::stream<Next> ws_;
  tcp::resolver resolver_{strand_};
  asio::steady_timer timer_{strand_};
  beast::flat_buffer buf_;
  std::function<void()> on_frame_;  // the running read's; strand only
  Target target_;
  WsDialOptions options_;
  // Non-null only while a dial awaits its result.
  std::shared_ptr<std::promise<Error>> done_dial_;
  bool timed_out_ = false;
};

// keep: what the connection needs to outlive it (the TLS context it was made with).
template <class Conn, class... Args>
Result<std::shared_ptr<WsDialConn>> DialWith(Target target, const WsDialOptions& options, std::shared_ptr<void> keep,
                                             Args&&... args) {
  Strand strand = asio::make_strand(DialIo());
  auto conn = std::make_shared<Conn>(strand, std::forward<Args>(args)...);
  conn->Keep(std::move(keep));
  auto done = std::make_shared<std::promise<Error>>();
  auto fut = done->get_future();
  // options is copied because the caller's reference need not outlive the post; mutable lets Dial
  // take both captured values by move.
  asio::post(strand, [conn, target = std::move(target), options, done]() mutable {
    conn->Dial(std::move(target), std::move(options), done);
  });
  Error err = fut.get();
  if (err) return Fail<std::shared_ptr<WsDialConn>>(err.message());
  return Ok<std::shared_ptr<WsDialConn>>(conn);
}

}  // namespace gnss::websocket_dial_internal
