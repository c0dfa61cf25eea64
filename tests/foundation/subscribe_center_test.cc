/*
 * These tests drive a subscribe centre through subscribing, dispatching and unsubscribing, and
 * check what the callbacks, hooks, counters and standard error show. A synchronous dispatch runs
 * the callbacks on the calling thread and returns how many took the message; an asynchronous one
 * queues a task per subscriber and returns how many were accepted. Tests with a pool therefore
 * wait for the expected count before they compare results. Time limits are tested with a clock
 * that the test moves itself, and standard error is captured by its descriptor and restored before
 * it is read.
 */
#include "foundation/subscribe_center.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/format.h"
#include "foundation/text_tools.h"
#include "support/capture_fd.h"
#include "support/manual_clock.h"
#include "support/test_sync.h"

namespace gnss {
namespace {

using testing::AwaitTrueWithin;
using testing::CapturedFd;
using testing::Gate;

// Records every delivery as "subscriber:channel:data".
struct Recorder {
  // Pool workers append while the test thread reads, so each access to the list takes this lock.
  std::mutex mu;
  std::vector<std::string> seen;

  // The closure holds a plain pointer to this recorder, so the recorder must outlive the
  // deliveries made through it. The result says whether the delivery counts as taken, and set_stop
  // ends the visit after this subscriber.
  SubscribeCallback Callback(bool result = true, bool set_stop = false) {
    return [this, result, set_stop](const AnyValue&, const std::string& channel, const AnyValue& sub,
                                    const AnyValue& data, const AnyValue&, bool& stop) {
      std::lock_guard lock(mu);
      seen.push_back(ValueText(sub) + ":" + channel + ":" + ValueText(data));
      if (set_stop) stop = true;
      return result;
    };
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

TEST(SubscribeCenterTest, ChannelsAreMadeBySubscribingOnlyAndStayWhenEmpty) {
  auto sc = NewSubscribeCenter();
  std::vector<std::pair<std::string, size_t>> subs, unsubs;
  // Both hooks receive the number of subscribers left after the change, which is why the last
  // unsubscribe reports 0.
  sc->OnSubChannel = [&](const std::string& id, size_t n) { subs.emplace_back(id, n); };
  sc->OnUnSubChannel = [&](const std::string& id, size_t n) { unsubs.emplace_back(id, n); };
  Recorder first, second;

  // Neither a dispatch nor an unsubscribe may create a record for an unknown channel; the null
  // lookups after each of them check this.
  EXPECT_EQ(sc->DispatchData("never", AnyValue(), AnyValue("x"), AnyValue()), 0);
  EXPECT_EQ(sc->Channel("never"), nullptr);
  EXPECT_FALSE(sc->UnsubscribeChannel("never", AnyValue("s")));
  EXPECT_EQ(sc->Channel("never"), nullptr);

  sc->SubscribeChannel("a", AnyValue("s"), first.Callback());
  // The same id subscribes again, so the callback is replaced: the hook fires a second time with
  // the count still 1, and only the second recorder gets the message.
  sc->SubscribeChannel("a", AnyValue("s"), second.Callback());
  EXPECT_EQ(subs, (std::vector<std::pair<std::string, size_t>>{{"a", 1}, {"a", 1}}));
  EXPECT_EQ(sc->DispatchData("a", AnyValue(), AnyValue("m"), AnyValue()), 1);
  EXPECT_EQ(first.Count(), 0u);
  EXPECT_EQ(second.Seen(), std::vector<std::string>{"s:a:m"});

  // An id that is not subscribed gives false and must not fire the hook, even though the channel
  // exists.
  EXPECT_FALSE(sc->UnsubscribeChannel("a", AnyValue("other")));
  EXPECT_TRUE(unsubs.empty());
  EXPECT_TRUE(sc->UnsubscribeChannel("a", AnyValue("s")));
  EXPECT_EQ(unsubs, (std::vector<std::pair<std::string, size_t>>{{"a", 0}}));
  // By default the emptied record stays in the map, and a dispatch to it finds nobody.
  ASSERT_NE(sc->Channel("a"), nullptr);
  EXPECT_EQ(sc->DispatchData("a", AnyValue(), AnyValue("m"), AnyValue()), 0);

  // A channel in the map named "allTopic" is not the record every dispatch visits.
  sc->SubscribeChannel("allTopic", AnyValue("t"), first.Callback());
  // The result would be 1 if the subscriber "t" had landed in the record that AllTopic returns.
  EXPECT_EQ(sc->DispatchData("a", AnyValue(), AnyValue("m"), AnyValue()), 0);
  EXPECT_EQ(sc->AllTopic().Length(), 0u);
}

TEST(SubscribeCenterTest, SubscriberIdsAreValuesOrObjectIdentities) {
  struct Tag : ValueObject {
    std::string TextForm() const override { return "tag"; }
  };
  auto sc = NewSubscribeCenter();
  Recorder r;
  auto one = std::make_shared<Tag>();
  auto two = std::make_shared<Tag>();
  // Both objects have the text "tag" but count as two subscribers, because identity decides.
  // Signed and unsigned 7 differ by kind, while the last call repeats int64 7 and replaces it, so
  // five calls leave four entries.
  sc->SubscribeChannel("a", AnyValue(one), r.Callback());
  sc->SubscribeChannel("a", AnyValue(two), r.Callback());
  sc->SubscribeChannel("a", AnyValue(int64_t{7}), r.Callback());
  sc->SubscribeChannel("a", AnyValue(uint64_t{7}), r.Callback());
  sc->SubscribeChannel("a", AnyValue(int64_t{7}), r.Callback());
  EXPECT_EQ(sc->Channel("a")->Length(), 4u);
  EXPECT_TRUE(sc->UnsubscribeChannel("a", AnyValue(one)));
  EXPECT_FALSE(sc->UnsubscribeChannel("a", AnyValue(one)));
  EXPECT_EQ(sc->DispatchData("a", AnyValue(), AnyValue("m"), AnyValue()), 3);
}

TEST(SubscribeCenterTest, SynchronousVisitCountsTakenDeliveriesAndEndsOnStop) {
  // Both dispatch modes must give the same counts when a single thread dispatches.
  for (uint8_t mode : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto sc = NewSubscribeCenter();
    sc->ConfigDispMode(mode);
    Recorder r;
    sc->SubscribeChannel("a", AnyValue("yes1"), r.Callback(true));
    sc->SubscribeChannel("a", AnyValue("no"), r.Callback(false));
    sc->SubscribeChannel("a", AnyValue("yes2"), r.Callback(true));
    // All three callbacks run, but the one that returns false is not counted.
    EXPECT_EQ(sc->DispatchData("a", AnyValue(), AnyValue("m"), AnyValue()), 2);
    EXPECT_EQ(r.Count(), 3u);

    // Two stoppers: whichever is visited first ends the visit.
    Recorder s;
    sc->SubscribeChannel("b", AnyValue("stop1"), s.Callback(true, true));
    sc->SubscribeChannel("b", AnyValue("stop2"), s.Callback(true, true));
    // The stopping delivery itself returned true, so it still counts as one.
    EXPECT_EQ(sc->DispatchData("b", AnyValue(), AnyValue("m"), AnyValue()), 1);
    EXPECT_EQ(s.Count(), 1u);

    // The filter runs first and skips the callback.
    sc->OnFilter = [](const AnyValue&, const std::string&, const AnyValue& sub, const AnyValue&, const AnyValue&,
                      bool&) { return ValueText(sub) != "yes1"; };
    Recorder f;
    sc->SubscribeChannel("c", AnyValue("yes1"), f.Callback());
    sc->SubscribeChannel("c", AnyValue("yes2"), f.Callback());
    EXPECT_EQ(sc->DispatchData("c", AnyValue(), AnyValue("m"), AnyValue()), 1);
    EXPECT_EQ(f.Seen(), std::vector<std::string>{"yes2:c:m"});
    // The push counter goes up once per dispatch. The execution counter goes up once per visited
    // subscriber, filtered ones included: three on "a", one on "b" before the stop, two on "c".
    EXPECT_EQ(sc->Monitor_Push.CurrN.load(), 3);
    EXPECT_EQ(sc->Monitor_Exec.CurrN.load(), 3 + 1 + 2);
  }
}

TEST(SubscribeCenterTest, ModeZeroRefusesADispatchOnABusyChannelAndWarnsAfterTenSeconds) {
  auto sc = NewSubscribeCenter();
  Time now = Time::FromUnix(1700000000);
  // The clock reads the local variable by reference, so an assignment to it moves the centre's
  // time at once.
  sc->ConfigClock([&] { return now; });
  struct Step {
    Duration later;
    bool warns;
  };
  // The limit is exclusive: exactly ten seconds stays silent, and one millisecond more writes the
  // warning.
  const Step steps[] = {{kSecond * 10, false}, {kSecond * 10 + kMillisecond, true}};
  std::vector<int64_t> inner_results;
  std::vector<std::string> inner_stderr;
  int64_t other_result = 0;
  Recorder other;
  sc->SubscribeChannel("b", AnyValue("ob"), other.Callback());
  sc->SubscribeChannel(
      "a-very-long-channel", AnyValue("subscriber-with-long-id"),
      [&](const AnyValue&, const std::string&, const AnyValue&, const AnyValue& data, const AnyValue&, bool&) {
        // Only the outer message runs the steps. The later dispatch at the end of the test reaches
        // this callback too and must return straight away instead of nesting again.
        if (ValueText(data) != "outer") return true;
        for (const Step& step : steps) {
          // The time is put back after each step, so both delays are measured from the start of
          // the outer visit; otherwise the second would be 20.001 seconds instead of 10.001.
          Time saved = now;
          now = now.Add(step.later);
          CapturedFd err(2);
          inner_results.push_back(sc->DispatchData("a-very-long-channel", AnyValue(), AnyValue("inner"), AnyValue()));
          err.Restore();
          inner_stderr.push_back(err.Text());
          now = saved;
        }
        // This runs while the first channel is still being visited, so it shows that the busy mark
        // belongs to one channel and not to the whole centre.
        other_result = sc->DispatchData("b", AnyValue(), AnyValue("inner"), AnyValue());
        return true;
      });
  EXPECT_EQ(sc->DispatchData("a-very-long-channel", AnyValue(), AnyValue("outer"), AnyValue()), 1);
  // A refused dispatch returns -1, which a caller can tell from 0, where nobody took the message.
  EXPECT_EQ(inner_results, (std::vector<int64_t>{-1, -1}));
  EXPECT_EQ(other_result, 1);  // another channel is free (and "allTopic" was released)
  ASSERT_EQ(inner_stderr.size(), 2u);
  EXPECT_EQ(inner_stderr[0], "");
  const std::string& warn = inner_stderr[1];
  EXPECT_NE(warn.find("[警告]通道[a-very-long-channel]逻辑执行堵塞, lastdispinfo:["), std::string::npos) << warn;
  // The headline names the channel in full, but the detail lines cut ids to ten characters:
  // "a-very-long-channel" becomes "a-very-lon..." and "subscriber-with-long-id" becomes
  // "subscriber...".
  EXPECT_NE(warn.find(", channelid:a-very-lon...\r\n  ->["), std::string::npos) << warn;
  EXPECT_NE(warn.find("]key:subscriber...\r\n\r\n"), std::string::npos) << warn;
  // The channel is free again once the visit has ended.
  EXPECT_EQ(sc->DispatchData("a-very-long-channel", AnyValue(), AnyValue("later"), AnyValue()), 1);
}

TEST(SubscribeCenterTest, ModeZeroFreesTheChannelWhenACallbackFaults) {
  auto sc = NewSubscribeCenter();
  sc->SubscribeChannel(
      "a", AnyValue("s"),
      [](const AnyValue&, const std::string&, const AnyValue&, const AnyValue& data, const AnyValue&, bool&) -> bool {
        if (ValueText(data) == "boom") throw std::runtime_error("boom");
        return true;
      });
  // The exception passes through the dispatch to the caller. If the busy mark stayed set on that
  // path, the next dispatch would return -1 instead of 1.
  EXPECT_THROW(sc->DispatchData("a", AnyValue(), AnyValue("boom"), AnyValue()), std::runtime_error);
  EXPECT_EQ(sc->DispatchData("a", AnyValue(), AnyValue("ok"), AnyValue()), 1);
}

TEST(SubscribeCenterTest, AsynchronousDeliveriesKeepOrderPerSubscriberAcrossChannels) {
  auto sc = NewSubscribeCenterASync();
  Recorder one, two;
  // Subscriber "one" is on both channels with one recorder, so its expected list mixes "a" and
  // "b". Order per channel alone would not be enough to pass.
  sc->SubscribeChannel("a", AnyValue("one"), one.Callback());
  sc->SubscribeChannel("b", AnyValue("one"), one.Callback());
  sc->SubscribeChannel("a", AnyValue("two"), two.Callback());
  std::vector<std::string> want_one, want_two;
  for (int i = 0; i < 200; ++i) {
    std::string ch = i % 3 == 0 ? "b" : "a";
    // The result is the number of queued deliveries: two on "a", one on "b".
    EXPECT_EQ(sc->DispatchData(ch, AnyValue(), AnyValue(std::to_string(i)), AnyValue()), ch == "a" ? 2 : 1);
    want_one.push_back("one:" + ch + ":" + std::to_string(i));
    if (ch == "a") want_two.push_back("two:a:" + std::to_string(i));
  }
  ASSERT_TRUE(AwaitTrueWithin(std::chrono::seconds(30),
                              [&] { return one.Count() == want_one.size() && two.Count() == want_two.size(); }));
  EXPECT_EQ(one.Seen(), want_one);
  EXPECT_EQ(two.Seen(), want_two);
  // The monitor counts deliveries, not dispatches. Of the numbers 0 to 199, 67 are multiples of
  // three and go to "b", so "a" gets 133 messages for two subscribers, which makes 266.
  EXPECT_EQ(sc->Channel("a")->pushMonitor.CurrN.load(), static_cast<int64_t>(want_one.size() - 67 + want_two.size()));
}

TEST(SubscribeCenterTest, AsynchronousRefusalCountsFailuresAndWritesTheRefusalLine) {
  auto sc = NewSubscribeCenter();
  // With room for one waiting task per subscriber, a blocked callback needs just one more message
  // to fill its queue.
  sc->ConfigASyncTaskDefaultMaxQueue(1);
  sc->ConfigASyncDispatch(true);
  sc->ConfigDispMode(1);
  Gate gate;
  std::atomic<int> running{0};
  Recorder fast;
  sc->SubscribeChannel(
      "a", AnyValue("slow"),
      [&](const AnyValue&, const std::string&, const AnyValue&, const AnyValue&, const AnyValue&, bool&) {
        running.fetch_add(1);
        gate.Wait();
        return true;
      });
  EXPECT_EQ(sc->DispatchData("a", AnyValue(), AnyValue(Bytes{"\x01\xAB"}), AnyValue()), 1);
  // The first task must have left the queue and be running before the second is sent; otherwise
  // the second could be refused instead of waiting.
  ASSERT_TRUE(AwaitTrueWithin(std::chrono::seconds(30), [&] { return running.load() == 1; }));
  EXPECT_EQ(sc->DispatchData("a", AnyValue(), AnyValue(Bytes{"\x01\xAB"}), AnyValue()), 1);  // waits in the queue
  sc->SubscribeChannel("a", AnyValue("fast"), fast.Callback());
  CapturedFd err(2);
  // "slow" has one task running and one waiting, so its third is refused, while "fast" accepts.
  // The result 1 therefore comes from "fast".
  EXPECT_EQ(sc->DispatchData("a", AnyValue(), AnyValue(Bytes{"\x01\xAB"}), AnyValue()), 1);  // "slow" refused
  err.Restore();
  EXPECT_EQ(sc->Channel("a")->FailCnt(), 1);
  // Bytes appear in the line as upper-case hex, so the two bytes 01 and AB read "01AB".
  EXPECT_NE(err.Text().find("]压入订阅者[slow](channelid:a, data:01AB), 处理任务队列时异常:"), std::string::npos)
      << err.Text();

  // The queue of "fast" must be empty again before the next dispatch, or that one could be refused
  // as well and the result would not be 1.
  ASSERT_TRUE(AwaitTrueWithin(std::chrono::seconds(30), [&] { return fast.Count() == 1; }));
  std::vector<std::string> failed;
  sc->OnPushFail = [&](const AnyValue&, const std::string& ch, const AnyValue& sub, const AnyValue&, const AnyValue&) {
    failed.push_back(ch + "/" + ValueText(sub));
  };
  EXPECT_EQ(sc->DispatchData("a", AnyValue(), AnyValue("m"), AnyValue()), 1);
  EXPECT_EQ(failed, std::vector<std::string>{"a/slow"});
  // The failure count goes on rising when the hook is set.
  EXPECT_EQ(sc->Channel("a")->FailCnt(), 2);
  gate.Open();
  // Only the running and the waiting task of "slow" ever execute; the two refused ones are gone,
  // so the counter ends at 2.
  ASSERT_TRUE(AwaitTrueWithin(std::chrono::seconds(30), [&] { return running.load() == 2 && fast.Count() == 2; }));
}

// A stalled subscriber refuses every message of a busy channel: standard
// error gets at most one line a second per channel, the message cut to 127
// bytes, and the next line counts the refusals that were not written.
TEST(SubscribeCenterTest, RefusalLinesAreOneASecondPerChannelWithTheMessageCut) {
  auto sc = NewSubscribeCenter();
  // The clock moves only through Advance, so all 1500 refusals of the loop fall in the same
  // second, however long the loop takes.
  testing::ManualClock clock(Time::FromUnix(1'700'000'000, 250'000'000));
  sc->ConfigClock(clock.AsClock());
  Recorder rec;
  sc->SubscribeChannel("a", AnyValue("s"), rec.Callback());
  sc->SubscribeChannel("b", AnyValue("s"), rec.Callback());
  const std::string message(300, 'm');
  auto refuse = [&](const char* channel) {
    sc->ReportRefusal(channel, AnyValue(), AnyValue("127.0.0.1:40000"), AnyValue(message), AnyValue(),
                      Error("websocket: send queue full"));
  };
  CapturedFd err(2);
  for (int i = 0; i < 500; ++i) {
    // The third channel has no record, yet its lines are limited in the same way.
    for (const char* channel : {"a", "b", "no-such-channel"}) refuse(channel);
  }
  clock.Advance(kSecond);  // the next second
  refuse("a");
  err.Restore();
  const std::vector<std::string> lines = SplitTrimmed(err.Text(), '\n');
  // The loop writes one line for each of the three names, and the refusal a second later adds the
  // fourth.
  ASSERT_EQ(lines.size(), 4u) << err.Text();
  for (const std::string& line : lines) {
    EXPECT_NE(line.find("data:" + std::string(127, 'm') + "...), 处理任务队列时异常:websocket: send queue full"),
              std::string::npos)
        << line;
    // A run of 128 would mean that the cut came too late; with the check above it pins the length
    // to exactly 127.
    EXPECT_EQ(line.find(std::string(128, 'm')), std::string::npos);
    EXPECT_LT(line.size(), 300u);
  }
  EXPECT_NE(lines[0].find("(channelid:a, "), std::string::npos);
  EXPECT_EQ(lines[0].find("未写出"), std::string::npos);
  EXPECT_NE(lines[3].find("(channelid:a, "), std::string::npos);
  // Of the 500 refusals of "a" in the first second one was written, so the next line reports the
  // other 499.
  EXPECT_NE(lines[3].find(", 另有499次未写出"), std::string::npos) << lines[3];
  // Refusals without a line are counted too: 500 in the loop and one after it.
  EXPECT_EQ(sc->Channel("a")->FailCnt(), 501);
  EXPECT_EQ(sc->Channel("b")->FailCnt(), 500);
}

TEST(SubscribeCenterTest, AsynchronousDeliveriesOfOneDispatchShareOneValue) {
  auto sc = NewSubscribeCenterASync();
  std::mutex mu;
  // Comparing addresses rather than contents is what tells a shared buffer from an equal copy.
  std::vector<const char*> seen;  // where each delivery found the bytes
  for (const char* id : {"a", "b", "c"}) {
    sc->SubscribeChannel(
        "ch", AnyValue(id),
        [&](const AnyValue&, const std::string&, const AnyValue&, const AnyValue& data, const AnyValue&, bool&) {
          std::lock_guard lock(mu);
          seen.push_back(data.AsBytes().data.data());
          return true;
        });
  }
  auto seen_count = [&] {
    std::lock_guard lock(mu);
    return seen.size();
  };
  // Moved in: the deliveries read the caller's own buffer.
  std::string big(1 << 20, 'x');
  // The address is taken before the move. A string of this size keeps its bytes on the heap, and
  // moving it hands over that buffer, so the address stays valid for the comparison.
  const char* original = big.data();
  EXPECT_EQ(sc->DispatchData("ch", AnyValue(), AnyValue(Bytes{std::move(big)}), AnyValue()), 3);
  ASSERT_TRUE(AwaitTrueWithin(std::chrono::seconds(30), [&] { return seen_count() == 3; }));
  EXPECT_EQ(seen, std::vector<const char*>(3, original));
  // Lent: one copy, the same for every delivery.
  AnyValue kept(Bytes{std::string(1 << 20, 'y')});
  EXPECT_EQ(sc->DispatchData("ch", AnyValue(), kept, AnyValue()), 3);
  ASSERT_TRUE(AwaitTrueWithin(std::chrono::seconds(30), [&] { return seen_count() == 6; }));
  // The caller keeps its value, so the deliveries must read from another buffer, and the two
  // checks below show that they share a single one.
  EXPECT_NE(seen[3], kept.AsBytes().data.data());
  EXPECT_EQ(seen[4], seen[3]);
  EXPECT_EQ(seen[5], seen[3]);
}

TEST(SubscribeCenterTest, SwitchingToSynchronousStopsThePool) {
  auto sc = NewSubscribeCenterASync();
  EXPECT_TRUE(sc->AsynExec());
  EXPECT_GT(sc->Task().WorkerNum(), 0);
  sc->ConfigASyncDispatch(false);
  // The pool has no workers left as soon as the call returns, so the test needs no wait here.
  EXPECT_EQ(sc->Task().WorkerNum(), 0);
  Recorder r;
  sc->SubscribeChannel("a", AnyValue("s"), r.Callback());
  EXPECT_EQ(sc->DispatchData("a", AnyValue(), AnyValue("m"), AnyValue()), 1);
  EXPECT_EQ(r.Count(), 1u);  // ran on this thread
}

// A centre whose channel ids are a peer's drops a record with its last
// subscriber; one that is still held elsewhere takes no subscriber any more.
TEST(SubscribeCenterTest, EmptyChannelRecordsAreDroppedWhenAsked) {
  auto sc = NewSubscribeCenter();
  sc->ConfigDropEmptyChannels(true);
  std::vector<std::pair<std::string, size_t>> unsubs;
  sc->OnUnSubChannel = [&](const std::string& id, size_t n) { unsubs.emplace_back(id, n); };
  Recorder r;
  sc->SubscribeChannel("a", AnyValue("s1"), r.Callback());
  sc->SubscribeChannel("a", AnyValue("s2"), r.Callback());
  sc->SubscribeChannel("b", AnyValue("s1"), r.Callback());
  EXPECT_EQ(sc->ChannelCount(), 2);
  // This extra reference keeps the first record alive after the map drops it, so it can be
  // compared with its successor.
  std::shared_ptr<subscribeChannel> first = sc->Channel("a");
  EXPECT_TRUE(sc->UnsubscribeChannel("a", AnyValue("s1")));
  // One subscriber remains, so the record must still be the same one.
  EXPECT_EQ(sc->Channel("a"), first);
  EXPECT_TRUE(sc->UnsubscribeChannel("a", AnyValue("s2")));
  EXPECT_EQ(sc->Channel("a"), nullptr);
  EXPECT_EQ(sc->ChannelCount(), 1);
  // The channel no longer exists, so the call returns false and the hook list stays at two
  // entries.
  EXPECT_FALSE(sc->UnsubscribeChannel("a", AnyValue("s2")));
  EXPECT_EQ(unsubs, (std::vector<std::pair<std::string, size_t>>{{"a", 1}, {"a", 0}}));

  sc->SubscribeChannel("a", AnyValue("s3"), r.Callback());
  ASSERT_NE(sc->Channel("a"), nullptr);
  // Subscribing again makes a new record; the old one, still held here, stays empty.
  EXPECT_NE(sc->Channel("a"), first);
  EXPECT_EQ(first->Length(), 0u);
  EXPECT_EQ(sc->DispatchData("a", AnyValue(), AnyValue("m"), AnyValue()), 1);
  EXPECT_EQ(r.Seen(), std::vector<std::string>{"s3:a:m"});
}

// Subscribes and the drops of the same channel race: every subscribe lands
// in the record that dispatches reach, and nothing is left at the end.
TEST(SubscribeCenterTest, ASubscribeRacingTheDropOfItsChannelIsNeverLost) {
  auto sc = NewSubscribeCenter();
  // With mode 0 a dispatch that overlaps another thread's would be refused and counted as lost.
  sc->ConfigDispMode(1);  // dispatches of one channel at once, as the hub's
  sc->ConfigDropEmptyChannels(true);
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::atomic<int> lost{0};
  // Another thread's dispatch may still call a callback that has just left.
  std::array<std::atomic<int>, kThreads> reached{};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const AnyValue me(int64_t{t});
      std::atomic<int>& got = reached[t];
      auto cb = [&got, t](const AnyValue&, const std::string&, const AnyValue&, const AnyValue& data, const AnyValue&,
                          bool&) {
        // Every subscriber on the channel sees each message, so the data carries the sender's
        // number and a callback counts only its own thread's messages.
        if (data.AsSigned() == t) got.fetch_add(1);
        return true;
      };
      for (int i = 0; i < kRounds; ++i) {
        sc->SubscribeChannel("x", me, cb);
        const int before = got.load();
        (void)sc->DispatchData("x", AnyValue(), AnyValue(int64_t{t}), AnyValue());
        // Only this thread sends messages with its number, and the dispatch is synchronous, so a
        // subscribe that took effect raises the counter by exactly one. Any other value means that
        // the subscriber sat in a record the dispatch did not reach.
        if (got.load() != before + 1) lost.fetch_add(1);
        (void)sc->UnsubscribeChannel("x", me);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(lost.load(), 0);
  // The last unsubscribe of all threads must also have removed the record.
  EXPECT_EQ(sc->Channel("x"), nullptr);
  EXPECT_EQ(sc->ChannelCount(), 0);
}

// A centre whose messages may carry secrets names only their size.
TEST(SubscribeCenterTest, RefusalLinesNameOnlyTheSizeWhenAsked) {
  auto sc = NewSubscribeCenter();
  sc->ConfigRefusalSizeOnly(true);
  Recorder rec;
  sc->SubscribeChannel("/cmd/project/P01", AnyValue("s"), rec.Callback());
  // The password stands near the start, within the first 127 bytes, so shortening the message
  // would not be enough to keep it out of the line.
  const std::string message = R"({"connstring":"user:s3cret@caster:2101/M1",")" + std::string(200, 'p') + "\":1}";
  CapturedFd err(2);
  sc->ReportRefusal("/cmd/project/P01", AnyValue(), AnyValue("127.0.0.1:40000"), AnyValue(message), AnyValue(),
                    Error("websocket: send queue full"));
  // For bytes the size is the number of raw bytes, 3, not the length of their hex text.
  sc->ReportRefusal("bytes", AnyValue(), AnyValue("127.0.0.1:40000"), AnyValue(Bytes{"\x01\x02\x03"}), AnyValue(),
                    Error("websocket: send queue full"));
  err.Restore();
  const std::vector<std::string> lines = SplitTrimmed(err.Text(), '\n');
  ASSERT_EQ(lines.size(), 2u) << err.Text();
  EXPECT_NE(lines[0].find("(channelid:/cmd/project/P01, data:<" + std::to_string(message.size()) +
                          " bytes>), 处理任务队列时异常:websocket: send queue full"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find("s3cret"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("(channelid:bytes, data:<3 bytes>)"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace gnss
