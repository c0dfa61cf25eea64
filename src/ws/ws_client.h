// WsClient: one outgoing WebSocket link to one URL, kept alive for the life of
// the process: dials (again at once after a lost link, after a pause after a
// failed dial), reads frames on the thread that called Start, sends frames
// through DefaultWorkers in the client's own group so they leave one at a
// time in order, pings on defaultTW and drops a link that stays silent.
// Thread-safe: SendMsg, RequestDisconnect and the getters from any thread;
// hooks, LogType, the rate records and the intervals are set before Start.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/monitor_rec.h"
#include "foundation/result.h"
#include "foundation/time_value.h"
#include "ws/ws_conn_ex.h"

namespace gnss {

// The header in which the hub's clients present the operator's key: a
// header, since the URL goes into log lines.
inline constexpr char kWsInternalKeyHeader[] = "X-Internal-Key";

// The link's periods; the defaults are the service's, tests shorten them.
struct WsClientIntervals {
  Duration redial = kSecond * 10;     // pause after a failed dial
  Duration ping = kSecond * 20;       // pings at whole multiples of this
  Duration check = kSecond * 30;      // silence checks at whole multiples of this
  Duration silence = kSecond * 30;    // a link without frames for longer is dropped
  Duration handshake = kSecond * 30;  // a dial that takes longer has failed
};

class WsClient : public std::enable_shared_from_this<WsClient> {
 public:
  using FrameHook = std::function<void(WsClient& client, int opcode, const std::string& payload)>;
  using SendErrHook = std::function<void(WsClient& client, int opcode, const std::string& payload, const Error& err)>;
  using ClientHook = std::function<void(WsClient& client)>;
  using ErrHook = std::function<void(WsClient& client, const Error& err)>;

  // headers go with every upgrade request besides the Origin.
  WsClient(std::string url, std::string origin, WsDialHeaders headers = {});
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  void ConfigIntervals(const WsClientIntervals& intervals) { intervals_ = intervals; }
  const WsClientIntervals& Intervals() const { return intervals_; }

  // The connect-and-read loop on the calling thread, until Terminate.
  void Start();
  // Schedules the ping and the silence check, once per client.
  void CheckStartPingTask();
  // Queues one frame; "尚未建立连接..." when there is no connection.
  Error SendMsg(int opcode, std::string payload);
  // Records the first reason of this connection and closes it.
  void RequestDisconnect(const std::string& reason);
  bool IsConnected() const { return connected_.load() == 1; }
  std::string RemoteAddr() const;
  // Ends the read loop and closes the link (nothing in the service calls it).
  void Terminate();

  uint64_t ObjDNA() const { return objDNA_; }
  const std::string& Url() const { return ws_req_url_; }
  const std::string& Origin() const { return origin_url_; }
  int64_t ConnN() const { return conn_n_.load(); }
  // "[local time]reason" of the last connection's first disconnect reason.
  std::string Dismsg() const;
  bool Running() const { return startflag_.load() == 1; }
  std::shared_ptr<WsConnEx> Conn() const;

  std::string LogType;
  std::shared_ptr<MonitorSpeedSizeRec> Monitor_SendSize;
  std::shared_ptr<MonitorSpeedSizeRec> Monitor_RecvSize;
  FrameHook OnSent;
  SendErrHook OnSendErr;
  FrameHook OnRecv;
  ClientHook OnDis;
  ClientHook OnConnect;
  ErrHook OnConnectErr;

 private:
  bool checkConnect();
  // Records the reason when conn is the current link, and closes conn.
  void DisconnectLink(const std::shared_ptr<WsConnEx>& conn, const std::string& reason);
  void onClose();
  void Loop();
  void WaitRedial();
  std::string Group() const;

  std::atomic<int32_t> startflag_{0};
  std::atomic<int32_t> pingktaskflag_{0};
  std::atomic<int32_t> closeflag_{0};
  const uint64_t objDNA_;
  const std::string ws_req_url_;
  const std::string origin_url_;
  const WsDialHeaders headers_;  // never logged: they may carry a key
  std::atomic<int32_t> connected_{0};
  std::atomic<int32_t> terminated_{0};
  std::atomic<int64_t> conn_n_{0};
  WsClientIntervals intervals_;

  mutable std::mutex mu_;  // guards conn_, connected_remote_addr_ and dismsg_
  std::shared_ptr<WsConnEx> conn_;
  std::string connected_remote_addr_;
  std::string dismsg_;
  std::condition_variable wake_;  // ends the pause between dials on Terminate
};

std::shared_ptr<WsClient> NewWsClient(std::string url, std::string origin, WsDialHeaders headers = {});

}  // namespace gnss
