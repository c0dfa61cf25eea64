#include "ws/ws_client.h"

#include <utility>

#include "foundation/format.h"
#include "foundation/logger.h"
#include "foundation/multi_group_task.h"
#include "foundation/object_dna.h"
#include "foundation/panic.h"
#include "foundation/time_helpers.h"
#include "foundation/time_wheel.h"

namespace gnss {

namespace {
constexpr char kNotConnectedText[] = "尚未建立连接...";
constexpr char kNoUrlText[] = "缺少连接参数requrl";
}  // namespace

WsClient::WsClient(std::string url, std::string origin, WsDialHeaders headers)
    : objDNA_(NewObjectDNA64()),
      ws_req_url_(std::move(url)),
      origin_url_(std::move(origin)),
      headers_(std::move(headers)) {}

std::shared_ptr<WsClient> NewWsClient(std::string url, std::string origin, WsDialHeaders headers) {
  return std::make_shared<WsClient>(std::move(url), std::move(origin), std::move(headers));
}

std::string WsClient::Group() const {
  return "WsClient-" + std::to_string(objDNA_);
}

std::shared_ptr<WsConnEx> WsClient::Conn() const {
  std::lock_guard lock(mu_);
  return conn_;
}

std::string WsClient::RemoteAddr() const {
  std::lock_guard lock(mu_);
  return connected_remote_addr_;
}

std::string WsClient::Dismsg() const {
  std::lock_guard lock(mu_);
  return dismsg_;
}

bool WsClient::checkConnect() {
  if (Conn()) return true;
  if (ws_req_url_.empty()) {
    {
      std::lock_guard lock(mu_);
      connected_remote_addr_.clear();
    }
    Error err(kNoUrlText);
    if (OnConnectErr) {
      OnConnectErr(*this, err);
    } else {
      AppLogger().DebugTypef(LogType, kNoUrlText);
    }
    return false;
  }
  WsDialOptions options;
  options.url = ws_req_url_;
  options.origin = origin_url_;
  options.headers = headers_;
  options.handshake_timeout = intervals_.handshake;
  auto [dialled, err] = DialWebSocket(options);
  if (err) {
    {
      std::lock_guard lock(mu_);
      connected_remote_addr_.clear();
    }
    if (OnConnectErr) {
      OnConnectErr(*this, err);
    } else {
      AppLogger().DebugTypef(LogType, "连接服务器(%s)异常:%s", ws_req_url_, err.message());
    }
    return false;
  }
  {
    std::lock_guard lock(mu_);
    // A Terminate during the dial found no link to close; the loop would then
    // wait on this one's first frame for as long as the peer keeps silent.
    // Checked under the lock Terminate takes to find the link, so either it
    // closes this link or this sees its flag.
    if (terminated_.load() == 1) {
      dialled->Close();
      return false;
    }
    conn_ = std::make_shared<WsConnEx>(std::move(dialled));
    connected_remote_addr_ = ws_req_url_;
  }
  if (OnConnect) OnConnect(*this);
  conn_n_.fetch_add(1);
  closeflag_.store(0);
  connected_.store(1);
  return true;
}

void WsClient::Start() {
  int32_t expected = 0;
  if (!startflag_.compare_exchange_strong(expected, 1)) {
    AppLogger().WarnTypef(LogType, "%s已经启动,不要重复开启", ws_req_url_);
    return;
  }
  struct LoopEnd {
    WsClient& c;
    ~LoopEnd() {
      c.onClose();
      c.startflag_.store(0);
    }
  } end{*this};
  Loop();
}

void WsClient::Loop() {
  while (terminated_.load() != 1) {
    if (!checkConnect()) {
      WaitRedial();
      continue;
    }
    std::shared_ptr<WsConnEx> conn = Conn();
    auto [frame, err] = conn->ReceiveMessage();
    if (err) {
      RequestDisconnect("接收出现异常:" + err.message());
      onClose();
      continue;
    }
    if (Monitor_RecvSize) Monitor_RecvSize->Delta(static_cast<int64_t>(frame.payload.size()));
    if (OnRecv) OnRecv(*this, frame.opcode, frame.payload);
  }
}

void WsClient::WaitRedial() {
  std::unique_lock lock(mu_);
  wake_.wait_for(lock, intervals_.redial, [this] { return terminated_.load() == 1; });
}

void WsClient::Terminate() {
  terminated_.store(1);
  RequestDisconnect("终止");
  std::lock_guard lock(mu_);
  wake_.notify_all();
}

Error WsClient::SendMsg(int opcode, std::string payload) {
  std::shared_ptr<WsConnEx> conn = Conn();
  if (!conn) return Error(kNotConnectedText);
  auto self = shared_from_this();
  // A refused post (the workers stopping) sends nothing: the caller is told.
  return DefaultWorkers().PostTaskFunc(Group(), [self, conn, opcode, payload = std::move(payload)] {
    Error err = conn->SendWsMessage(opcode, payload);
    if (err) {
      if (self->OnSendErr) self->OnSendErr(*self, opcode, payload, err);
      // Only the link it was written on: frames still queued for a dropped
      // link must not close the one dialled after it.
      self->DisconnectLink(conn, "发送数据出现异常:" + err.message());
    }
    if (self->Monitor_SendSize) self->Monitor_SendSize->Delta(static_cast<int64_t>(payload.size()));
    if (self->OnSent) self->OnSent(*self, opcode, payload);
  });
}

void WsClient::RequestDisconnect(const std::string& reason) {
  std::shared_ptr<WsConnEx> conn = Conn();
  if (conn) DisconnectLink(conn, reason);
}

void WsClient::DisconnectLink(const std::shared_ptr<WsConnEx>& conn, const std::string& reason) {
  {
    std::lock_guard lock(mu_);
    // The reason is the current link's; a link already dropped has had its own.
    int32_t expected = 0;
    if (conn == conn_ && closeflag_.compare_exchange_strong(expected, 1)) {
      dismsg_ = Sprintf("[%s]%s", NowString(), reason);
    }
  }
  conn->Close();
}

void WsClient::onClose() {
  if (!Conn() || connected_.load() == 0) return;
  if (OnDis) OnDis(*this);
  connected_.store(0);
  std::lock_guard lock(mu_);
  conn_.reset();
}

void WsClient::CheckStartPingTask() {
  int32_t expected = 0;
  if (!pingktaskflag_.compare_exchange_strong(expected, 1)) return;
  std::weak_ptr<WsClient> weak = weak_from_this();
  std::string dna = std::to_string(objDNA_);
  AddTaskFxiedInterval(dna + "_WS_PING", intervals_.ping, [weak] {
    auto self = weak.lock();
    if (!self) return false;
    if (self->connected_.load() == 1 && self->Conn()) {
      // A ping that is not posted or not sent shows as the missing pong,
      // on which the check below disconnects.
      (void)DefaultWorkers().PostTaskFunc(self->Group(), [self] {
        if (auto conn = self->Conn()) (void)conn->SendPingMessage();
      });
    }
    return self->pingktaskflag_.load() == 1;
  });
  AddTaskFxiedInterval(dna + "_WS_PONG", intervals_.check, [weak] {
    auto self = weak.lock();
    if (!self) return false;
    auto conn = self->Conn();
    if (conn && self->connected_.load() == 1 && conn->CheckTimeOut(self->intervals_.silence)) {
      self->RequestDisconnect("PONG超时断线");
    }
    return self->pingktaskflag_.load() == 1;
  });
}

}  // namespace gnss
