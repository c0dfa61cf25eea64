// WsHttpClt: the client side of the WebSocket topic protocol over one
// reconnecting link (WsClient): a set of subscribed topics sent again on every
// connect, values published under a topic as JSON text frames carrying it in
// "__topic", and one callback for received topic messages.
// Thread-safe: PublishMessage and SubScribleTopic from any thread; the
// callback, the flag and LogTypeStr are set before Start; the receive
// callback runs on the link's read thread, one message at a time.
// Publications that cannot be sent (the link down) are logged at most once
// a second, with their count.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "data/super_value.h"
#include "foundation/any_value.h"
#include "foundation/clock.h"
#include "foundation/every_second_log.h"
#include "foundation/result.h"
#include "foundation/sync_map.h"
#include "ws/ws_client.h"

namespace gnss {

class WsHttpClt;
std::shared_ptr<WsHttpClt> NewWsHttpClt(const std::string& url, const std::string& origin, WsDialHeaders headers,
                                        Clock clock);

class WsHttpClt : public std::enable_shared_from_this<WsHttpClt> {
 public:
  // (client, topic, value): the "__msg" member as a plain value, or the whole
  // message without "__topic" as a SuperValue (AnyValue of a SuperValueObject).
  using RecvTopicFunc = std::function<void(WsHttpClt& client, const std::string& topic, const AnyValue& value)>;

  // clock: what times the line of unsent publications.
  explicit WsHttpClt(std::shared_ptr<WsClient> ws, Clock clock = nullptr);
  WsHttpClt(const WsHttpClt&) = delete;
  WsHttpClt& operator=(const WsHttpClt&) = delete;

  // Adds the topics of a ","-separated list; a new one is subscribed at once
  // when the link is up.
  void SubScribleTopic(std::string_view topics);
  void ConfigOnRecvTopic(RecvTopicFunc fn) { onRecvTopic = std::move(fn); }
  // Schedules the link's ping and check, then runs its loop on this thread.
  void Start();
  // Sends the value under the topic as one text frame (texts, a SuperValue,
  // or any other value under "__msg"); "尚未建立连接..." when the link is down.
  Error PublishMessage(const std::string& topic, const AnyValue& value);
  Error PublishMessage(const std::string& topic, SuperValue value);
  Error PublishMessage(const std::string& topic, const char* text) { return PublishMessage(topic, AnyValue(text)); }
  // The publishing operation the application's handlers call: the value as
  // PublishMessage sends it (a text with "__topic" unchanged, an object text
  // with "__topic" put first, any other text under "__msg", an empty text not
  // at all).
  Error innerPublishMessage(const std::string& topic, const AnyValue& value) { return PublishMessage(topic, value); }
  // Sends the text as the "__msg" of a frame {"__topic":topic,"__msg":text},
  // whatever the text holds (its own "__topic" or an object's braces
  // included), so the hub files it under the topic; an empty text is not sent.
  Error PublishInEnvelope(const std::string& topic, std::string_view text);

  // The frame text PublishMessage sends for the value; empty for an empty text.
  static std::string BuildPublishFrame(const std::string& topic, const AnyValue& value);
  // The frame PublishInEnvelope sends; empty for an empty text.
  static std::string BuildEnvelopeFrame(const std::string& topic, std::string_view text);
  // The subscribe command for a topic list.
  std::string BuildSubscribeCmd(const std::string& topics) const;
  // The origin NewWsHttpClt derives from a URL when none is given.
  static std::string DeriveOrigin(std::string_view url);

  uint64_t ObjectDNA() const { return objectDNA; }
  WsClient& Link() { return *ws; }
  // The subscribed topics, sorted ascending and joined by ",".
  std::string TopicList() const;

  int64_t RequestAttachInfoFlag = 0;  // -1 leaves "request-attach" out
  std::string LogTypeStr;
  std::function<void(WsHttpClt& client)> OnConnectedFunc;

 private:
  friend std::shared_ptr<WsHttpClt> NewWsHttpClt(const std::string& url, const std::string& origin,
                                                 WsDialHeaders headers, Clock clock);
  // Sends a publication's frame; a failure is counted and logged.
  Error SendPublication(const std::string& topic, std::string frame);
  void onWsConnected(WsClient& link);
  void onWsConnectErr(WsClient& link, const Error& err);
  void onWsRecv(WsClient& link, int opcode, const std::string& payload);

  const uint64_t objectDNA;
  GSyncMapGroup<std::string> scribleChannelsMap;
  std::shared_ptr<WsClient> ws;
  RecvTopicFunc onRecvTopic;
  EverySecondLog unsent_log_;
};

// Makes the link (with the origin, or one derived from the URL when empty,
// and the header fields its upgrades carry besides) and the client, and sets
// the link's hooks.
std::shared_ptr<WsHttpClt> NewWsHttpClt(const std::string& url, const std::string& origin, WsDialHeaders headers = {},
                                        Clock clock = nullptr);

}  // namespace gnss
