#include "foundation/cron.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/panic.h"
#include "foundation/time_helpers.h"
#include "foundation/zone_rule.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "support/test_sync.h"

namespace gnss {
namespace {

using namespace std::chrono_literals;
using testing::AwaitTrueWithin;
using testing::Gate;
using testing::ManualClock;

// A local wall-clock time (the tests run on Asia/Shanghai).
Time CronLocal(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  return Time::FromCivil(y, mo, d, h, mi, s, ms * 1000000, Zone::Local());
}

TEST(CronScheduleTest, NextDueSecondOnTheLocalClock) {
  struct Case {
    const char* expr;
    Time after;
    const char* want;  // local, "" for none
  };
  // 2026-12-16 is a Wednesday.
  for (const Case& c : std::vector<Case>{
           {"0 0 3 * * *", CronLocal(2026, 12, 16, 2, 59, 59), "2026-12-16 03:00:00"},
           {"0 0 3 * * *", CronLocal(2026, 12, 16, 2, 59, 59, 999), "2026-12-16 03:00:00"},
           {"0 0 3 * * *", CronLocal(2026, 12, 16, 3, 0, 0), "2026-12-17 03:00:00"},
           {"0 0 3 * * *", CronLocal(2026, 12, 16, 3, 0, 0, 500), "2026-12-17 03:00:00"},
           {"0 0 3 * * *", CronLocal(2026, 12, 31, 3, 0, 0), "2027-01-01 03:00:00"},
           {"0 */1 * * * *", CronLocal(2026, 12, 16, 10, 0, 0), "2026-12-16 10:01:00"},
           {"0 */1 * * * *", CronLocal(2026, 12, 16, 10, 0, 59, 900), "2026-12-16 10:01:00"},
           {"0 */1 * * * *", CronLocal(2026, 12, 31, 23, 59, 0), "2027-01-01 00:00:00"},
           {"*/15 * * * * *", CronLocal(2026, 12, 16, 10, 0, 14), "2026-12-16 10:00:15"},
           {"*/15 * * * * *", CronLocal(2026, 12, 16, 10, 0, 45), "2026-12-16 10:01:00"},
           {"0 */25 * * * *", CronLocal(2026, 12, 16, 10, 50, 0), "2026-12-16 11:00:00"},  // steps from 0 each hour
           {"0 0 22-23,1 * * *", CronLocal(2026, 12, 16, 23, 30, 0), "2026-12-17 01:00:00"},
           {"5,10 * * * * *", CronLocal(2026, 12, 16, 10, 0, 5), "2026-12-16 10:00:10"},
           {"0 30 9 1,15 * *", CronLocal(2026, 2, 15, 9, 30, 0), "2026-03-01 09:30:00"},
           {"0 0 12 * * 1-5", CronLocal(2026, 12, 18, 12, 0, 0), "2026-12-21 12:00:00"},  // Friday to Monday
           {"0 0 0 13 * 5", CronLocal(2026, 11, 1, 0, 0, 0), "2026-11-06 00:00:00"},      // a Friday or the 13th
           {"0 0 0 13 * 5", CronLocal(2026, 11, 6, 0, 0, 0), "2026-11-13 00:00:00"},
           {"0 0 0 */10 * *", CronLocal(2026, 12, 21, 0, 0, 0), "2026-12-31 00:00:00"},  // days 1, 11, 21, 31
           {"0 0 0 29 2 *", CronLocal(2026, 3, 1, 0, 0, 0), "2028-02-29 00:00:00"},
           {"0 0 0 30 2 *", CronLocal(2026, 3, 1, 0, 0, 0), ""},
           {"0 0 0 31 4,6 *", CronLocal(2026, 1, 1, 0, 0, 0), ""},
       }) {
    auto [schedule, err] = CronSchedule::Parse(c.expr);
    ASSERT_FALSE(err) << c.expr << ": " << err.message();
    Time next = schedule.Next(c.after, Zone::Local());
    EXPECT_EQ(next.IsZero() ? "" : DateTimeString(next), c.want) << c.expr << " after " << DateTimeString3(c.after);
    if (!next.IsZero()) {
      EXPECT_EQ(next.Nanosecond(), 0) << c.expr;
    }
  }
}

// Europe/Berlin from its zone file, whatever the process's own zone: in
// 2026 its clocks spring forward on 29 March and fall back on 25 October,
// both at 01:00 UTC.
const Zone* Berlin() {
  static const Zone* zone =
      new Zone(Zone::Kind::kLocal, "Europe/Berlin", 0, ZoneRule::FromFile(ZoneRule::FileForTz("Europe/Berlin")));
  return zone;
}

Time Utc(int y, int mo, int d, int h, int mi, int s) {
  return Time::FromCivil(y, mo, d, h, mi, s, 0, Zone::Utc());
}

// The wall clock of an instant in Berlin with its offset: "02:00:00+1".
std::string BerlinWall(const Time& t) {
  CivilTime c = t.In(Berlin()).Civil();
  char out[32];
  std::snprintf(out, sizeof out, "%02d:%02d:%02d%+d", c.hour, c.minute, c.second, c.offset / 3600);
  return out;
}

TEST(CronScheduleTest, EveryRealMinuteIsDueAcrossTheClockChanges) {
  ASSERT_EQ(Utc(2026, 10, 25, 0, 59, 59).In(Berlin()).Civil().offset, 7200) << "the zone file does not answer 2026";
  ASSERT_EQ(Utc(2026, 10, 25, 1, 0, 0).In(Berlin()).Civil().offset, 3600);
  auto [schedule, err] = CronSchedule::Parse("0 */1 * * * *");
  ASSERT_FALSE(err) << err.message();
  struct Night {
    const char* name;
    Time from;                       // three real hours from here, the change in the middle
    std::vector<std::string> walls;  // the wall clocks of some runs, in order
  };
  for (const Night& n : std::vector<Night>{
           {"fall-back",
            Utc(2026, 10, 24, 23, 30, 0),
            {"02:59:00+2", "02:00:00+1", "02:01:00+1", "02:59:00+1", "03:00:00+1"}},
           {"spring-forward", Utc(2026, 3, 28, 23, 30, 0), {"01:59:00+1", "03:00:00+2", "03:01:00+2"}},
       }) {
    SCOPED_TRACE(n.name);
    const Time until = n.from.Add(3 * kHour);
    std::vector<Time> runs;
    for (Time t = schedule.Next(n.from, Berlin()); t.Before(until); t = schedule.Next(t, Berlin())) {
      runs.push_back(t);
    }
    ASSERT_EQ(runs.size(), 179u);
    std::vector<std::string> walls;
    for (size_t i = 0; i < runs.size(); ++i) {
      if (i > 0) {
        EXPECT_EQ(runs[i].Sub(runs[i - 1]), kMinute) << "after " << BerlinWall(runs[i - 1]);
      }
      walls.push_back(BerlinWall(runs[i]));
    }
    size_t at = 0;
    for (const std::string& want : n.walls) {
      auto found = std::find(walls.begin() + static_cast<std::ptrdiff_t>(at), walls.end(), want);
      ASSERT_NE(found, walls.end()) << want;
      at = static_cast<size_t>(found - walls.begin()) + 1;
    }
  }
}

TEST(CronScheduleTest, ADailyTimeInTheChangedHour) {
  struct Case {
    const char* expr;
    Time after;
    std::vector<std::string> want;  // the next runs, by their UTC time
  };
  for (const Case& c : std::vector<Case>{
           // 02:30 comes twice when the clock falls back: both are due.
           {"0 30 2 * * *",
            Utc(2026, 10, 24, 12, 0, 0),
            {"2026-10-25 00:30:00", "2026-10-25 01:30:00", "2026-10-26 01:30:00"}},
           // It never comes when the clock springs forward: that day has none.
           {"0 30 2 * * *", Utc(2026, 3, 28, 12, 0, 0), {"2026-03-30 00:30:00", "2026-03-31 00:30:00"}},
           {"0 0 3 * * *", Utc(2026, 3, 28, 12, 0, 0), {"2026-03-29 01:00:00", "2026-03-30 01:00:00"}},
           {"0 0 3 * * *", Utc(2026, 10, 24, 12, 0, 0), {"2026-10-25 02:00:00", "2026-10-26 02:00:00"}},
           // A yearly time long after the last change of the offset.
           {"0 0 12 24 12 *", Utc(2026, 1, 10, 0, 0, 0), {"2026-12-24 11:00:00", "2027-12-24 11:00:00"}},
           {"0 0 12 24 6 *", Utc(2026, 1, 10, 0, 0, 0), {"2026-06-24 10:00:00", "2027-06-24 10:00:00"}},
       }) {
    auto [schedule, err] = CronSchedule::Parse(c.expr);
    ASSERT_FALSE(err) << err.message();
    Time t = c.after;
    for (const std::string& want : c.want) {
      t = schedule.Next(t, Berlin());
      EXPECT_EQ(DateTimeString(t.Utc()), want) << c.expr;
    }
  }
}

// The scheduler on a Berlin clock the test moves minute by minute through
// the fall-back night starts one run a minute, the repeated hour included.
TEST(CronTest, PerMinuteJobRunsThroughTheRepeatedHour) {
  ManualClock clock(Utc(2026, 10, 24, 23, 30, 0).In(Berlin()));
  std::atomic<int> runs{0};
  Cron cron(clock.AsClock(), Berlin());
  ASSERT_FALSE(cron.AddFunc("0 */1 * * * *", "flush", [&] { ++runs; }));
  int started = 0;
  for (int minute = 1; minute <= 180; ++minute) {
    clock.Advance(kMinute);
    started += cron.RunDue();
  }
  EXPECT_EQ(started, 180);
  EXPECT_TRUE(AwaitTrueWithin(30s, [&] { return runs == 180; })) << runs;
}

TEST(CronScheduleTest, ExpressionsThatDoNotRead) {
  for (const char* expr : {
           "",
           "0 0 3 * *",
           "0 0 3 * * * *",
           "60 * * * * *",
           "* 60 * * * *",
           "* * 24 * * *",
           "* * * 0 * *",
           "* * * 32 * *",
           "* * * * 0 *",
           "* * * * 13 *",
           "* * * * * 7",
           "*/0 * * * * *",
           "5-3 * * * * *",
           "1,,2 * * * * *",
           "1, * * * * *",
           "-1 * * * * *",
           "x * * * * *",
           "*/x * * * * *",
           "1-2-3 * * * * *",
           "? * * * * *",
           "*/ * * * * *",
           "1/5 * * * * *",
           "+1 * * * * *",
           "0 0 3 * JAN *",
       }) {
    auto [schedule, err] = CronSchedule::Parse(expr);
    EXPECT_TRUE(err) << '"' << expr << '"';
  }
  auto [schedule, err] = CronSchedule::Parse("  0\t0  3 * * *  ");
  EXPECT_FALSE(err) << "blanks and tabs between fields: " << err.message();
}

// What the scheduler started: runs counted per job as their threads begin.
struct Runs {
  std::atomic<int> clean{0};
  std::atomic<int> flush{0};
};

// The two schedules of the process on a clock the test sets: the clock
// starts just before 03:00 and each step is one look at the clock.
TEST(CronTest, DueRunsStartAtTheirSecondsOnTheSetClock) {
  ManualClock clock(CronLocal(2026, 12, 16, 2, 59, 58));
  Runs runs;
  Cron cron(clock.AsClock());
  ASSERT_FALSE(cron.AddFunc("0 0 3 * * *", "clean", [&] { ++runs.clean; }));
  ASSERT_FALSE(cron.AddFunc("0 */1 * * * *", "flush", [&] { ++runs.flush; }));

  struct Step {
    Time now;
    int started;
    int clean;  // runs of each job so far
    int flush;
  };
  for (const Step& s : std::vector<Step>{
           {CronLocal(2026, 12, 16, 2, 59, 59), 0, 0, 0},
           {CronLocal(2026, 12, 16, 3, 0, 0), 2, 1, 1},
           {CronLocal(2026, 12, 16, 3, 0, 0, 500), 0, 1, 1},  // once per due second
           {CronLocal(2026, 12, 16, 3, 0, 59, 999), 0, 1, 1},
           {CronLocal(2026, 12, 16, 3, 1, 0, 2), 1, 1, 2},  // a late look still starts it
           {CronLocal(2026, 12, 16, 3, 5, 30), 1, 1, 3},    // four due seconds passed: one run
           {CronLocal(2026, 12, 16, 3, 6, 0), 1, 1, 4},
           {CronLocal(2026, 12, 17, 2, 59, 0), 1, 1, 5},
           {CronLocal(2026, 12, 17, 3, 0, 0), 2, 2, 6},
       }) {
    clock.Advance(s.now.Sub(clock.Now()));
    EXPECT_EQ(cron.RunDue(), s.started) << DateTimeString3(s.now);
    EXPECT_TRUE(AwaitTrueWithin(30s, [&] { return runs.clean == s.clean && runs.flush == s.flush; }))
        << DateTimeString3(s.now) << ": clean " << runs.clean << ", flush " << runs.flush;
  }
}

// A clock set back (a corrected system clock) reschedules from the new
// time: the job is due again at its next second instead of hours later.
TEST(CronTest, ClockSetBackReschedulesFromTheNewTime) {
  ManualClock clock(CronLocal(2026, 12, 16, 2, 59, 59));
  std::atomic<int> clean{0};
  Cron cron(clock.AsClock());
  ASSERT_FALSE(cron.AddFunc("0 0 3 * * *", "clean", [&] { ++clean; }));
  clock.Advance(1s);
  EXPECT_EQ(cron.RunDue(), 1);
  clock.Advance(-10min);  // 02:50:00
  EXPECT_EQ(cron.RunDue(), 0);
  clock.Advance(10min);  // 03:00:00 once more
  EXPECT_EQ(cron.RunDue(), 1);
  EXPECT_TRUE(AwaitTrueWithin(30s, [&] { return clean == 2; })) << clean;
}

// Runs are not serialised: a run still busy when the next second is due
// goes on beside the new one, each on its own thread.
TEST(CronTest, RunsOfOneJobOverlap) {
  ManualClock clock(CronLocal(2026, 12, 16, 10, 0, 59));
  Gate release;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> ended{0};
  std::atomic<int> other{0};
  Cron cron(clock.AsClock());
  ASSERT_FALSE(cron.AddFunc("0 */1 * * * *", "slow", [&] {
    int now_running = ++running;
    int seen = most;
    while (now_running > seen && !most.compare_exchange_weak(seen, now_running)) {
    }
    release.Wait();
    --running;
    ++ended;
  }));
  ASSERT_FALSE(cron.AddFunc("* * * * * *", "other", [&] { ++other; }));
  for (int minute = 1; minute <= 3; ++minute) {
    clock.Advance(1min);
    EXPECT_EQ(cron.RunDue(), 2);
  }
  EXPECT_TRUE(AwaitTrueWithin(30s, [&] { return running == 3; })) << "running: " << running;
  // The other job was not held up behind the busy runs.
  EXPECT_TRUE(AwaitTrueWithin(30s, [&] { return other == 3; })) << other;
  release.Open();
  EXPECT_TRUE(AwaitTrueWithin(30s, [&] { return ended == 3; })) << ended;
  EXPECT_EQ(most, 3);
}

// A job added to run alone: a due run that finds the previous one still
// going is skipped and logged, and the next due run after it ended starts.
TEST(CronTest, ARunAloneJobSkipsTheRunsDueWhileItGoes) {
  ManualClock clock(CronLocal(2026, 12, 16, 10, 0, 59));
  Gate release;
  std::atomic<int> running{0};
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  Cron cron(clock.AsClock());
  ASSERT_FALSE(cron.AddFunc(
      "0 */1 * * * *", "flush-alone",
      [&] {
        ++running;
        if (++started == 1) release.Wait();
        --running;
        ++ended;
      },
      Cron::Overlap::kSkip));
  testing::LogCapture log;
  clock.Advance(1s);
  EXPECT_EQ(cron.RunDue(), 1);
  EXPECT_TRUE(AwaitTrueWithin(30s, [&] { return running == 1; }));
  for (int minute = 1; minute <= 2; ++minute) {
    clock.Advance(1min);
    EXPECT_EQ(cron.RunDue(), 0) << "minute " << minute;
  }
  EXPECT_EQ(started, 1);
  EXPECT_NE(log.log().Find("flush-alone").message.find("跳过"), std::string::npos);
  release.Open();
  EXPECT_TRUE(AwaitTrueWithin(30s, [&] { return ended == 1; }));
  // The flag drops just after the body ends: a minute due in between is
  // still skipped, a later one starts. Every run launched must end before
  // the counters it writes go out of scope.
  int launched = 1;
  EXPECT_TRUE(AwaitTrueWithin(30s, [&] {
    clock.Advance(1min);
    launched += cron.RunDue();
    return launched >= 2;
  }));
  EXPECT_TRUE(AwaitTrueWithin(30s, [&] { return ended == launched; })) << ended << " of " << launched;
}

// A run that faults ends alone: its crash dump names the job, and the
// schedule keeps starting runs.
TEST(CronTest, FaultingRunIsDumpedAndTheScheduleGoesOn) {
  ManualClock clock(CronLocal(2026, 12, 16, 10, 0, 59));
  std::atomic<int> runs{0};
  std::atomic<int> completed{0};
  Cron cron(clock.AsClock());
  ASSERT_FALSE(cron.AddFunc("0 * * * * *", "flush-test", [&] {
    if (++runs == 1) Panic(AnyValue("run fault"));
    ++completed;
  }));
  const std::string dump = PanicDumpFileName(PanicDumpCount() + 1);
  clock.Advance(1s);
  EXPECT_EQ(cron.RunDue(), 1);
  // The dump is written in pieces: wait for the job's name beside the fault.
  EXPECT_TRUE(AwaitTrueWithin(30s,
                              [&] {
                                const std::string text = testing::ReadFileText(dump);
                                return text.find("run fault") != std::string::npos &&
                                       text.find("cron job flush-test") != std::string::npos;
                              }))
      << dump << ": " << testing::ReadFileText(dump);
  clock.Advance(1min);
  EXPECT_EQ(cron.RunDue(), 1);
  EXPECT_TRUE(AwaitTrueWithin(30s, [&] { return completed == 1; }));
  std::filesystem::remove(dump);
}

TEST(CronTest, BadExpressionAddsNothing) {
  ManualClock clock(CronLocal(2026, 12, 16, 10, 0, 59));
  Cron cron(clock.AsClock());
  Error err = cron.AddFunc("0 0 3 * *", "five fields", [] {});
  EXPECT_TRUE(err);
  EXPECT_NE(err.message().find("0 0 3 * *"), std::string::npos) << err.message();
  clock.Advance(1min);
  EXPECT_EQ(cron.RunDue(), 0);
}

// The driver thread looks at the clock after each of its whole seconds, so
// setting the clock to a due second is enough for the run to start.
TEST(CronTest, StartedSchedulerFollowsTheSetClock) {
  ManualClock clock(CronLocal(2026, 12, 16, 2, 59, 59));
  std::atomic<int> clean{0};
  Cron cron(clock.AsClock());
  ASSERT_FALSE(cron.AddFunc("0 0 3 * * *", "clean", [&] { ++clean; }));
  cron.Start();
  cron.Start();  // a second start adds no driver
  clock.Advance(1s);
  EXPECT_TRUE(AwaitTrueWithin(30s, [&] { return clean == 1; }));
  clock.Advance(1min);
  cron.Stop();
  EXPECT_EQ(clean, 1);
  EXPECT_EQ(cron.RunDue(), 0) << "03:01 is not due for the daily job";
}

}  // namespace
}  // namespace gnss
