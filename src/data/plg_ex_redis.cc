/*
 * Carries Redis channel messages to callbacks held by a SubscribeCenter. ReloadConf comes first,
 * as it makes the centre and the worker group token and stores the client settings.
 * SubscribeChannel puts the callback on the centre and posts SubscribeTask, which makes or reuses
 * the one receiving connection; its messages then go straight to the centre. When the centre
 * reports a channel's last subscriber gone, LeaveTask is posted to the same group and undoes the
 * subscription. mu_ guards the settings and the connection, while redis_pub_kv tells the tasks
 * which channels are already held.
 */
#include "data/plg_ex_redis.h"

#include <utility>

#include "foundation/logger.h"
#include "foundation/monitor_center.h"
#include "foundation/multi_group_task.h"
#include "foundation/registries.h"

namespace gnss {
namespace {

// Names one plug-in's group of DefaultWorkers by its identity, without
// keeping the plug-in alive.
class PlgGroupToken : public ValueObject {
 public:
  explicit PlgGroupToken(std::string id) : id_(std::move(id)) {}
  std::string TextForm() const override { return id_; }
  std::string_view TypeName() const override { return "PlgExRedis"; }

 private:
  std::string id_;
};

}  // namespace

PlgExRedis::PlgExRedis() = default;

PlgExRedis::~PlgExRedis() {
  // The receiving thread goes first: its callbacks dispatch on the centre.
  std::lock_guard lock(mu_);
  redisclt_pub_.reset();
}

std::string PlgExRedis::redis_addr() const {
  std::lock_guard lock(mu_);
  return redis_addr_;
}

bool PlgExRedis::HasSubscriptionConn() const {
  std::lock_guard lock(mu_);
  return redisclt_pub_ != nullptr;
}

Error PlgExRedis::ReloadConf(const SuperValue& conf) {
  // Runs once, so a later reload doesn't register the monitor records again. PlugId has to be set
  // by then, because the token copies it.
  if (!configured_) {
    configured_ = true;
    group_ = std::make_shared<PlgGroupToken>(PlugId);
    monitor_send = NewMonitorSpeedSizeRec();
    monitor_recv = NewMonitorSpeedSizeRec();
    DefaultMonitorCenter().AddMonitorRec(monitor_send);
    DefaultMonitorCenter().AddMonitorRec(monitor_recv);
  }
  // A configuration without "addr" leaves the client as it is, even when it carries a new
  // "password".
  if (std::optional<SuperValue> member = conf.ValueByName("addr")) {
    std::string addr = ReplacePlaceholderForFileName(ReplacePlaceholder(member->String(), "$$", "$$"));
    // A password is taken as it is: a "$" in it is no placeholder.
    std::optional<SuperValue> secret = conf.ValueByName("password");
    std::string password = secret ? secret->String() : std::string();
    // Declared outside the locked block, so that the old connection is destroyed only after mu_ is
    // released.
    std::unique_ptr<RedisSubscriber> dropped;
    {
      std::lock_guard lock(mu_);
      if (addr != redis_addr_ || password != redis_password_) {
        redis_addr_ = addr;
        redis_password_ = password;
        if (addr.empty()) {
          redisclt_.reset();
          dropped = std::move(redisclt_pub_);
        } else {
          redisclt_ = std::make_unique<ClientConf>(ClientConf{addr, password});
          // Channels already subscribed move to the new server.
          if (redisclt_pub_) redisclt_pub_->SetAddr(addr, password);
        }
      }
    }
    if (dropped) {
      dropped.reset();
      // An entry left here would make SubscribeTask report success at its map check, without any
      // connection, once an address is set again.
      for (const auto& [channel, since] : redis_pub_kv.storeMap.Snapshot()) redis_pub_kv.Remove(channel);
    }
  }
  if (!ex_) {
    ex_ = NewSubscribeCenterASync();
    // The plug-in owns the centre, so a shared pointer in the centre's callback would form a cycle
    // and neither would be freed.
    std::weak_ptr<PlgExRedis> weak = weak_from_this();
    ex_->OnUnSubChannel = [weak](const std::string& channel, size_t left) {
      if (auto self = weak.lock()) self->OnLastSubscriberLeft(channel, left);
    };
  }
  return Error();
}

void PlgExRedis::Outcome(const std::string& channel, const AnyValue& subscriber_id, bool subscribed) {
  ex_->DispatchData(channel, subscriber_id, AnyValue(), AnyValue(subscribed ? 1 : 0));
}

void PlgExRedis::SubscribeChannel(const std::string& channel, const AnyValue& subscriber_id, SubscribeCallback cb) {
  if (!ex_) {
    AppLogger().WarnTypef(PlugId, "[%s]订阅失败:尚未加载配置", channel);
    return;
  }
  // The callback is registered before the task is posted, so the outcome finds it in place.
  ex_->SubscribeChannel(channel, subscriber_id, std::move(cb));
  std::weak_ptr<PlgExRedis> weak = weak_from_this();
  Error err = DefaultWorkers().PostTaskFunc(AnyValue(group_), [weak, channel, subscriber_id] {
    if (auto self = weak.lock()) self->SubscribeTask(channel, subscriber_id);
  });
  if (err) {
    Outcome(channel, subscriber_id, false);
    AppLogger().WarnTypef(PlugId, "[%s]投递订阅信息失败:%s", channel, err.message());
  }
}

void PlgExRedis::SubscribeTask(const std::string& channel, const AnyValue& subscriber_id) {
  std::unique_lock lock(mu_);
  if (!redisclt_) {
    lock.unlock();
    AppLogger().WarnTypef(PlugId, "尚未分配redisclt");
    Outcome(channel, subscriber_id, false);
    AppLogger().WarnTypef(PlugId, "[%s]订阅失败", channel);
    return;
  }
  // A second subscriber of a held channel gets its tag 1 from here, with no further request to the
  // server.
  if (auto [since, held] = redis_pub_kv.storeMap.Load(channel); held && !since.IsNone()) {
    lock.unlock();
    Outcome(channel, subscriber_id, true);
    return;
  }
  if (!redisclt_pub_) {
    RedisSubscriber::Options options;
    options.addr = redisclt_->addr;
    options.password = redisclt_->password;
    options.log_type = PlugId;
    options.redial_interval = redial_interval_;
    // The receiver's callback shares the centre and not the plug-in, so a message needs no lock on
    // mu_ and doesn't prolong the plug-in's life.
    std::shared_ptr<SubscribeCenter> ex = ex_;
    redisclt_pub_ =
        std::make_unique<RedisSubscriber>(std::move(options), [ex](const std::string& ch, std::string payload) {
          ex->DispatchData(ch, AnyValue(), AnyValue(Bytes{std::move(payload)}), AnyValue());
        });
    // The first channel goes with the new connection, and counts as
    // subscribed at once: a server that cannot be reached yet shows only as
    // the absence of messages until the connection gets through.
    redisclt_pub_->Subscribe(channel, nullptr);
    lock.unlock();
    redis_pub_kv.storeMap.LoadOrStore(channel, AnyValue(Time::Now()));
    Outcome(channel, subscriber_id, true);
    return;
  }
  std::weak_ptr<PlgExRedis> weak = weak_from_this();
  redisclt_pub_->Subscribe(channel, [weak, channel, subscriber_id](Error err) {
    auto self = weak.lock();
    if (!self) return;
    if (err.ok()) {
      // Two subscribers may both pass the map check before the first confirmation arrives;
      // LoadOrStore then keeps the time of the first and the second changes nothing.
      self->redis_pub_kv.storeMap.LoadOrStore(channel, AnyValue(Time::Now()));
      self->Outcome(channel, subscriber_id, true);
      return;
    }
    AppLogger().WarnTypef(self->PlugId, "订阅[%s]失败:%s", channel, err.message());
    self->Outcome(channel, subscriber_id, false);
    AppLogger().WarnTypef(self->PlugId, "[%s]订阅失败", channel);
  });
}

bool PlgExRedis::UnsubscribeChannel(const std::string& channel, const AnyValue& subscriber_id) {
  if (!ex_) return false;
  return ex_->UnsubscribeChannel(channel, subscriber_id);
}

// With left at 1 the channel is still in use and nothing happens; at 0 the leave is posted, behind
// any SubscribeTask already queued for this plug-in.
void PlgExRedis::OnLastSubscriberLeft(const std::string& channel, size_t left) {
  if (left != 0 || channel == "*") return;
  std::weak_ptr<PlgExRedis> weak = weak_from_this();
  // A refused post is dropped: the channel then stays subscribed at the server.
  (void)DefaultWorkers().PostTaskFunc(AnyValue(group_), [weak, channel] {
    if (auto self = weak.lock()) self->LeaveTask(channel);
  });
}

void PlgExRedis::LeaveTask(const std::string& channel) {
  // Without the entry, the next SubscribeTask for this channel goes to the server again.
  redis_pub_kv.Remove(channel);
  // Also for a channel whose subscription never got confirmed: the receiving
  // thread would otherwise subscribe it once the server is back.
  std::lock_guard lock(mu_);
  if (redisclt_pub_) redisclt_pub_->Unsubscribe(channel);
}

Result<std::shared_ptr<PlgExRedis>> CreatePlgExRedisFunc(std::span<const AnyValue> args) {
  // Shared ownership is required: weak_from_this would otherwise give an empty pointer, and the
  // posted tasks would do nothing. A first argument that isn't text leaves PlugId empty.
  auto plg = std::make_shared<PlgExRedis>();
  if (!args.empty() && args[0].IsText()) plg->PlugId = args[0].AsText();
  return Ok(std::move(plg));
}

}  // namespace gnss
