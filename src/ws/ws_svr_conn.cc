/*
 * Carries hub traffic for one server-side connection: its channel subscriptions, the frames
 * relayed to it and its teardown. The subscribe centre calls onChannelRecv for each delivery,
 * which picks or builds the text and hands it to Write; direct answers reach Write through SendV.
 * One mutex keeps the channel map, the closed flag and the hub's subscription count in step, and
 * another covers the socket pointer and the last warning. onClose must run for the held
 * subscriptions to return to the hub.
 */
#include "ws/ws_svr_conn.h"

#include <cstdio>
#include <utility>

#include "foundation/format.h"
#include "foundation/logger.h"
#include "foundation/text_tools.h"
#include "foundation/time_helpers.h"
#include "ws/ws_http_service.h"

namespace gnss {

namespace {

// The message's text with "info"."from-addr" set, written from a copy so the
// shared message stays as every other subscriber gets it.
std::string WithFromAddr(const SuperValue& msg, const std::string& from_addr) {
  SuperValue copy = CopySV(msg);
  copy.ForceByPath("info").SetKeyValue("from-addr", AnyValue(from_addr));
  return copy.AsJSONBytes(false);
}

}  // namespace

// ---- message ----

WsHubMessage::WsHubMessage(SuperValue msg)
    : msg_(std::move(msg)), text_(std::make_shared<const std::string>(msg_.AsJSONBytes(false))) {}

// The first call builds the text and later calls return it whatever address they pass. This relies
// on a message having one sender, which holds because the hub wraps each received frame in its own
// message.
WsHubMessage::Buffer WsHubMessage::TextWithFrom(const std::string& from_addr) const {
  std::lock_guard lock(mu_);
  if (!attached_) attached_ = std::make_shared<const std::string>(WithFromAddr(msg_, from_addr));
  return attached_;
}

// ---- connection ----

WsSvrConn::WsSvrConn(const std::shared_ptr<WebSocketConn>& conn, WsHttpService* hub, std::string remote_addr)
    : remoteAddr(std::move(remote_addr)), owner(hub), conn_(conn) {}

std::string WsSvrConn::LastWarning() const {
  std::lock_guard lock(mu_);
  return lastWarning_;
}

std::string WsSvrConn::Channels() const {
  return channelMap.ValAsString2(",", nullptr, false);
}

int64_t WsSvrConn::SubscribleChannel(std::string_view channels, Refusal* refused) {
  int64_t n = 0;
  Refusal refusal;
  auto self = shared_from_this();
  std::weak_ptr<WsSvrConn> weak = self;
  std::lock_guard lock(subs_mu_);
  // onClose sets the flag under this same mutex, so a subscribe either finishes first and has its
  // channels released there, or sees the flag and adds nothing.
  if (closed_.load()) return 0;
  const int64_t max_channels = owner->MaxChannels();
  int64_t held = channelMap.Count();
  ForEachTrimmedPart(channels, ',', [&](std::string_view part) {
    std::string ch(part);
    // A channel already held, or repeated in the list, uses up no bound and counts neither as
    // added nor as refused.
    if (channelMap.Get(ch).second) return;
    // The connection's own bound is tested first, so a channel it refuses takes no slot of the
    // hub. With a bound of 1024, 1023 held and three new names, the first is added, the second
    // sets the message and the third is only counted: n is 1 and two are refused.
    if (refusal.channels == 0) {
      if (held >= max_channels) {
        refusal.msg = Sprintf("订阅通道数超过上限(%d)", max_channels);
      } else if (!owner->TakeSubscription()) {
        refusal.msg = Sprintf("订阅通道总数超过上限(%d)", owner->MaxHubChannels());
      }
    }
    // Once a bound is reached the rest of the list is refused: only counted.
    if (!refusal.msg.empty()) {
      ++refusal.channels;
      return;
    }
    owner->sc->SubscribeChannel(ch, AnyValue(self),
                                [weak](const AnyValue& sender, const std::string& channel, const AnyValue&,
                                       const AnyValue& data, const AnyValue&, bool&) {
                                  auto conn = weak.lock();
                                  return conn ? conn->onChannelRecv(channel, sender, data) : true;
                                });
    channelMap.Set(ch, ch);
    ++held;
    ++n;
  });
  // One line per command: a peer's list may name thousands of channels.
  if (refusal.channels > 0) {
    AppLogger().Warnf("[订阅]%d个通道, %s, %s, 拒绝%d个通道", n, remoteAddr, refusal.msg, refusal.channels);
  } else {
    AppLogger().Debugf("[订阅]%d个通道, %s", n, remoteAddr);
  }
  if (refused != nullptr) *refused = std::move(refusal);
  return n;
}

int64_t WsSvrConn::UnsubscribleChannel(std::string_view channels) {
  int64_t n = 0;
  AnyValue self(shared_from_this());
  std::lock_guard lock(subs_mu_);
  ForEachTrimmedPart(channels, ',', [&](std::string_view part) {
    std::string ch(part);
    // Only a name that was really held counts, so the hub gets back exactly the slots that were
    // taken; "a,a" with "a" held gives back one.
    if (!channelMap.RemoveEx(ch)) return;
    owner->sc->UnsubscribeChannel(ch, self);
    ++n;
  });
  owner->GiveBackSubscriptions(n);
  AppLogger().Debugf("[取消订阅]%d个通道, %s", n, remoteAddr);
  return n;
}

Error WsSvrConn::Write(WsHubMessage::Buffer payload) {
  std::shared_ptr<WebSocketConn> conn;
  {
    std::lock_guard lock(mu_);
    // The weak pointer is locked under the mutex but the send runs outside it, so LastWarning and
    // onClose need not wait for a send.
    conn = conn_.lock();
  }
  if (!conn) return Error("尚未建立连接");
  return conn->Send(std::move(payload));
}

Error WsSvrConn::SendV(const AnyValue& value) {
  if (value.IsText()) return Write(std::string(value.AsText()));
  if (value.kind() == ValueKind::kBytes) return Write(value.AsBytes().data);
  if (value.kind() == ValueKind::kObject) {
    // A hub message is tried first because its text was already serialised when it was
    // constructed.
    if (auto hub_msg = std::dynamic_pointer_cast<const WsHubMessage>(value.AsObject())) return Write(hub_msg->Text());
    if (auto sv = SuperValueOf(value)) return Write(sv->AsJSONBytes(false));
  }
  return Error(Sprintf("未知的发送数据:%v", value));
}

bool WsSvrConn::onChannelRecv(const std::string& channel, const AnyValue& sender, const AnyValue& data) {
  // Deliveries may still be queued when the connection closes; they are dropped here and reported
  // as handled.
  if (closed_.load()) return true;
  std::shared_ptr<const WsSvrConn> from;
  if (sender.kind() == ValueKind::kObject) from = std::dynamic_pointer_cast<const WsSvrConn>(sender.AsObject());
  // The sender's address is added only if this connection asked for it and the sender is itself a
  // connection. Plain text and byte data go out unchanged either way.
  bool attach = trans_attach_info.load() && from != nullptr;
  WsHubMessage::Buffer bytes;
  if (data.IsText()) {
    bytes = std::make_shared<const std::string>(data.AsText());
  } else if (data.kind() == ValueKind::kBytes) {
    bytes = std::make_shared<const std::string>(data.AsBytes().data);
  } else if (auto hub_msg = data.kind() == ValueKind::kObject
                                ? std::dynamic_pointer_cast<const WsHubMessage>(data.AsObject())
                                : nullptr) {
    bytes = attach ? hub_msg->TextWithFrom(from->remoteAddr) : hub_msg->Text();
  } else if (auto sv = SuperValueOf(data)) {
    bytes = std::make_shared<const std::string>(attach ? WithFromAddr(*sv, from->remoteAddr) : sv->AsJSONBytes(false));
  } else {
    std::string line = EscapeControlBytes(Sprintf("[WsSvrConn.onChannelRecv]未知的分发数据:%v", data)) + "\r\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return false;
  }
  // A failed send still returns true; only data of an unknown kind returns false.
  if (Error err = Write(std::move(bytes))) {
    {
      std::lock_guard lock(mu_);
      lastWarning_ = Sprintf("[%s]发送数据出现异常:%s", NowString(), err.message());
    }
    // A connection that has closed drops what was still queued for it; one
    // that is open refused the frame, and that is not to pass unseen.
    if (err.message() != kWsConnClosedText && !closed_.load()) {
      owner->sc->ReportRefusal(channel, sender, AnyValue(shared_from_this()), data, AnyValue(), err);
    }
  }
  return true;
}

void WsSvrConn::onClose() {
  AnyValue self(shared_from_this());
  {
    std::lock_guard lock(subs_mu_);
    // Set before the channels are released, so a subscribe waiting on the mutex cannot add one
    // afterwards that nobody would give back.
    closed_.store(true);
    int64_t held = 0;
    channelMap.Range([&](const std::string& ch, const std::string&) {
      owner->sc->UnsubscribeChannel(ch, self);
      channelMap.Remove(ch);
      ++held;
      return true;
    });
    owner->GiveBackSubscriptions(held);
  }
  AppLogger().Debugf("[断线][%s]", remoteAddr);
  std::lock_guard lock(mu_);
  // From here on Write finds no socket and returns its error.
  conn_.reset();
}

}  // namespace gnss
