// The Redis publish/subscribe plug-in: any number of in-process subscribers
// register callbacks on Redis channels; the plug-in subscribes a channel at
// the server when its first subscriber arrives, unsubscribes it when the last
// one leaves, and hands every message of the channel to its subscribers as
// bytes through an asynchronous SubscribeCenter of its own. Each subscription
// also dispatches its outcome (no data, tag 1 subscribed or 0 failed, the
// subscriber's id as sender) to every subscriber of the channel.
// Thread-safe: SubscribeChannel and UnsubscribeChannel from any thread; the
// subscription work of one plug-in runs on DefaultWorkers one task at a time
// in call order; one receiving thread owns the subscription connection, which
// redials a lost server and subscribes every channel again.
// Make it with CreatePlgExRedisFunc, call ReloadConf before SubscribeChannel.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "data/plg_base.h"
#include "data/redis_client.h"
#include "data/super_value.h"
#include "foundation/any_value.h"
#include "foundation/monitor_rec.h"
#include "foundation/result.h"
#include "foundation/subscribe_center.h"
#include "foundation/sync_map.h"
#include "foundation/time_value.h"

namespace gnss {

class PlgExRedis : public PlgBase, public IUnSubscribe, public std::enable_shared_from_this<PlgExRedis> {
 public:
  PlgExRedis();
  ~PlgExRedis() override;
  PlgExRedis(const PlgExRedis&) = delete;
  PlgExRedis& operator=(const PlgExRedis&) = delete;

  // Reads "addr" (any kind, as its text), expands its "$$name$$" factory
  // variables and then ReplacePlaceholderForFileName, and "password" (as its
  // text, taken as it is; absent or empty: none); a changed address or
  // password replaces the client (an empty address drops it). Makes the
  // centre on the first call. Never fails.
  Error ReloadConf(const SuperValue& conf);
  // Registers (or replaces) the subscriber's callback on the channel and
  // arranges the Redis subscription; returns at once.
  void SubscribeChannel(const std::string& channel, const AnyValue& subscriber_id, SubscribeCallback cb);
  // True when the subscriber was on the channel; the last one's leaving ends
  // the Redis subscription (never for the channel "*").
  bool UnsubscribeChannel(const std::string& channel, const AnyValue& subscriber_id) override;

  // How long the receiving thread waits between two dials of a lost server.
  void ConfigRedialInterval(Duration d) { redial_interval_ = d; }

  // Redis channel → the time the plug-in subscribed it (the first channel:
  // when the subscription connection was made; later ones: when the server
  // confirmed); a channel stays in it, across a lost connection, until its
  // last subscriber leaves.
  GSyncMapGroup<AnyValue> redis_pub_kv;
  std::string redis_addr() const;
  // The plug-in's centre; none before the first ReloadConf.
  std::shared_ptr<SubscribeCenter> ex() const { return ex_; }
  // True once the first subscription made the subscription connection.
  bool HasSubscriptionConn() const;
  std::shared_ptr<MonitorSpeedSizeRec> monitor_send;
  std::shared_ptr<MonitorSpeedSizeRec> monitor_recv;

 private:
  // The settings of the client: made by ReloadConf for a non-empty address.
  struct ClientConf {
    std::string addr;
    std::string password;  // AUTH on every connection when not empty
  };

  void Outcome(const std::string& channel, const AnyValue& subscriber_id, bool subscribed);
  void SubscribeTask(const std::string& channel, const AnyValue& subscriber_id);
  void LeaveTask(const std::string& channel);
  void OnLastSubscriberLeft(const std::string& channel, size_t left);

  // Names the DefaultWorkers group of this plug-in's subscription work.
  std::shared_ptr<ValueObject> group_;
  Duration redial_interval_ = kSecond * 3;
  bool configured_ = false;
  std::shared_ptr<SubscribeCenter> ex_;
  mutable std::mutex mu_;
  std::string redis_addr_;                         // guarded by mu_
  std::string redis_password_;                     // guarded by mu_
  std::unique_ptr<ClientConf> redisclt_;           // guarded by mu_
  std::unique_ptr<RedisSubscriber> redisclt_pub_;  // guarded by mu_
};

// A new plug-in; a first argument that is a text becomes its PlugId. Never fails.
Result<std::shared_ptr<PlgExRedis>> CreatePlgExRedisFunc(std::span<const AnyValue> args);

}  // namespace gnss
