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

// The text of a Send on a connection that has closed (or is closing).
inline constexpr char kWsConnClosedText[] = "websocket: connection closed";

// One accepted WebSocket connection of the HTTP server.
class WebSocketConn {
 public:
  virtual ~WebSocketConn() = default;
  // Queues one frame (text unless binary). Error when the connection is closed
  // (kWsConnClosedText); a frame that finds max_queued_frames frames waiting,
  // or that would take what waits past max_queued_bytes, is refused too and
  // the connection is closed with 1008 (policy violation). A refused frame is
  // not queued. The shared form lets many connections queue one buffer.
  virtual Error Send(std::shared_ptr<const std::string> payload, bool binary = false) = 0;
  Error Send(std::string payload, bool binary = false) {
    return Send(std::make_shared<const std::string>(std::move(payload)), binary);
  }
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
  // connection's strand; a message over 64 KiB runs as a section that may
  // block (the loop is handed to another thread when it takes long), so
  // on_close may then run while it is still being handled.
  std::function<void(const std::shared_ptr<WebSocketConn>&, std::string_view payload, bool binary)> on_message;
  // Once, when a connection that was opened has ended for any reason (peer
  // close, read or write error, Close, server shutdown), with the reason's text.
  std::function<void(const std::shared_ptr<WebSocketConn>&, const Error& why)> on_close;
  std::size_t max_queued_frames = 10240;
  // The bytes that may wait to be written; a frame into an empty queue is
  // always taken, whatever its size, so one large message never cuts a peer off.
  std::size_t max_queued_bytes = 16u << 20;
  std::size_t max_message_bytes = 16u << 20;
};

}  // namespace gnss
