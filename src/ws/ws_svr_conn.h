// WsSvrConn: one client connected to the WebSocket topic hub, with the
// channels it subscribed (kept together with the hub's SubscribeCenter), its
// request for the sender's address on relayed messages and the text of its
// last failed write. Thread-safe: its frame handling runs on the connection's
// event loop, relays on the centre's pool, commands on the hub's queue; the
// connection, the closed mark and the attach flag are published atomically.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "data/super_value.h"
#include "foundation/any_value.h"
#include "foundation/result.h"
#include "foundation/sync_map.h"
#include "http/websocket_conn.h"

namespace gnss {

class WsHttpService;

// A message parsed by the hub, shared by every delivery of one dispatch. The
// tree is only touched under the lock (reading a SuperValue may change it);
// its text is written once before the dispatch, and every connection queues
// that one buffer.
class WsHubMessage : public ValueObject {
 public:
  using Buffer = std::shared_ptr<const std::string>;

  explicit WsHubMessage(SuperValue msg);
  std::string TextForm() const override { return *text_; }
  std::string_view TypeName() const override { return "SuperValue"; }

  // The message in the hub's JSON form.
  const Buffer& Text() const { return text_; }
  // The same, written from a copy of the parsed message with
  // "info"."from-addr" set to the address; made once.
  Buffer TextWithFrom(const std::string& from_addr) const;
  // Runs fn with the tree under the message's lock.
  template <class F>
  auto WithTree(F&& fn) const {
    std::lock_guard lock(mu_);
    return fn(msg_);
  }

 private:
  mutable std::mutex mu_;
  mutable SuperValue msg_;
  Buffer text_;
  mutable Buffer attached_;  // guarded by mu_
};

class WsSvrConn : public ValueObject, public std::enable_shared_from_this<WsSvrConn> {
 public:
  // The connection's handlers keep the hub (and this record) alive; the
  // record only refers back to them, so nothing holds itself.
  WsSvrConn(const std::shared_ptr<WebSocketConn>& conn, WsHttpService* owner, std::string remote_addr);

  // The connection's text form: its remote address.
  std::string TextForm() const override { return remoteAddr; }
  std::string_view TypeName() const override { return "WsSvrConn"; }
  const std::string& String() const { return remoteAddr; }

  // The channels of a subscribe that a bound refused, and the bound's text.
  struct Refusal {
    int64_t channels = 0;
    std::string msg;
  };
  // Subscribes (unsubscribes) the channels of a ","-separated list that are
  // new to (on) this connection; the count of channels changed. A closed
  // connection subscribes nothing. A subscribe subscribes those that fit in
  // the hub's bounds (the channels of this connection, the subscriptions of
  // all) and refuses the rest, counted in refused.
  int64_t SubscribleChannel(std::string_view channels, Refusal* refused = nullptr);
  int64_t UnsubscribleChannel(std::string_view channels);
  // One text frame: a text as it is, a SuperValue in the hub's JSON form,
  // bytes unchanged; "未知的发送数据:%v" for any other value.
  Error SendV(const AnyValue& value);
  // None: "没有需要发送的数据"; one: SendV of it; more: an object of the pairs.
  template <class... Values>
  Error SendKVS(const Values&... values) {
    if constexpr (sizeof...(Values) == 0) {
      return Error("没有需要发送的数据");
    } else if constexpr (sizeof...(Values) == 1) {
      return SendV(AnyValue(values...));
    } else {
      SuperValue obj = NewSVObject();
      obj.SetKeyValues(values...);
      return SendV(obj.AsAny());
    }
  }

  // The relay of one delivery from the hub's centre to this connection; a
  // frame the connection refuses (its queue or byte budget full) is reported
  // as a refused delivery of the channel.
  bool onChannelRecv(const std::string& channel, const AnyValue& sender, const AnyValue& data);
  // Drops every subscription and marks the connection closed.
  void onClose();

  bool Closed() const { return closed_.load(); }
  bool TransAttachInfo() const { return trans_attach_info.load(); }
  void SetTransAttachInfo(bool on) { trans_attach_info.store(on); }
  std::string LastWarning() const;
  // The channels now subscribed, sorted and joined by ",".
  std::string Channels() const;

  const std::string remoteAddr;

 private:
  Error Write(WsHubMessage::Buffer payload);
  Error Write(std::string payload) { return Write(std::make_shared<const std::string>(std::move(payload))); }

  // Subscribing and closing exclude each other, so a subscribe that races a
  // close either lands before it (and is undone by it) or finds it closed.
  std::mutex subs_mu_;
  GSyncMapGroup<std::string> channelMap;
  WsHttpService* owner;
  mutable std::mutex mu_;              // guards conn_ and lastWarning_
  std::weak_ptr<WebSocketConn> conn_;  // none once closed
  std::atomic<bool> closed_{false};
  std::atomic<bool> trans_attach_info{false};
  std::string lastWarning_;
};

}  // namespace gnss
