// Server-side WebSocket connections taken over from an HTTP/1.1 request by
// HttpRequest::AcceptWebSocket. Thread-safe: Send and Close may be called
// from any thread; frames are written whole, one at a time, in the order Send
// was called, on the connection's event loop. No time-out applies after the
// upgrade; control frames (ping, pong, close) are answered by the server.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/result.h"

namespace gnss {

// One accepted WebSocket connection of the HTTP server.
class WebSocketConn {
 public:
  virtual ~WebSocketConn() = default;
  // Queues one frame (text unless binary). Error when the connection is closed
  // or when max_queued_frames frames already wait (the frame is not queued).
  virtual Error Send(std::string payload, bool binary = false) = 0;
  // Sends a close frame (once) and ends the connection; on_close follows.
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // "ip:port" of the peer, as HttpRequest::remote_addr gives it.
  virtual const std::string& RemoteAddr() const = 0;
};

struct WebSocketHandlers {
  // After the handshake, once.
  std::function<void(const std::shared_ptr<WebSocketConn>&)> on_open;
  // Every data frame (text or binary) in arrival order, one at a time per
  // connection (never two at once for one connection). Runs on the
  // connection's strand; it must not block for long.
  std::function<void(const std::shared_ptr<WebSocketConn>&, std::string_view payload, bool binary)> on_message;
  // Once, when a connection that was opened has ended for any reason (peer
  // close, read or write error, Close, server shutdown), with the reason's text.
  std::function<void(const std::shared_ptr<WebSocketConn>&, const Error& why)> on_close;
  std::size_t max_queued_frames = 10240;
  std::size_t max_message_bytes = 16u << 20;
};

}  // namespace gnss
