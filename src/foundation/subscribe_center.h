// SubscribeCenter: in-process publish/subscribe over channels named by text,
// one callback per subscriber id on a channel. DispatchData hands a message to
// the "allTopic" record and then to the named channel, either on the
// dispatching thread or through one queue per subscriber id on the centre's
// own worker pool; dispatch mode 0 lets only one dispatch run on a channel.
// Thread-safe: every operation from any thread, no lock held while a filter or
// callback runs. Hooks and the clock are set before the first subscription.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/any_value.h"
#include "foundation/clock.h"
#include "foundation/monitor_rec.h"
#include "foundation/multi_group_task.h"
#include "foundation/sync_map.h"
#include "foundation/time_value.h"

namespace gnss {

// (sender, channel id, subscriber id, data, tag, stop) -> taken. Setting stop
// ends a synchronous dispatch on that channel.
using SubscribeCallback =
    std::function<bool(const AnyValue& sender, const std::string& channel_id, const AnyValue& subscriber_id,
                       const AnyValue& data, const AnyValue& tag, bool& stop)>;

// What gives a subscription up: the centre, and the plug-ins that forward to one.
class IUnSubscribe {
 public:
  virtual ~IUnSubscribe() = default;
  virtual bool UnsubscribeChannel(const std::string& channel_id, const AnyValue& subscriber_id) = 0;
};

class SubscribeCenter;

// The refusal lines of one channel: at most one a second; the refusals not
// written are counted and their number goes with the next line.
struct RefusalLineGate {
  std::atomic<int64_t> second{INT64_MIN};  // Unix second of the last line written
  std::atomic<int64_t> unwritten{0};
};

// One channel and its subscribers.
class subscribeChannel {
 public:
  subscribeChannel(std::string id, SubscribeCenter* owner);

  const std::string& Id() const { return id_; }
  int32_t FailCnt() const { return fail_cnt_.load(std::memory_order_relaxed); }
  // Subscribers now on the channel.
  size_t Length() const;

  MonitorSpeedNTimeRec popMonitor;   // queued deliveries executed
  MonitorSpeedNTimeRec pushMonitor;  // deliveries queued

 private:
  friend class SubscribeCenter;
  using CallbackPtr = std::shared_ptr<const SubscribeCallback>;
  struct Entry {
    AnyValue id;
    CallbackPtr cb;
  };

  // False when the record was dropped: the subscriber belongs in a new one.
  bool Store(const AnyValue& subscriber_id, SubscribeCallback cb);
  std::vector<Entry> Snapshot() const;

  std::atomic<int32_t> fail_cnt_{0};
  RefusalLineGate refusal_lines_;
  std::string id_;
  mutable std::shared_mutex mu_;
  std::unordered_map<AnyValue, CallbackPtr, AnyValueKeyHash, AnyValueKeyEq> listMap_;  // guarded by mu_
  bool dropped_ = false;  // guarded by mu_; out of the centre's map for good
  SubscribeCenter* owner_;
  std::atomic<int32_t> dispflag_{0};
  std::atomic<int64_t> lastdisp_ns_{0};  // Unix nanoseconds of the last dispatch's start
  std::mutex trace_mu_;                  // lastdispstr_ is read by the busy warning
  std::string lastdispstr_;
};

class SubscribeCenter : public IUnSubscribe {
 public:
  using ChannelNotify = std::function<void(const std::string& channel_id, size_t subscriber_count)>;
  using PushFail = std::function<void(const AnyValue& sender, const std::string& channel_id,
                                      const AnyValue& subscriber_id, const AnyValue& data, const AnyValue& tag)>;

  // Synchronous execution, mode 0, a pool that is not started.
  SubscribeCenter();
  ~SubscribeCenter() override;
  SubscribeCenter(const SubscribeCenter&) = delete;
  SubscribeCenter& operator=(const SubscribeCenter&) = delete;

  // True starts the pool (asynchronous execution); false stops it and waits
  // until its workers have ended (synchronous execution).
  SubscribeCenter& ConfigASyncDispatch(bool async);
  void ConfigDispMode(uint8_t mode) { DispMode.store(mode); }
  // The pool's limit of waiting deliveries per subscriber id; before the first dispatch.
  void ConfigASyncTaskDefaultMaxQueue(int32_t n) { task_->ConfigChannelMaxQueueSize(n); }
  // The clock of the dispatch stamps (the real one by default).
  void ConfigClock(Clock clock) { clock_ = std::move(clock); }
  // A channel record goes when its last subscriber leaves (kept by default):
  // for a centre whose channel ids are a peer's to choose, so that what it
  // subscribed is given back once it has left.
  void ConfigDropEmptyChannels(bool drop) { drop_empty_.store(drop); }
  // Refusal lines name the message's size only, not its text (by default its
  // first 127 bytes): for a centre whose messages may carry secrets.
  void ConfigRefusalSizeOnly(bool size_only) { refusal_size_only_.store(size_only); }

  // Adds or replaces the subscriber's callback on the channel.
  void SubscribeChannel(const std::string& channel_id, const AnyValue& subscriber_id, SubscribeCallback cb);
  // False when the channel has no record or the subscriber is not on it.
  bool UnsubscribeChannel(const std::string& channel_id, const AnyValue& subscriber_id) override;
  // Delivers to "allTopic", then to the named channel: the sum of both counts;
  // -1 for a channel found busy in mode 0. Asynchronous deliveries count when queued.
  // In asynchronous execution every delivery of one dispatch reads one shared
  // value, which nobody changes: a copy of data, or data itself when moved in.
  int64_t DispatchData(const std::string& channel_id, const AnyValue& sender, const AnyValue& data,
                       const AnyValue& tag);
  int64_t DispatchData(const std::string& channel_id, const AnyValue& sender, AnyValue&& data, const AnyValue& tag);
  // A delivery that its subscriber refused after it was queued (its own queue
  // full): counted in the channel's fail_cnt and reported as a refused post is.
  // Refusals go to standard error at most once a second per channel, with
  // the message cut to 127 bytes (or its size alone) and the number of those
  // not written since.
  void ReportRefusal(const std::string& channel_id, const AnyValue& sender, const AnyValue& subscriber_id,
                     const AnyValue& data, const AnyValue& tag, const Error& why);

  bool AsynExec() const { return asynExec.load(); }
  // The channel record, or nullptr when nobody ever subscribed the id (or,
  // when empty records are dropped, nobody is on it now).
  std::shared_ptr<subscribeChannel> Channel(std::string_view channel_id) const;
  // The channel records held, "allTopic" not counted.
  int64_t ChannelCount() const { return listMap_.Count(); }
  const subscribeChannel& AllTopic() const { return *allTopic_; }
  MultiGroupTask& Task() { return *task_; }

  std::atomic<bool> asynExec{false};
  std::atomic<uint8_t> DispMode{0};
  SubscribeCallback OnFilter;
  MonitorSpeedNTimeRec Monitor_Exec;  // callbacks executed
  MonitorSpeedNTimeRec Monitor_Push;  // dispatches
  ChannelNotify OnSubChannel;
  ChannelNotify OnUnSubChannel;
  PushFail OnPushFail;
  std::string Id;
  std::string Desc;

 private:
  using ChannelPtr = std::shared_ptr<subscribeChannel>;
  // The value of an asynchronous dispatch; none in synchronous execution.
  using SharedData = std::shared_ptr<const AnyValue>;
  int64_t Dispatch(const std::string& channel_id, const AnyValue& sender, const SharedData& data, const AnyValue& tag);
  int64_t ChannelDispatch(const ChannelPtr& ch, const AnyValue& sender, const AnyValue& data, const SharedData& shared,
                          const AnyValue& tag);
  int64_t VisitSubscribers(const ChannelPtr& ch, const AnyValue& sender, const AnyValue& data, const SharedData& shared,
                           const AnyValue& tag, bool trace);
  bool Deliver(const ChannelPtr& ch, const subscribeChannel::Entry& sub, const AnyValue& sender, const AnyValue& data,
               const SharedData& shared, const AnyValue& tag, bool& stop);
  void Refused(subscribeChannel* ch, const std::string& channel_id, const AnyValue& sender,
               const AnyValue& subscriber_id, const AnyValue& data, const AnyValue& tag, const Error& err);
  Time Now() const { return ClockNow(clock_); }

  std::unique_ptr<MultiGroupTask> task_;
  SyncMap<std::shared_ptr<subscribeChannel>> listMap_;
  std::shared_ptr<subscribeChannel> allTopic_;
  RefusalLineGate unknown_channel_refusals_;  // of channel ids without a record
  Clock clock_;
  std::atomic<bool> drop_empty_{false};
  std::atomic<bool> refusal_size_only_{false};
};

std::shared_ptr<SubscribeCenter> NewSubscribeCenter();
// Asynchronous execution in dispatch mode 1.
std::shared_ptr<SubscribeCenter> NewSubscribeCenterASync();

}  // namespace gnss
