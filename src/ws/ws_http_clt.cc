#include "ws/ws_http_clt.h"

#include <utility>

#include "foundation/bytes_builder.h"
#include "foundation/json_escape.h"
#include "foundation/logger.h"
#include "foundation/object_dna.h"
#include "foundation/panic.h"
#include "foundation/text_tools.h"

namespace gnss {

namespace {
constexpr char kTopicKey[] = "__topic";
constexpr char kMsgKey[] = "__msg";

// The hex form of a received frame as a log line shows it: its front only,
// so that a peer's oversized frame does not become a line three times its
// size.
std::string HexForLog(std::string_view payload) {
  constexpr size_t kShownBytes = kLoggedTextBound / 3;
  std::string shown = BufToHexStr(payload.substr(0, kShownBytes), 0, " ");
  if (payload.size() > kShownBytes) shown += "...(" + std::to_string(payload.size()) + " bytes)";
  return shown;
}
}  // namespace

WsHttpClt::WsHttpClt(std::shared_ptr<WsClient> link, Clock clock)
    : objectDNA(NewObjectDNA64()), ws(std::move(link)), unsent_log_(1, std::move(clock)) {}

std::string WsHttpClt::DeriveOrigin(std::string_view url) {
  auto host_of = [](std::string_view rest) { return rest.substr(0, rest.find('/')); };
  if (url.starts_with("ws://")) return "http://" + std::string(host_of(url.substr(5)));
  if (url.starts_with("wss://")) return "https://" + std::string(host_of(url.substr(6)));
  return "http://" + std::string(host_of(url));
}

std::shared_ptr<WsHttpClt> NewWsHttpClt(const std::string& url, const std::string& origin, WsDialHeaders headers,
                                        Clock clock) {
  auto link = NewWsClient(url, origin.empty() ? WsHttpClt::DeriveOrigin(url) : origin, std::move(headers));
  auto clt = std::make_shared<WsHttpClt>(link, std::move(clock));
  // The link lives as long as the client; its hooks reach the client without owning it.
  std::weak_ptr<WsHttpClt> weak = clt;
  link->OnConnect = [weak](WsClient& l) {
    if (auto c = weak.lock()) c->onWsConnected(l);
  };
  link->OnConnectErr = [weak](WsClient& l, const Error& err) {
    if (auto c = weak.lock()) c->onWsConnectErr(l, err);
  };
  link->OnRecv = [weak](WsClient& l, int opcode, const std::string& payload) {
    if (auto c = weak.lock()) c->onWsRecv(l, opcode, payload);
  };
  return clt;
}

std::string WsHttpClt::BuildSubscribeCmd(const std::string& topics) const {
  if (RequestAttachInfoFlag == -1) {
    return BuildJSONString(kTopicKey, "/cmd", "cmd", "subscribe", "channels", topics);
  }
  return BuildJSONString(kTopicKey, "/cmd", "cmd", "subscribe", "channels", topics, "request-attach",
                         RequestAttachInfoFlag);
}

std::string WsHttpClt::TopicList() const {
  return scribleChannelsMap.ValAsString2(",", nullptr, false);
}

void WsHttpClt::SubScribleTopic(std::string_view topics) {
  for (const std::string& topic : SplitTrimmed(topics, ',')) {
    auto [value, found] = scribleChannelsMap.LoadOrStoreFunc(topic, [&] { return topic; });
    // Once the connection is set (even while its connect hook runs) a new
    // topic goes out by itself; a duplicate in the connect command is harmless.
    // A link that cannot send is dialled again, and each connect sends the
    // whole list.
    if (!found && ws->Conn()) (void)ws->SendMsg(kWsOpText, BuildSubscribeCmd(topic));
  }
}

void WsHttpClt::Start() {
  ws->CheckStartPingTask();
  ws->Start();
}

std::string WsHttpClt::BuildPublishFrame(const std::string& topic, const AnyValue& value) {
  if (value.IsText()) {
    const std::string& text = value.AsText();
    if (text.find(kTopicKey) != std::string::npos) return text;
    if (text.empty()) return "";
    if (text.size() > 3 && text.front() == '{' && text.back() == '}') {
      std::string out = "{\"__topic\":\"";
      out += EscapeJsonStrSimple(topic);
      out += "\", ";
      out.append(text, 1, std::string::npos);
      return out;
    }
    return BuildEnvelopeFrame(topic, text);
  }
  if (auto sv = SuperValueOf(value)) {
    SuperValue msg = *sv;
    msg.SetKeyValue(kTopicKey, AnyValue(topic));
    return msg.AsJSONBytes(false);
  }
  SuperValue msg = NewSVObject();
  msg.SetKeyValues(kTopicKey, topic, kMsgKey, value);
  return msg.AsJSONBytes(false);
}

std::string WsHttpClt::BuildEnvelopeFrame(const std::string& topic, std::string_view text) {
  if (text.empty()) return "";
  JSONBuilder b;
  b.ObjectBegin();
  b.AddEscapeStr(kTopicKey, topic);
  b.Spliter();
  b.AddEscapeStr(kMsgKey, text);
  b.ObjectEnd();
  return b.String();
}

Error WsHttpClt::SendPublication(const std::string& topic, std::string frame) {
  Error err = ws->SendMsg(kWsOpText, std::move(frame));
  // The caller hears of it too, but many let it go (nobody waits for a
  // publication): the operator must see that configurations do not go out,
  // without a line per message while the hub is away.
  if (err) {
    if (auto n = unsent_log_.Note()) {
      AppLogger().WarnTypef(LogTypeStr, "[%d]发布消息失败(%s):%s, 共%d条, 最近的主题:%s", objectDNA, ws->Url(),
                            err.message(), *n, EscapeControlBytes(ShortLogText(topic)));
    }
  }
  return err;
}

Error WsHttpClt::PublishInEnvelope(const std::string& topic, std::string_view text) {
  std::string frame = BuildEnvelopeFrame(topic, text);
  if (frame.empty()) return Error();
  return SendPublication(topic, std::move(frame));
}

Error WsHttpClt::PublishMessage(const std::string& topic, const AnyValue& value) {
  std::string frame = BuildPublishFrame(topic, value);
  if (frame.empty() && value.IsText()) return Error();
  return SendPublication(topic, std::move(frame));
}

Error WsHttpClt::PublishMessage(const std::string& topic, SuperValue value) {
  return PublishMessage(topic, value.AsAny());
}

void WsHttpClt::onWsConnected(WsClient& link) {
  std::string topics = TopicList();
  if (!topics.empty()) {
    if (Error err = link.SendMsg(kWsOpText, BuildSubscribeCmd(topics))) {
      // Lost with its connection: the next connect sends the list again.
      AppLogger().WarnTypef(LogTypeStr, "[%d]订阅请求发送失败:%s", objectDNA, err.message());
    } else {
      AppLogger().InfoTypef(LogTypeStr, "[%d]连接服务器(%s)成功, 发送订阅请求:%s", objectDNA, link.RemoteAddr(),
                            topics);
    }
  }
  if (OnConnectedFunc) OnConnectedFunc(*this);
}

void WsHttpClt::onWsConnectErr(WsClient& link, const Error& err) {
  AppLogger().WarnTypef(LogTypeStr, "[%d]连接服务器[%s]失败:%s", objectDNA, link.Url(), err.message());
}

void WsHttpClt::onWsRecv(WsClient&, int opcode, const std::string& payload) {
  PanicHandlerWithDebugString("", [&] {
    if (!onRecvTopic || opcode != kWsOpText) return;
    auto [msg, err] = NewSVFromBuf(payload);
    if (err) {
      AppLogger().WarnTypef(LogTypeStr, "非法的数据:%s, 解析异常:%s", HexForLog(payload), ShortenForLog(err.message()));
      return;
    }
    std::string topic = msg.StringByName(kTopicKey, "");
    if (!topic.empty()) {
      auto inner = msg.ValueByName(kMsgKey);
      if (inner && inner->node()->kind != json::Kind::kNull) {
        onRecvTopic(*this, topic, msg.VarByName(kMsgKey));
        return;
      }
      msg.RemoveKey(kTopicKey);
      onRecvTopic(*this, topic, msg.AsAny());
      return;
    }
    if (msg.IntByName("code", 0) == 0 && !msg.StringByName("channels", "").empty()) {
      AppLogger().InfoTypef(LogTypeStr, "[%d]订阅通过成功:%s", objectDNA, msg.StringByName("channels", ""));
      return;
    }
    AppLogger().WarnTypef(LogTypeStr, "非法的数据:%s, 未指定TOPIC", HexForLog(payload));
  });
}

}  // namespace gnss
