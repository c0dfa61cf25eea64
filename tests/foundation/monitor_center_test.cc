#include "foundation/monitor_center.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace gnss {
namespace {

constexpr Duration kMonitorTick = kMillisecond * 100;

// Records the seconds of every calculation.
class SecondsRec : public IMonitorRec {
 public:
  const std::string& MonitorId() const override { return id_; }
  void Calcu(double seconds) override {
    std::lock_guard<std::mutex> lock(mu_);
    seconds_.push_back(seconds);
  }
  std::vector<double> seconds() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seconds_;
  }

 private:
  std::string id_ = "seconds";
  mutable std::mutex mu_;
  std::vector<double> seconds_;
};

// A wheel ticked by hand; dispatches are noted by scan and run inline.
struct HandWheel {
  HandWheel()
      : wheel(kMonitorTick, [this] {
          Time t = now;
          now = now.Add(kMicrosecond);
          return t;
        }) {
    wheel.SetExecutor([this](const TWTaskPtr& task) {
      scans.push_back(scan);
      task->DoTask();
    });
  }
  void TakeCommands() {
    now = start.Add(kMonitorTick * scan + kMonitorTick / 2);
    wheel.RunPendingCommands();
  }
  void TickTo(int64_t last) {
    while (scan < last) {
      ++scan;
      now = start.Add(kMonitorTick * scan);
      wheel.TickStep();
    }
  }
  Time start = Time::FromUnix(1'700'000'000);
  Time now = start;
  int64_t scan = 0;
  std::vector<int64_t> scans;
  TimeWheel wheel;
};

TEST(MonitorCenter, OneScheduleAtATimeAndAReplacedOneEndsAfterOneMoreRun) {
  HandWheel hw;
  MonitorCenter center(&hw.wheel);
  auto rec = std::make_shared<SecondsRec>();
  center.AddMonitorRec(rec);
  center.AddMonitorRec(rec);  // the same record again replaces itself
  EXPECT_EQ(center.RecCount(), 1u);

  center.CheckStartSpeedTaskEx(kSecond * 2);
  center.CheckStartSpeedTaskEx(kSecond * 2);  // same interval: nothing new
  hw.TakeCommands();
  hw.TickTo(48);
  EXPECT_EQ(hw.scans, (std::vector<int64_t>{10, 29, 48}));  // 1 s, then every 1.9 s

  center.CheckStartSpeedTaskEx(kSecond * 3);
  hw.TakeCommands();
  hw.TickTo(130);
  // The 2 s schedule calculates once more (67) and ends; 3 s runs every 29 ticks.
  EXPECT_EQ(hw.scans, (std::vector<int64_t>{10, 29, 48, 58, 67, 87, 116}));

  auto seconds = rec->seconds();
  ASSERT_EQ(seconds.size(), 7u);
  EXPECT_EQ(seconds[0], 0.0);  // the first calculation only sets the starting points
  for (size_t i = 1; i < seconds.size(); ++i) EXPECT_GT(seconds[i], 0.0);
}

TEST(MonitorCenter, RatesOfRegisteredRecords) {
  HandWheel hw;
  MonitorCenter center(&hw.wheel);
  auto count = NewMonitorSpeedNTimeRec("count");
  center.AddMonitorRec("count", count);
  count->Delta(1000);
  EXPECT_TRUE(center.Calculate(0));  // no schedule yet: number 0 is current
  EXPECT_EQ(count->LastSpeed.load(), 0);
  count->Delta(500);
  center.Calculate(0);
  // 500 counted since the last calculation, moments ago: a rate far above 500/s.
  EXPECT_GT(count->LastSpeed.load(), 500);
  EXPECT_EQ(count->LastN.load(), 1500);
}

}  // namespace
}  // namespace gnss
