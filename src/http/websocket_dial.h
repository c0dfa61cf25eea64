// A dialled client WebSocket connection (RFC 6455, ws:// and wss://) behind a
// small interface of ours, so nothing above it sees the networking library.
// Each connection's reads and writes run on its own strand of one shared I/O
// thread; the calls below wait for them. Thread-safe: one reader and one
// writer may call at the same time; Close from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/result.h"
#include "foundation/time_value.h"

namespace gnss {

constexpr int kWsOpText = 1;
constexpr int kWsOpBinary = 2;
constexpr int kWsOpPing = 9;

struct WsFrame {
  int opcode = 0;  // kWsOpText or kWsOpBinary
  std::string payload;
};

class WsDialConn {
 public:
  virtual ~WsDialConn() = default;
  // Reads the next data frame whole. Control frames are dealt with inside (a
  // ping answered with a pong, a close frame ends the read with an error);
  // on_frame runs, on the I/O thread, whenever any frame or part of one arrives.
  virtual Result<WsFrame> ReadFrame(const std::function<void()>& on_frame) = 0;
  // Writes one whole frame (text, binary or ping) and waits until it is out.
  virtual Error WriteFrame(int opcode, std::string_view payload) = 0;
  // Closes the connection at once; a pending read or write fails.
  virtual void Close() = 0;
};

// Header fields of an upgrade request, (name, value) in order.
using WsDialHeaders = std::vector<std::pair<std::string, std::string>>;

struct WsDialOptions {
  std::string url;     // ws://host[:port]/path or wss://...
  std::string origin;  // sent as the Origin header
  // Sent with the upgrade request as they are (a key, say, that must not go
  // into the URL, which is logged); a name or value holding CR, LF or NUL
  // fails the dial.
  WsDialHeaders headers{};
  // The whole dial (name look-up, TCP, TLS, upgrade) must end within this.
  Duration handshake_timeout = kSecond * 30;
  std::size_t max_message_bytes = 16u << 20;
};

// Dials the URL; wss:// checks the server's certificate against the system
// store (and the file of TrustForDials) and its host name.
Result<std::shared_ptr<WsDialConn>> DialWebSocket(const WsDialOptions& options);

// Makes the later wss:// dials of the process trust every certificate of
// the PEM file beside the system store, each as a trust anchor of its own
// (so a leaf signed by a private CA counts without the CA): the service's
// own certificate, which its own clients then accept from the hub it
// serves. An empty path trusts the system store alone again. A dial under
// way keeps what it began with. An error, and nothing changed, when the
// file cannot be read or holds no certificate.
Error TrustForDials(const std::string& pem_file);

}  // namespace gnss
