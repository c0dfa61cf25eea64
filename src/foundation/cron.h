// A small cron scheduler for the jobs that run on a fixed schedule for the
// whole process: six-field expressions (second, minute, hour, day of
// month, month, day of week) evaluated on the local wall clock, and a
// scheduler that starts every due run on a new guarded thread without waiting
// for the previous run of the same job. CronSchedule is an immutable value;
// Cron is thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "foundation/result.h"
#include "foundation/time_value.h"

namespace gnss {

// One parsed expression. Each field is a comma-separated list of items:
// "*" (every value), "*/n" (every n-th value from the field's first), a
// number, or a range "a-b". Ranges: seconds and minutes 0-59, hours 0-23,
// days 1-31, months 1-12, weekdays 0-6 with 0 for Sunday. When both the day
// of month and the day of week are restricted (neither is "*"), a day that
// matches either is due, as in the classic cron.
class CronSchedule {
 public:
  // An error names the first field that does not read.
  static Result<CronSchedule> Parse(std::string_view expr);

  // Whether the wall-clock fields (in the time's own zone) are due.
  bool Matches(const CivilTime& c) const;
  // The first whole second after `after` whose wall clock in `zone` is due;
  // the zero time when none falls within the next five years (a day that
  // never comes, such as 30 February).
  Time Next(const Time& after, const Zone* zone) const;

  CronSchedule() = default;

 private:
  bool DayMatches(const CivilTime& c) const;

  // Bit v is set when value v is due.
  uint64_t seconds_ = 0;
  uint64_t minutes_ = 0;
  uint64_t hours_ = 0;
  uint64_t days_ = 0;    // 1..31
  uint64_t months_ = 0;  // 1..12
  uint64_t weekdays_ = 0;
  bool any_day_ = true;
  bool any_weekday_ = true;
};

class Cron {
 public:
  // Schedules are read on the local zone; the clock (the real one by
  // default) is read at every look and when a job is added.
  explicit Cron(Clock clock = nullptr, const Zone* zone = Zone::Local());
  // Stops the driver thread; runs already started go on to their end.
  ~Cron();
  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;

  // Adds a job due by the expression from the next due second on; `name`
  // goes into the crash dump of a run that faults. Any thread, before or
  // after Start.
  Error AddFunc(std::string_view expr, std::string name, std::function<void()> job);

  // Starts the driver thread: it looks at the clock just after every whole
  // second of it. A second call does nothing.
  void Start();
  // Ends the driver thread and waits for it; runs already started go on.
  void Stop();

  // One look at the clock: starts one run of every job whose due second has
  // come since the last look (one run however many of its due seconds passed,
  // so a clock that jumps ahead does not start a burst), and sets its next due
  // second after now. A clock that went back reschedules every job from now.
  // The number of runs started. The driver thread calls it; so may tests that
  // drive the scheduler with a clock of their own instead of Start.
  int RunDue();

 private:
  struct Job {
    CronSchedule schedule;
    std::string name;
    std::shared_ptr<const std::function<void()>> fn;  // shared with its running threads
    Time next;
  };

  void DriverLoop();

  const Clock clock_;
  const Zone* const zone_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Job> jobs_;  // guarded by mu_
  Time last_look_;         // guarded by mu_; zero before the first look
  bool stopping_ = false;  // guarded by mu_
  std::thread driver_;     // the owner's: Start and Stop
};

}  // namespace gnss
