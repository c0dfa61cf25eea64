/*
 * Puts a send guard and an arrival clock around one dialled connection. Sends go through an atomic
 * flag to the free function, while receives refresh the timestamp that the time-out check and
 * LastRecvT read.
 */
#include "ws/ws_conn_ex.h"

#include <utility>

namespace gnss {

namespace {
constexpr char kNoConnText[] = "尚未建立连接";
}  // namespace

Result<WsFrame> ReceiveMessage(WsDialConn& conn) {
  return conn.ReadFrame(nullptr);
}

Error SendWsMessage(WsDialConn* conn, int opcode, std::string_view payload) {
  if (conn == nullptr) return Error(kNoConnText);
  return conn->WriteFrame(opcode, payload);
}

// Starting the clock at construction gives CheckTimeOut a valid base before any frame has arrived.
WsConnEx::WsConnEx(std::shared_ptr<WsDialConn> conn) : conn_(std::move(conn)), last_recv_ns_(Time::Now().UnixNano()) {}

Error WsConnEx::SendWsMessage(int opcode, std::string_view payload) {
  uint32_t expected = 0;
  // A caller that loses the exchange returns without touching the flag, so only its holder resets
  // it.
  if (!sendingflag_.compare_exchange_strong(expected, 1)) return Error("发送失败,多线程重入!");
  Error err = gnss::SendWsMessage(conn_.get(), opcode, payload);
  sendingflag_.store(0);
  return err;
}

Result<WsFrame> WsConnEx::ReceiveMessage() {
  if (!conn_) return Fail<WsFrame>(kNoConnText);
  return conn_->ReadFrame([this] { last_recv_ns_.store(Time::Now().UnixNano(), std::memory_order_relaxed); });
}

bool WsConnEx::CheckTimeOut(Duration d) const {
  int64_t since = Time::Now().UnixNano() - last_recv_ns_.load(std::memory_order_relaxed);
  return since > d.count();
}

void WsConnEx::Close() {
  if (conn_) conn_->Close();
}

Time WsConnEx::LastRecvT() const {
  int64_t ns = last_recv_ns_.load(std::memory_order_relaxed);
  // For example, 1500000000 ns splits into 1 s and 500000000 ns.
  return Time::FromUnix(ns / 1000000000, ns % 1000000000);
}

}  // namespace gnss
