#include "foundation/queue_task.h"
#include "support/test_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace gnss {
namespace {

using testing::AwaitTrue;
using testing::Gate;

TEST(QueueTaskTest, RefusesPushesPastTheLimit) {
  auto queue = NewQueueTaskFunc();
  EXPECT_EQ(queue->String(), R"({"max_size":1024,"remain":0,"worknum":0})");

  queue->ConfigMaxQueueSize(2);
  queue->ConfigMonitor(NewMonitorSpeedNTimeRec("pop"), NewMonitorSpeedNTimeRec("push"));
  EXPECT_FALSE(queue->Push("insert 1"));
  EXPECT_FALSE(queue->Push(ArgList{AnyValue("insert 2"), AnyValue(2)}));
  Error err = queue->Push("insert 3");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "队列超过堆积数量[2]！");
  EXPECT_EQ(queue->String(),
            R"({"max_size":2,"remain":2,"worknum":0,"push_fail_cnt":1,"pop":"0(s) 0","push":"0(s) 2"})");
}

TEST(QueueTaskTest, PopTaskArgMaxFuncTakesUpToTheRefusal) {
  auto queue = NewQueueTaskFunc();
  int calls = 0;
  EXPECT_EQ(queue->PopTaskArgMaxFunc(1024, [&](ArgList&) { return ++calls, true; }), 0);
  EXPECT_EQ(calls, 0);

  for (int i = 0; i < 5; ++i) ASSERT_TRUE(queue->Push(i).ok());
  std::vector<int> seen;
  auto take = [&](ArgList& args) {
    seen.push_back(args.at(0).AsSigned());
    return args.at(0).AsSigned() != 0;
  };
  EXPECT_EQ(queue->PopTaskArgMaxFunc(1024, take), 1);  // refused on the first: it is gone all the same
  EXPECT_EQ(queue->PopTaskArgMaxFunc(2, take), 2);
  EXPECT_EQ(queue->PopTaskArgMaxFunc(1024, take), 2);
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(queue->Count(), 0);
}

// The items after the one on which an interval callback stops, or faults,
// stay queued in their order, however the queue hands items out internally.
TEST(QueueTaskTest, PopTaskArgMaxFuncLeavesTheRestInOrder) {
  struct Case {
    int queued;
    int n;        // the most to take
    int stop_at;  // the item on which the callback returns false (-1: never)
    bool faults;  // the callback throws there instead
    int taken;
  };
  const Case cases[] = {
      {3, 1024, 1, false, 2},   {64, 1024, 10, false, 11},   {65, 1024, 63, false, 64}, {200, 1024, 130, false, 131},
      {200, 70, -1, false, 70}, {200, 1024, -1, false, 200}, {100, 1024, 5, true, 6},   {100, 1024, 70, true, 71},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.queued << " queued, stop at " << c.stop_at << (c.faults ? " (fault)" : ""));
    auto queue = NewQueueTaskFunc();
    queue->ConfigMaxQueueSize(1000);
    for (int i = 0; i < c.queued; ++i) ASSERT_FALSE(queue->Push(i));
    std::vector<int> seen;
    int32_t taken = -1;
    try {
      taken = queue->PopTaskArgMaxFunc(c.n, [&](ArgList& args) {
        int v = static_cast<int>(args.at(0).AsSigned());
        seen.push_back(v);
        if (v == c.stop_at && c.faults) throw std::runtime_error("callback fault");
        return v != c.stop_at;
      });
    } catch (const std::runtime_error&) {
      taken = static_cast<int32_t>(seen.size());
    }
    EXPECT_EQ(taken, c.taken);
    ASSERT_EQ(static_cast<int>(seen.size()), c.taken);
    for (int i = 0; i < c.taken; ++i) ASSERT_EQ(seen[i], i);
    EXPECT_EQ(queue->Count(), c.queued - c.taken);
    std::vector<int> rest;
    queue->PopTaskArgMaxFunc(1024, [&](ArgList& args) {
      rest.push_back(static_cast<int>(args.at(0).AsSigned()));
      return true;
    });
    ASSERT_EQ(static_cast<int>(rest.size()), c.queued - c.taken);
    for (size_t i = 0; i < rest.size(); ++i) ASSERT_EQ(rest[i], c.taken + static_cast<int>(i));
  }
}

// Pushes from many threads at once never leave more than the limit waiting,
// and every push is either queued or refused and counted.
TEST(QueueTaskTest, ConcurrentPushesStayWithinTheLimit) {
  constexpr int kPushers = 8;
  constexpr int kPushes = 500;
  constexpr int kLimit = 300;
  auto queue = NewQueueTaskFunc();
  queue->ConfigMaxQueueSize(kLimit);
  std::atomic<int> refused{0};
  std::vector<std::thread> pushers;
  for (int p = 0; p < kPushers; ++p) {
    pushers.emplace_back([&] {
      for (int i = 0; i < kPushes; ++i) {
        if (queue->Push(i)) ++refused;
      }
    });
  }
  for (auto& t : pushers) t.join();
  EXPECT_EQ(queue->Count(), kLimit);
  EXPECT_EQ(refused.load(), kPushers * kPushes - kLimit);
  EXPECT_EQ(queue->PushFailCnt(), kPushers * kPushes - kLimit);
}

// Places held for pushes that must go in all or none: they count against
// the limit at once, a hold that does not fit holds nothing, and the held
// places are filled or given back.
TEST(QueueTaskTest, ReservedPlacesCountAgainstTheLimitAndAreFilledOrGivenBack) {
  auto queue = NewQueueTaskFunc();
  queue->ConfigMaxQueueSize(5);
  ASSERT_FALSE(queue->Push("first"));
  ASSERT_FALSE(queue->Reserve(3));
  EXPECT_EQ(queue->Count(), 4);
  EXPECT_EQ(queue->Reserve(2).message(), "队列超过堆积数量[5]！");  // 4 + 2 do not fit: nothing held
  EXPECT_EQ(queue->Count(), 4);
  ASSERT_FALSE(queue->Push("fifth"));
  EXPECT_TRUE(queue->Push("sixth"));  // the held places are taken
  queue->PushReserved(ArgList{AnyValue("held 1")});
  queue->PushReserved(ArgList{AnyValue("held 2")});
  queue->Unreserve(1);
  EXPECT_EQ(queue->Count(), 4);
  std::vector<std::string> order;
  queue->PopTaskArgMaxFunc(10, [&](ArgList& args) {
    order.push_back(args[0].AsText());
    return true;
  });
  EXPECT_EQ(order, (std::vector<std::string>{"first", "fifth", "held 1", "held 2"}));
  EXPECT_EQ(queue->Count(), 0);
  EXPECT_EQ(queue->PushFailCnt(), 2);
}

TEST(QueueTaskTest, WorkersGrowUnderLoadAndLeaveAfterASecondIdle) {
  Gate gate;
  std::atomic<int> done{0};
  std::mutex idle_mu;
  std::vector<Duration> leaving_idle;
  auto queue = NewQueueTaskFunc();
  queue->ConfigWorkNum(1, 4);
  queue->ConfigWorkCallBackCallBackFunc([&](WorkerRec&, ArgList&) {
    gate.Wait();
    ++done;
  });
  queue->ConfigIdleCallBackFunc([&](WorkerRec& w) {
    if (w.State() == 0) {
      std::lock_guard lock(idle_mu);
      leaving_idle.push_back(w.IdleTime());
    }
  });
  queue->Start();
  EXPECT_EQ(queue->WorkerNum(), 1);

  for (int i = 0; i < 20; ++i) ASSERT_FALSE(queue->Push(i));
  EXPECT_EQ(queue->WorkerNum(), 4);  // grown by the pushes, never past the maximum
  gate.Open();
  AwaitTrue([&] { return done.load() == 20; });

  // Surplus workers leave at their twelfth empty cycle (11 sleeps of 100 ms).
  AwaitTrue([&] {
    std::lock_guard lock(idle_mu);
    return leaving_idle.size() == 3;
  });
  EXPECT_EQ(queue->WorkerNum(), 1);  // the last worker stays
  {
    std::lock_guard lock(idle_mu);
    for (Duration d : leaving_idle) EXPECT_EQ(d, kMillisecond * 1100);
  }
}

TEST(QueueTaskTest, StartWithoutWorkCountsStartsOneWorker) {
  std::atomic<int> done{0};
  auto queue = NewQueueTaskFunc();
  queue->ConfigWorkCallBackCallBackFunc([&](WorkerRec&, ArgList&) { ++done; });
  queue->Start();
  EXPECT_EQ(queue->WorkerNum(), 1);
  ASSERT_TRUE(queue->Push("x").ok());  // one waiting item adds no worker
  EXPECT_EQ(queue->WorkerNum(), 1);
  AwaitTrue([&] { return done.load() == 1; });
}

// Items queued before Start wait for it: a worker started by a push would run
// while the callbacks are still being configured.
TEST(QueueTaskTest, PushesBeforeStartOnlyQueue) {
  std::atomic<int> done{0};
  auto queue = NewQueueTaskFunc();
  queue->ConfigWorkNum(2, 4);
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(queue->Push(i));
  EXPECT_EQ(queue->WorkerNum(), 0);
  queue->ConfigWorkCallBackCallBackFunc([&](WorkerRec&, ArgList&) { ++done; });
  queue->Start();
  EXPECT_GE(queue->WorkerNum(), 2);
  AwaitTrue([&] { return done.load() == 10; });
}

TEST(QueueTaskTest, FaultingCallbackLeavesTheWorkerServing) {
  std::atomic<int> done{0};
  auto queue = NewQueueTaskFunc();
  queue->ConfigWorkNum(1, 1);
  queue->ConfigWorkCallBackCallBackFunc([&](WorkerRec&, ArgList& args) {
    if (args.at(0).AsText() == "boom") throw std::runtime_error("bad row");
    ++done;
  });
  queue->Start();
  for (const char* item : {"boom", "ok", "boom", "ok"}) ASSERT_TRUE(queue->Push(item).ok());
  AwaitTrue([&] { return done.load() == 2; });
  EXPECT_EQ(queue->WorkerNum(), 1);
}

TEST(QueueTaskTest, IntervalCallbackTakesBatchesAndSurvivesFaults) {
  std::atomic<int> taken{0};
  std::atomic<int> calls{0};
  auto queue = NewQueueTaskFunc();
  queue->ConfigWorkNum(1, 1);
  queue->ConfigIntervalCallBack(
      [&] {
        if (++calls == 1) throw std::runtime_error("first pass fails");
        queue->PopTaskArgMaxFunc(1024, [&](ArgList&) { return ++taken, true; });
      },
      kMillisecond * 10);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(queue->Push(i).ok());
  queue->Start();
  AwaitTrue([&] { return taken.load() == 100; });
  EXPECT_EQ(queue->WorkerNum(), 1);
  ASSERT_TRUE(queue->Push("late").ok());
  AwaitTrue([&] { return taken.load() == 101; });
}

// A push onto an idle queue wakes a waiting worker in both modes; without
// the wake-up each item would wait for the idle sleep, far beyond the limit.
TEST(QueueTaskTest, APushWakesAnIdleWorkerAtOnce) {
  for (bool interval_mode : {false, true}) {
    SCOPED_TRACE(interval_mode ? "interval mode" : "per-item mode");
    std::atomic<int> taken{0};
    auto queue = NewQueueTaskFunc();
    queue->ConfigWorkNum(1, 1);
    if (interval_mode) {
      queue->ConfigIntervalCallBack([&] { queue->PopTaskArgMaxFunc(1024, [&](ArgList&) { return ++taken, true; }); },
                                    std::chrono::minutes(10));
    } else {
      queue->ConfigWorkCallBackCallBackFunc([&](WorkerRec&, ArgList&) { ++taken; });
      queue->ConfigIdleSleepTime(std::chrono::minutes(10));
    }
    queue->Start();
    for (int i = 1; i <= 20; ++i) {
      ASSERT_FALSE(queue->Push(i));
      ASSERT_TRUE(testing::AwaitTrueWithin(std::chrono::seconds(30), [&] { return taken.load() == i; })) << i;
    }
  }
}

}  // namespace
}  // namespace gnss
