/*
 * Delivers each message first to the subscribers of the all-topic record, then to those of the
 * named channel, if it exists. Callbacks run in the dispatching thread, or are posted to task_
 * when delivery is asynchronous; a non-null shared message is what selects posting in Deliver.
 * Dispatches visit a snapshot of the subscribers, so no record lock is held while callbacks run. A
 * record that loses its last subscriber may be marked dropped and taken out of listMap_, and a
 * subscribe that still holds it has to look again.
 */
#include "foundation/subscribe_center.h"

#include <cstdio>
#include <utility>

#include "foundation/call_stack.h"
#include "foundation/format.h"
#include "foundation/panic.h"
#include "foundation/text_tools.h"
#include "foundation/time_helpers.h"

namespace gnss {

namespace {

// This record is made by the constructor and held in allTopic_, not in listMap_. Its subscribers
// are handed the record's own id, not the id of the channel dispatched to.
constexpr char kAllTopicId[] = "allTopic";
constexpr Duration kBusyWarnAfter = kSecond * 10;

// A text of 10 or more characters: its first 10 followed by "...".
std::string ShortText(std::string_view text) {
  size_t chars = 0;
  size_t pos = 0;
  while (pos < text.size() && chars < 10) {
    auto c = static_cast<unsigned char>(text[pos]);
    // The lead byte gives the UTF-8 length: 0xE4 >> 4 is 0xE, so 3 bytes. A stray byte counts as
    // one character, so the loop always advances, and substr clamps a pos that a cut-off last
    // character pushes past the end.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    pos += len;
    ++chars;
  }
  if (chars < 10) return std::string(text);
  return std::string(text.substr(0, pos)) + "...";
}

int64_t UnixNanos(const Time& t) {
  return t.UnixNano();
}

std::string DataText(const AnyValue& data) {
  if (data.kind() == ValueKind::kBytes) return BufToHexStr(data.AsBytes().data, 128, "");
  return ValueText(data);
}

// The bytes of the message: of a text or bytes as they are, of any other
// value its text form.
size_t DataSize(const AnyValue& data) {
  if (data.kind() == ValueKind::kBytes) return data.AsBytes().data.size();
  if (data.IsText()) return data.AsText().size();
  return ValueText(data).size();
}

}  // namespace

// ---- channel record ----

subscribeChannel::subscribeChannel(std::string id, SubscribeCenter* owner) : id_(std::move(id)), owner_(owner) {}

size_t subscribeChannel::Length() const {
  std::shared_lock lock(mu_);
  return listMap_.size();
}

bool subscribeChannel::Store(const AnyValue& subscriber_id, SubscribeCallback cb) {
  // Allocated before the lock to keep the exclusive section short. Sharing the callback lets
  // snapshots and queued deliveries hold it after the subscriber has left.
  auto ptr = std::make_shared<const SubscribeCallback>(std::move(cb));
  std::unique_lock lock(mu_);
  // Storing into a dropped record would lose the subscriber, since dispatches no longer find that
  // record in the map. False tells SubscribeChannel to look again.
  if (dropped_) return false;
  // A second subscribe under the same id replaces the earlier callback.
  listMap_[subscriber_id] = std::move(ptr);
  return true;
}

std::vector<subscribeChannel::Entry> subscribeChannel::Snapshot() const {
  std::vector<Entry> out;
  std::shared_lock lock(mu_);
  out.reserve(listMap_.size());
  for (const auto& [id, cb] : listMap_) out.push_back(Entry{id, cb});
  return out;
}

// ---- centre ----

SubscribeCenter::SubscribeCenter()
    : task_(NewMultiGroupTask()), allTopic_(std::make_shared<subscribeChannel>(kAllTopicId, this)) {}

SubscribeCenter::~SubscribeCenter() {
  // Queued deliveries use the centre; they run (or are dropped) before it goes.
  task_->Stop();
}

SubscribeCenter& SubscribeCenter::ConfigASyncDispatch(bool async) {
  // The flag changes first, so when switching off, dispatches that begin afterwards deliver
  // directly and do not post to a pool being stopped.
  asynExec.store(async);
  if (async) {
    task_->Start();
  } else {
    task_->Stop();
  }
  return *this;
}

std::shared_ptr<subscribeChannel> SubscribeCenter::Channel(std::string_view channel_id) const {
  return listMap_.Load(channel_id).first;
}

void SubscribeCenter::SubscribeChannel(const std::string& channel_id, const AnyValue& subscriber_id,
                                       SubscribeCallback cb) {
  for (;;) {
    auto [ch, found] = listMap_.Load(channel_id);
    if (!found) {
      // If two first subscribers race here, LoadOrStore gives both the same record.
      ch = listMap_.LoadOrStore(channel_id, std::make_shared<subscribeChannel>(channel_id, this)).first;
    }
    // A record dropped meanwhile is already out of the map (its dropper
    // takes it out before it lets go of the record), so the next look finds
    // a new one or makes it.
    if (!ch->Store(subscriber_id, cb)) continue;
    // The hook runs without the record's lock. Length locks afresh, so the count may already
    // include changes by other threads.
    if (OnSubChannel) OnSubChannel(channel_id, ch->Length());
    return;
  }
}

bool SubscribeCenter::UnsubscribeChannel(const std::string& channel_id, const AnyValue& subscriber_id) {
  auto [ch, found] = listMap_.Load(channel_id);
  if (!found) return false;
  size_t left = 0;
  {
    std::unique_lock lock(ch->mu_);
    if (ch->listMap_.erase(subscriber_id) == 0) return false;
    // Counted under the lock, so the hook below gets the number left by this very removal.
    left = ch->listMap_.size();
    // Marked and taken out under the record's lock: a subscribe that holds
    // this record finds it marked and looks again.
    if (left == 0 && drop_empty_.load()) {
      ch->dropped_ = true;
      (void)listMap_.CompareAndDelete(channel_id, ch);  // only the marker takes it out
    }
  }
  if (OnUnSubChannel) OnUnSubChannel(channel_id, left);
  return true;
}

int64_t SubscribeCenter::DispatchData(const std::string& channel_id, const AnyValue& sender, const AnyValue& data,
                                      const AnyValue& tag) {
  // Queued deliveries outlive the caller's value: one copy, shared by all.
  if (asynExec.load()) return Dispatch(channel_id, sender, std::make_shared<const AnyValue>(data), tag);
  // Counts once per dispatch, however many subscribers there are; Monitor_Exec counts the single
  // deliveries.
  Monitor_Push.Delta(1);
  int64_t a = ChannelDispatch(allTopic_, sender, data, nullptr, tag);
  auto [ch, found] = listMap_.Load(channel_id);
  if (!found) return a;
  return a + ChannelDispatch(ch, sender, data, nullptr, tag);
}

int64_t SubscribeCenter::DispatchData(const std::string& channel_id, const AnyValue& sender, AnyValue&& data,
                                      const AnyValue& tag) {
  // The const overload reads the flag again, so a switch to asynchronous delivery in between costs
  // only a copy of the value.
  if (!asynExec.load()) return DispatchData(channel_id, sender, static_cast<const AnyValue&>(data), tag);
  return Dispatch(channel_id, sender, std::make_shared<const AnyValue>(std::move(data)), tag);
}

// Posts to the pool whatever asynExec says, because the shared message is passed on. data must not
// be null: it is dereferenced for the refusal report and the hooks.
int64_t SubscribeCenter::Dispatch(const std::string& channel_id, const AnyValue& sender,
                                  const std::shared_ptr<const AnyValue>& data, const AnyValue& tag) {
  Monitor_Push.Delta(1);
  int64_t a = ChannelDispatch(allTopic_, sender, *data, data, tag);
  auto [ch, found] = listMap_.Load(channel_id);
  if (!found) return a;
  return a + ChannelDispatch(ch, sender, *data, data, tag);
}

int64_t SubscribeCenter::ChannelDispatch(const ChannelPtr& ch, const AnyValue& sender, const AnyValue& data,
                                         const SharedData& shared, const AnyValue& tag) {
  // Mode 1 lets dispatches to one channel overlap and keeps no trace. In other modes a channel
  // takes one dispatch at a time and turns the rest away without waiting, including one made by a
  // callback to the channel that is calling it.
  if (DispMode.load() == 1) {
    ch->lastdisp_ns_.store(UnixNanos(Now()), std::memory_order_relaxed);
    return VisitSubscribers(ch, sender, data, shared, tag, false);
  }
  int32_t expected = 0;
  if (!ch->dispflag_.compare_exchange_strong(expected, 1)) {
    // Measured from the start of the channel's latest dispatch: after 3 s the caller just gets -1,
    // after 12 s the warning is written too.
    Duration busy{UnixNanos(Now()) - ch->lastdisp_ns_.load(std::memory_order_relaxed)};
    if (busy > kBusyWarnAfter) {
      // Copied out under its lock, so a slow write to standard error does not hold up the dispatch
      // that appends to the trace.
      std::string trace;
      {
        std::lock_guard lock(ch->trace_mu_);
        trace = ch->lastdispstr_;
      }
      // Channel ids are a peer's: escaped here and in the trace's steps.
      std::string line = Sprintf("[%s][警告]通道[%s]逻辑执行堵塞, lastdispinfo:%s\r\n", NowString(),
                                 EscapeControlBytes(ch->Id()), trace);
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    }
    // Distinct from 0, which means the dispatch ran but no delivery counted.
    return -1;
  }
  // Frees the channel on every way out; a callback that throws would otherwise leave it refusing
  // all later dispatches. In asynchronous delivery the flag covers only the posting, not the
  // callbacks.
  struct Release {
    std::atomic<int32_t>& flag;
    ~Release() { flag.store(0); }
  } release{ch->dispflag_};
  ch->lastdisp_ns_.store(UnixNanos(Now()), std::memory_order_relaxed);
  {
    std::lock_guard lock(ch->trace_mu_);
    // Starts a new trace. VisitSubscribers adds a step before each delivery, so the last step
    // names the subscriber at which a blocked dispatch stands.
    ch->lastdispstr_ = Sprintf("[%s] goid:%d, channelid:%s\r\n", NowString(), CurrentThreadID(),
                               EscapeControlBytes(ShortText(ch->Id())));
  }
  return VisitSubscribers(ch, sender, data, shared, tag, true);
}

int64_t SubscribeCenter::VisitSubscribers(const ChannelPtr& ch, const AnyValue& sender, const AnyValue& data,
                                          const SharedData& shared, const AnyValue& tag, bool trace) {
  bool stop = false;
  int64_t n = 0;
  // Callbacks may subscribe or unsubscribe during the visit. Someone who joins meanwhile misses
  // this message, and someone who leaves may still get it.
  for (const auto& sub : ch->Snapshot()) {
    if (stop) break;
    if (trace) {
      std::string step = Sprintf("  ->[%s]key:%s\r\n", NowString(), EscapeControlBytes(ShortText(ValueText(sub.id))));
      std::lock_guard lock(ch->trace_mu_);
      ch->lastdispstr_ += step;
    }
    // n counts callbacks that returned true in direct delivery, but accepted posts in queued
    // delivery.
    if (Deliver(ch, sub, sender, data, shared, tag, stop)) ++n;
  }
  return n;
}

bool SubscribeCenter::Deliver(const ChannelPtr& ch, const subscribeChannel::Entry& sub, const AnyValue& sender,
                              const AnyValue& data, const SharedData& shared, const AnyValue& tag, bool& stop) {
  if (!shared) {
    Monitor_Exec.Delta(1);
    if (OnFilter && !OnFilter(sender, ch->Id(), sub.id, data, tag, stop)) return false;
    return (*sub.cb)(sender, ch->Id(), sub.id, data, tag, stop);
  }
  // The queued delivery (async_rec): the pool owns it from the post on.
  Error err = task_->PostTaskFunc(sub.id, [this, ch, cb = sub.cb, id = sub.id, sender, shared, tag] {
    ch->popMonitor.Delta(1);
    Monitor_Exec.Delta(1);
    // A queued delivery cannot end the visit, which may be long over, so its stop request goes
    // nowhere. The filter also runs only now, so a message it rejects has already been counted as
    // delivered.
    bool own_stop = false;
    if (OnFilter && !OnFilter(sender, ch->Id(), id, *shared, tag, own_stop)) return;
    (*cb)(sender, ch->Id(), id, *shared, tag, own_stop);
  });
  if (!err) {
    ch->pushMonitor.Delta(1);
    return true;
  }
  Refused(ch.get(), ch->Id(), sender, sub.id, data, tag, err);
  return false;
}

void SubscribeCenter::ReportRefusal(const std::string& channel_id, const AnyValue& sender,
                                    const AnyValue& subscriber_id, const AnyValue& data, const AnyValue& tag,
                                    const Error& why) {
  // The channel may be unknown or already dropped; the refusal then goes through the gate shared
  // by all such channels.
  auto [ch, found] = listMap_.Load(channel_id);
  Refused(found ? ch.get() : nullptr, channel_id, sender, subscriber_id, data, tag, why);
}

void SubscribeCenter::Refused(subscribeChannel* ch, const std::string& channel_id, const AnyValue& sender,
                              const AnyValue& subscriber_id, const AnyValue& data, const AnyValue& tag,
                              const Error& err) {
  if (ch != nullptr) ch->fail_cnt_.fetch_add(1);
  // A hook takes the place of the log line and sees every refusal, since the gate below is not
  // consulted.
  if (OnPushFail) {
    OnPushFail(sender, channel_id, subscriber_id, data, tag);
    return;
  }
  // A stalled subscriber refuses every message of a busy channel; a line for
  // each, with the whole message, once filled the disk through standard error.
  RefusalLineGate& gate = ch != nullptr ? ch->refusal_lines_ : unknown_channel_refusals_;
  const int64_t second = Now().Unix();
  int64_t last = gate.second.load(std::memory_order_relaxed);
  // One line per gate and second. Of 500 refusals in one second, the thread that swaps the second
  // in writes, and the other 499 are added to unwritten; the first refusal of a later second
  // writes again and reports them.
  if (last == second || !gate.second.compare_exchange_strong(last, second, std::memory_order_relaxed)) {
    gate.unwritten.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Read and cleared in one step, so a refusal counted by another thread at this moment goes into
  // this line or a later one, never both.
  const int64_t unwritten = gate.unwritten.exchange(0, std::memory_order_relaxed);
  // With refusal_size_only_ set, the message's contents stay out of the log: the text "abc" shows
  // as "<3 bytes>".
  const std::string shown = refusal_size_only_.load() ? Sprintf("<%d bytes>", static_cast<int64_t>(DataSize(data)))
                                                      : ShortLogText(DataText(data));
  std::string line = Sprintf("[%s]压入订阅者[%s](channelid:%s, data:%s), 处理任务队列时异常:%s", NowString(),
                             TrimUtf8Buf(ValueText(subscriber_id), 80), ShortLogText(channel_id), shown, err.message());
  if (unwritten > 0) line += Sprintf(", 另有%d次未写出", unwritten);
  EscapeControlBytesFrom(line, 0);  // the channel and the message are a peer's
  // Added after the escaping, which would otherwise take the line's own end for a control byte.
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::shared_ptr<SubscribeCenter> NewSubscribeCenter() {
  return std::make_shared<SubscribeCenter>();
}

std::shared_ptr<SubscribeCenter> NewSubscribeCenterASync() {
  auto sc = NewSubscribeCenter();
  sc->ConfigASyncDispatch(true);
  // Many threads may dispatch to one channel here, and mode 1 keeps them from turning each other
  // away.
  sc->ConfigDispMode(1);
  return sc;
}

}  // namespace gnss
