// WsConnEx: one live client WebSocket connection with a single-sender guard
// and the time of the last frame received, and the frame functions on a bare
// dialled connection. Thread-safe: one reader, one sender at a time (a second
// sender is refused, not queued), the time-out check from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "foundation/result.h"
#include "foundation/time_value.h"
#include "http/websocket_dial.h"

namespace gnss {

// The next data frame of the connection (control frames are answered inside).
Result<WsFrame> ReceiveMessage(WsDialConn& conn);
// One frame with that opcode; "尚未建立连接" without a connection. No guard.
Error SendWsMessage(WsDialConn* conn, int opcode, std::string_view payload);

class WsConnEx {
 public:
  explicit WsConnEx(std::shared_ptr<WsDialConn> conn);

  // "发送失败,多线程重入!" while another frame is being written.
  Error SendWsMessage(int opcode, std::string_view payload);
  Error SendPingMessage() { return SendWsMessage(kWsOpPing, ""); }
  // Stamps the receive time at every frame, control frames included.
  Result<WsFrame> ReceiveMessage();
  // True when strictly more than d has passed since the last frame began to arrive.
  bool CheckTimeOut(Duration d) const;
  void Close();

  Time LastRecvT() const;

 private:
  std::atomic<uint32_t> sendingflag_{0};
  std::shared_ptr<WsDialConn> conn_;
  std::atomic<int64_t> last_recv_ns_;  // Unix nanoseconds
};

}  // namespace gnss
