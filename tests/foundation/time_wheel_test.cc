#include "foundation/time_wheel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/test_sync.h"

namespace gnss {
namespace {

constexpr Duration kTick = kMillisecond * 100;

// Drives a wheel by hand on a clock of its own: tick k happens at start + k
// ticks, and every reading of the clock moves it on by a microsecond, as a
// real clock moves between two readings.
class ManualWheel {
 public:
  explicit ManualWheel(Time start) : start_(start), now_(start) {
    wheel_ = std::make_unique<TimeWheel>(kTick, [this] {
      Time t = now_;
      now_ = now_.Add(kMicrosecond);
      return t;
    });
    wheel_->SetExecutor([this](const TWTaskPtr& task) {
      fired_.push_back({task->id, scans_, now_});
      task->DoTask();
    });
  }

  TimeWheel& wheel() { return *wheel_; }

  // Commands are taken half a tick after the current scan.
  void TakeCommands() {
    now_ = start_.Add(kTick * scans_ + kTick / 2);
    wheel_->RunPendingCommands();
  }
  void Tick(int count = 1) {
    for (int i = 0; i < count; ++i) {
      ++scans_;
      now_ = start_.Add(kTick * scans_);
      wheel_->TickStep();
    }
  }

  struct Fired {
    std::string id;
    int64_t scan;
    Time at;
  };
  std::vector<int64_t> ScansOf(const std::string& id) const {
    std::vector<int64_t> scans;
    for (const auto& f : fired_) {
      if (f.id == id) scans.push_back(f.scan);
    }
    return scans;
  }
  const std::vector<Fired>& fired() const { return fired_; }

 private:
  Time start_;
  Time now_;
  int64_t scans_ = 0;
  std::vector<Fired> fired_;
  std::unique_ptr<TimeWheel> wheel_;
};

Time Unix(double seconds) {
  return Time::FromUnix(static_cast<int64_t>(seconds),
                        static_cast<int64_t>((seconds - static_cast<int64_t>(seconds)) * 1e9));
}

TEST(TimeWheelArithmetic, AfterIntervalFirstRunAndPeriod) {
  struct Case {
    Duration first_delay;
    Duration interval;
    std::vector<int64_t> scans;  // the first calls, counted from the command
  };
  const Case cases[] = {
      {kSecond, kSecond * 2, {10, 29, 48, 67}},                // 2 s repeats every 19 ticks
      {kMillisecond * 250, kMillisecond * 250, {3, 5, 7, 9}},  // ceil(2.5) - 1 = 2
      {kSecond * 0, kTick, {1, 2, 3, 4}},                      // one tick: runs every scan
      {-kSecond, kSecond, {1, 10, 19, 28}},                    // a past due time still waits a tick
  };
  for (const auto& c : cases) {
    ManualWheel mw(Unix(1'700'000'000));
    ASSERT_NE(mw.wheel().AddTaskAfterInterval("t", c.first_delay, c.interval, [] { return true; }), 0u);
    mw.TakeCommands();
    mw.Tick(static_cast<int>(c.scans.back()));
    EXPECT_EQ(mw.ScansOf("t"), c.scans) << DurationText(c.first_delay) << " / " << DurationText(c.interval);
  }
}

TEST(TimeWheelArithmetic, RotationsCountWholeTurnsOfTheWheel) {
  // A due time a whole number of rotations away runs on time, not a turn late.
  for (int64_t ticks : {1023, 1024, 1025, 2048, 3000}) {
    ManualWheel mw(Unix(1'700'000'000));
    mw.wheel().AddTaskAfterInterval("t", kTick * ticks, kSecond * 1000, [] { return true; });
    mw.TakeCommands();
    mw.Tick(static_cast<int>(ticks) + 5);
    EXPECT_EQ(mw.ScansOf("t"), std::vector<int64_t>{ticks}) << ticks;
  }
  // Re-inserted while its own slot is scanned (its next due time 1024 ticks away).
  ManualWheel mw(Unix(1'700'000'000));
  mw.wheel().AddTaskAfterInterval("r", kSecond, kTick * 1025, [] { return true; });
  mw.TakeCommands();
  mw.Tick(2100);
  EXPECT_EQ(mw.ScansOf("r"), (std::vector<int64_t>{10, 1034, 2058}));
}

TEST(TimeWheelArithmetic, FixedIntervalRunsJustBeforeEpochMultiples) {
  ManualWheel mw(Unix(1'700'000'007.05));
  ASSERT_NE(mw.wheel().AddTaskFixedInterval("f", kSecond * 20, [] { return true; }), 0u);
  mw.TakeCommands();
  mw.Tick(1000);  // 100 s
  ASSERT_EQ(mw.fired().size(), 5u);
  int64_t previous = 0;
  for (const auto& f : mw.fired()) {
    // Each run lies within the two ticks up to a multiple of 20 s.
    int64_t ms = f.at.UnixMilli();
    int64_t aligned = (ms + 200) / 20000 * 20000;
    EXPECT_LE(ms, aligned);
    EXPECT_GE(ms, aligned - 200);
    if (previous != 0) {
      EXPECT_EQ(aligned - previous, 20000);
    }
    previous = aligned;
  }
  EXPECT_EQ(mw.fired().front().at.UnixMilli() / 1000 / 20 * 20 + 20, 1'700'000'020);
}

TEST(TimeWheelArithmetic, FalseReturnEndsTheSchedule) {
  ManualWheel mw(Unix(1'700'000'000));
  int calls = 0;
  mw.wheel().AddTaskAfterInterval("stop", kTick, kTick, [&] { return ++calls < 3; });
  mw.wheel().AddTaskAfterInterval("go", kTick, kTick, [] { return true; });
  mw.TakeCommands();
  mw.Tick(50);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(mw.ScansOf("stop").size(), 3u);
  EXPECT_EQ(mw.ScansOf("go").size(), 50u);
}

TEST(TimeWheelArithmetic, AFaultInTheCallbackKeepsTheSchedule) {
  ManualWheel mw(Unix(1'700'000'000));
  int calls = 0;
  mw.wheel().AddTaskAfterInterval("fault", kTick, kTick, [&]() -> bool {
    if (++calls == 1) throw std::runtime_error("first call fails");
    return true;
  });
  mw.TakeCommands();
  mw.Tick(5);
  EXPECT_EQ(calls, 5);
}

TEST(TimeWheelArithmetic, RefusedIntervalsNameTheTick) {
  TimeWheel wheel(kTick);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(wheel.AddTaskAfterInterval("a", kSecond, kMillisecond * 50, [] { return true; }), 0u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "interval must be > roll time[100ms]");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(wheel.AddTaskFixedInterval("b", kMillisecond * 500, [] { return true; }), 0u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "interval must be > roll time[100ms] and a second");
  // Accepted tasks get handles counting from 1.
  EXPECT_EQ(wheel.AddTaskAfterInterval("c", kSecond, kTick, [] { return true; }), 1u);
  EXPECT_EQ(wheel.AddTaskFixedInterval("d", kSecond, [] { return true; }), 2u);
  // A tick below a nanosecond becomes the default.
  EXPECT_EQ(TimeWheel(Duration{0}).tick(), kTick);
}

TEST(TimeWheelArithmetic, DurationText) {
  EXPECT_EQ(DurationText(kTick), "100ms");
  EXPECT_EQ(DurationText(kSecond * 20), "20s");
  EXPECT_EQ(DurationText(kMillisecond * 1500), "1.5s");
  EXPECT_EQ(DurationText(kMinute * 2), "2m0s");
  EXPECT_EQ(DurationText(kHour + kSecond), "1h0m1s");
  EXPECT_EQ(DurationText(kMicrosecond * 3 / 2), "1.5µs");
  EXPECT_EQ(DurationText(Duration{0}), "0s");
}

// The wheel's own thread on the wall clock, with callbacks run inline.
TEST(TimeWheelThread, OneSecondDelayThenTwoSecondRepeatEveryNineteenTicks) {
  TimeWheel wheel(kTick);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::chrono::steady_clock::time_point> calls;
  wheel.SetExecutor([&](const TWTaskPtr& task) { task->DoTask(); });
  wheel.Start();
  wheel.AddTaskAfterInterval("t", kSecond, kSecond * 2, [&] {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(std::chrono::steady_clock::now());
    cv.notify_all();
    return true;
  });
  auto taken = std::chrono::steady_clock::now();  // the command has been taken
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls.size() >= 3; }));
  auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
  // A call is never early, but a loaded sanitizer run may hold a tick back,
  // which makes that call and, as the wheel skips the ticks it missed, those
  // after it late: the calls are bounded from the start, tight below and
  // loose above. The exact tick counts are checked with the manual clock
  // above.
  for (size_t k = 0; k < 3; ++k) {
    const double due = 0.95 + 1.9 * static_cast<double>(k);
    EXPECT_GE(seconds(calls[k] - taken), due - 0.15) << k;
    EXPECT_LE(seconds(calls[k] - taken), due + 1.0) << k;
  }
}

TEST(TimeWheelThread, FixedOneSecondRunsJustBeforeWholeSeconds) {
  TimeWheel wheel(kTick);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Time> calls;
  wheel.SetExecutor([&](const TWTaskPtr& task) { task->DoTask(); });
  wheel.Start();
  wheel.AddTaskFixedInterval("f", kSecond, [&] {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(Time::Now());
    cv.notify_all();
    return true;
  });
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(6), [&] { return calls.size() >= 3; }));
  for (size_t i = 0; i < calls.size(); ++i) {
    int64_t ms = calls[i].UnixMilli() % 1000;
    // Within two ticks before the whole second (slack after it for a busy machine).
    EXPECT_TRUE(ms >= 780 || ms <= 150) << ms;
    if (i > 0) {
      EXPECT_NEAR(static_cast<double>(calls[i].Sub(calls[i - 1]).count()) / 1e9, 1.0, 0.25);
    }
  }
}

// A wall clock stepped back by an hour must not stop the ticks for an hour:
// the wheel's clock is the real one plus an offset that the test steps.
TEST(TimeWheelThread, TicksGoOnWhenTheWallClockIsSteppedBack) {
  std::atomic<int64_t> offset_ns{0};
  TimeWheel wheel(kTick, [&] { return Time::Now().Add(Duration(offset_ns.load())); });
  std::atomic<int> calls{0};
  wheel.SetExecutor([&](const TWTaskPtr& task) { task->DoTask(); });
  wheel.Start();
  wheel.AddTaskAfterInterval("t", kTick, kTick, [&] { return ++calls, true; });
  ASSERT_TRUE(testing::AwaitTrueWithin(std::chrono::seconds(30), [&] { return calls.load() >= 2; }));
  offset_ns.store(-std::chrono::duration_cast<Duration>(std::chrono::hours(1)).count());
  const int before = calls.load();
  EXPECT_TRUE(testing::AwaitTrueWithin(std::chrono::seconds(30), [&] { return calls.load() >= before + 3; }));
}

// defaultTW: callbacks on DefaultWorkers, grouped by task id.
TEST(DefaultTimeWheel, MadeByOneCallerAndASlowCallbackNeverOverlapsItself) {
  std::atomic<int> created{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { created += checkDefaultTimeWheel() ? 1 : 0; });
  for (auto& t : callers) t.join();
  // defaultTW lives as long as the process and only this test makes it: its
  // first run sees one of the four callers make it, a repeat sees none.
  static int runs = 0;
  EXPECT_EQ(created.load(), runs++ == 0 ? 1 : 0);
  EXPECT_EQ(defaultTW().tick(), kTick);

  // Shared with the callback, which may still be returning when the test ends.
  struct State {
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> calls{0};
    std::mutex mu;
    std::condition_variable cv;
  };
  auto state = std::make_shared<State>();
  auto start = std::chrono::steady_clock::now();
  // Due every tick, busy for 350 ms: the occurrences that come due meanwhile wait in its group.
  ASSERT_NE(AddTaskAfterInterval("slow-callback", kTick, kTick,
                                 [state] {
                                   int now_running = ++state->running;
                                   int most = state->most.load();
                                   while (now_running > most && !state->most.compare_exchange_weak(most, now_running)) {
                                   }
                                   std::this_thread::sleep_for(std::chrono::milliseconds(350));
                                   --state->running;
                                   int calls = ++state->calls;
                                   std::lock_guard<std::mutex> lock(state->mu);
                                   state->cv.notify_all();
                                   return calls < 4;
                                 }),
            0u);
  std::unique_lock<std::mutex> lock(state->mu);
  ASSERT_TRUE(state->cv.wait_for(lock, std::chrono::seconds(10), [&] { return state->calls.load() >= 4; }));
  EXPECT_EQ(state->most.load(), 1);
  // Four calls of 350 ms one after another.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
}

}  // namespace
}  // namespace gnss
