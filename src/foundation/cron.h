// A small cron scheduler for the jobs that run on a fixed schedule for the
// whole process: six-field expressions (second, minute, hour, day of
// month, month, day of week) evaluated on the local wall clock, and a
// scheduler that starts every due run on a new guarded thread, without
// waiting for the previous run of the same job unless the job is added as
// one that runs alone. CronSchedule is an immutable value;
// Cron is thread-safe.
#pragma once

#include <atomic>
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
  // The first whole second after `after` whose wall clock in `zone` is due:
  // every real second counts once, so a wall-clock time shown twice when the
  // clock falls back is due twice, and one skipped when it springs forward
  // is not due. The zero time when none falls within the next five years (a
  // day that never comes, such as 30 February).
  Time Next(const Time& after, const Zone* zone) const;

  CronSchedule() = default;

 private:
  bool DayMatches(const CivilTime& c) const;
  // The first wall-clock time after c (which is not due) that may be due.
  CivilTime NextWallCandidate(const CivilTime& c) const;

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

  // Whether a due run may start while the job's previous run still goes on.
  enum class Overlap {
    kAllow,  // every due run starts on a thread of its own
    kSkip,   // a due run that finds the previous one going is skipped and logged
  };

  // Adds a job due by the expression from the next due second on; `name`
  // goes into the crash dump of a run that faults and into the line of a
  // skipped run. Any thread, before or after Start.
  Error AddFunc(std::string_view expr, std::string name, std::function<void()> job, Overlap overlap = Overlap::kAllow);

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
    // With Overlap::kSkip: set while a run goes on (shared with that run).
    std::shared_ptr<std::atomic<bool>> walking;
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
