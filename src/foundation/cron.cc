#include "foundation/cron.h"

#include <algorithm>
#include <utility>

#include "foundation/format.h"
#include "foundation/logger.h"
#include "foundation/panic.h"
#include "foundation/time_helpers.h"

namespace gnss {

namespace {

struct FieldRange {
  const char* name;
  int lo;
  int hi;
};

constexpr FieldRange kFields[6] = {
    {"second", 0, 59},       {"minute", 0, 59}, {"hour", 0, 23},
    {"day of month", 1, 31}, {"month", 1, 12},  {"day of week", 0, 6},
};

// A decimal number of digits only; -1 for anything else (or a huge one).
int ReadNumber(std::string_view text) {
  if (text.empty() || text.size() > 4) return -1;
  int n = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return -1;
    n = n * 10 + (ch - '0');
  }
  return n;
}

uint64_t Bits(int from, int to, int step) {
  uint64_t mask = 0;
  for (int v = from; v <= to; v += step) mask |= uint64_t{1} << v;
  return mask;
}

// One item of a field's list: "*", "*/n", "a" or "a-b". Zero when it does not read.
uint64_t ReadItem(std::string_view item, const FieldRange& range) {
  if (item == "*") return Bits(range.lo, range.hi, 1);
  if (item.starts_with("*/")) {
    int step = ReadNumber(item.substr(2));
    if (step < 1) return 0;
    return Bits(range.lo, range.hi, step);
  }
  size_t dash = item.find('-');
  int from = ReadNumber(item.substr(0, dash));
  int to = dash == std::string_view::npos ? from : ReadNumber(item.substr(dash + 1));
  if (from < range.lo || to > range.hi || from > to) return 0;
  return Bits(from, to, 1);
}

Result<uint64_t> ReadField(std::string_view text, const FieldRange& range) {
  uint64_t mask = 0;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view item =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    uint64_t bits = ReadItem(item, range);
    if (bits == 0) {
      return Fail<uint64_t>(Sprintf("cron: the %s field \"%s\" does not read (values %d-%d)", range.name,
                                    std::string(text), range.lo, range.hi));
    }
    mask |= bits;
    if (comma == std::string_view::npos) return Ok(mask);
    start = comma + 1;
  }
}

bool Has(uint64_t mask, int v) {
  return v >= 0 && v < 64 && ((mask >> v) & 1) != 0;
}

// The first due value from v to hi, or -1.
int NextDue(uint64_t mask, int v, int hi) {
  for (; v <= hi; ++v) {
    if (Has(mask, v)) return v;
  }
  return -1;
}

// Wall-clock fields carried through the calendar arithmetic of UTC, which has
// no gaps: adding to one field and reading the fields back normalises them.
CivilTime Normalised(int year, int month, int day, int hour, int minute, int second) {
  return Time::FromCivil(year, month, day, hour, minute, second, 0, Zone::Utc()).Civil();
}

// The wall-clock fields as seconds on a calendar without offsets.
int64_t WallSeconds(const CivilTime& c) {
  return DaysFromCivil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day)) * 86400 +
         int64_t{c.hour} * 3600 + int64_t{c.minute} * 60 + c.second;
}

// How far the search looks: five years.
constexpr int64_t kSearchSeconds = int64_t{5} * 366 * 86400;
// The longest real-time jump of the search. Zones change their offset at
// most a few times a year, so within a week's jump the offset changes at
// most once, and that change is found (a jump that crossed two changes,
// there and back, could pass over the instants between them).
constexpr int64_t kLongestStep = int64_t{7} * 86400;

}  // namespace

Result<CronSchedule> CronSchedule::Parse(std::string_view expr) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < expr.size()) {
    while (i < expr.size() && (expr[i] == ' ' || expr[i] == '\t')) ++i;
    size_t start = i;
    while (i < expr.size() && expr[i] != ' ' && expr[i] != '\t') ++i;
    if (i > start) fields.push_back(expr.substr(start, i - start));
  }
  if (fields.size() != 6) {
    return Fail<CronSchedule>(Sprintf("cron: \"%s\" has %d fields, not the six of second minute hour day month weekday",
                                      std::string(expr), static_cast<int64_t>(fields.size())));
  }
  CronSchedule s;
  uint64_t* masks[6] = {&s.seconds_, &s.minutes_, &s.hours_, &s.days_, &s.months_, &s.weekdays_};
  for (int f = 0; f < 6; ++f) {
    auto [mask, err] = ReadField(fields[f], kFields[f]);
    if (err) return Fail<CronSchedule>(err.message());
    *masks[f] = mask;
  }
  s.any_day_ = fields[3] == "*";
  s.any_weekday_ = fields[5] == "*";
  return Ok(s);
}

bool CronSchedule::DayMatches(const CivilTime& c) const {
  bool day = Has(days_, c.day);
  bool weekday = Has(weekdays_, c.weekday);
  if (!any_day_ && !any_weekday_) return day || weekday;
  return day && weekday;
}

bool CronSchedule::Matches(const CivilTime& c) const {
  return Has(seconds_, c.second) && Has(minutes_, c.minute) && Has(hours_, c.hour) && Has(months_, c.month) &&
         DayMatches(c);
}

CivilTime CronSchedule::NextWallCandidate(const CivilTime& c) const {
  // Jumps to the next value of the coarsest field that is not due, so a
  // daily job costs a few steps per day passed; no wall-clock time strictly
  // between c and the candidate is due.
  if (!Has(months_, c.month)) return Normalised(c.year, c.month + 1, 1, 0, 0, 0);
  if (!DayMatches(c)) return Normalised(c.year, c.month, c.day + 1, 0, 0, 0);
  if (!Has(hours_, c.hour)) {
    int h = NextDue(hours_, c.hour, 23);
    return h < 0 ? Normalised(c.year, c.month, c.day + 1, 0, 0, 0) : Normalised(c.year, c.month, c.day, h, 0, 0);
  }
  if (!Has(minutes_, c.minute)) {
    int m = NextDue(minutes_, c.minute, 59);
    return m < 0 ? Normalised(c.year, c.month, c.day, c.hour + 1, 0, 0)
                 : Normalised(c.year, c.month, c.day, c.hour, m, 0);
  }
  int sec = NextDue(seconds_, c.second, 59);
  return sec < 0 ? Normalised(c.year, c.month, c.day, c.hour, c.minute + 1, 0)
                 : Normalised(c.year, c.month, c.day, c.hour, c.minute, sec);
}

Time CronSchedule::Next(const Time& after, const Zone* zone) const {
  // The search steps through real instants and matches each one's wall
  // clock, so the hour a fall-back shows twice is due twice and the hour a
  // spring-forward skips not at all. A jump to the next wall-clock candidate
  // is taken in real seconds only while the zone's offset stays: where it
  // changes within the jump, the search goes on from the instant of the
  // change, whose wall clock is read afresh.
  const Zone* shown_in = zone != nullptr ? zone : Zone::Utc();
  int64_t t = after.Unix() + 1;
  const int64_t last = t + kSearchSeconds;
  while (t <= last) {
    const CivilTime c = Time::FromUnix(t, 0, shown_in).Civil();
    if (Matches(c)) return Time::FromUnix(t, 0, zone);
    const int64_t step = std::min(WallSeconds(NextWallCandidate(c)) - WallSeconds(c), kLongestStep);
    int64_t next = t + std::max<int64_t>(step, 1);
    if (shown_in->OffsetAt(next) != c.offset) {
      // The first instant of the new offset, in (t, next].
      int64_t lo = t;
      while (next - lo > 1) {
        const int64_t mid = lo + (next - lo) / 2;
        (shown_in->OffsetAt(mid) == c.offset ? lo : next) = mid;
      }
    }
    t = next;
  }
  return Time();
}

Cron::Cron(Clock clock, const Zone* zone) : clock_(std::move(clock)), zone_(zone) {}

Cron::~Cron() {
  Stop();
}

Error Cron::AddFunc(std::string_view expr, std::string name, std::function<void()> job, Overlap overlap) {
  auto [schedule, err] = CronSchedule::Parse(expr);
  if (err) return err;
  Job entry;
  entry.schedule = schedule;
  entry.name = std::move(name);
  entry.fn = std::make_shared<const std::function<void()>>(std::move(job));
  if (overlap == Overlap::kSkip) entry.walking = std::make_shared<std::atomic<bool>>(false);
  entry.next = schedule.Next(ClockNow(clock_), zone_);
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(entry));
  return Error::None();
}

int Cron::RunDue() {
  const Time now = ClockNow(clock_);
  struct DueRun {
    std::string name;
    std::shared_ptr<const std::function<void()>> fn;
    std::shared_ptr<std::atomic<bool>> walking;
  };
  std::vector<DueRun> due;
  std::vector<std::string> skipped;
  {
    std::lock_guard lock(mu_);
    const bool went_back = !last_look_.IsZero() && now.Before(last_look_);
    last_look_ = now;
    for (Job& job : jobs_) {
      if (went_back) {
        job.next = job.schedule.Next(now, zone_);
        continue;
      }
      if (job.next.IsZero() || now.Before(job.next)) continue;
      job.next = job.schedule.Next(now, zone_);
      // Set here, under the lock, so that the next look sees it even before
      // the run's thread has begun.
      if (job.walking && job.walking->exchange(true)) {
        skipped.push_back(job.name);
        continue;
      }
      due.push_back({job.name, job.fn, job.walking});
    }
  }
  for (const std::string& name : skipped) {
    AppLogger().Warnf("定时任务[%s]上一次运行尚未结束, 本次(%s)跳过", name, DateTimeString(now));
  }
  for (DueRun& run : due) {
    GoFunc2([run = std::move(run)] {
      struct Done {
        const std::shared_ptr<std::atomic<bool>>& walking;
        ~Done() {
          if (walking) walking->store(false);
        }
      } done{run.walking};
      PanicHandlerWithDebugString("cron job " + run.name, *run.fn);
    });
  }
  return static_cast<int>(due.size());
}

void Cron::Start() {
  std::lock_guard lock(mu_);
  if (driver_.joinable() || stopping_) return;
  driver_ = std::thread([this] { PanicHandler([this] { DriverLoop(); }); });
}

void Cron::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (driver_.joinable() && driver_.get_id() != std::this_thread::get_id()) driver_.join();
}

void Cron::DriverLoop() {
  while (true) {
    (void)RunDue();  // the runs went to threads of their own
    // Wake just after the next whole second of the clock; at least a
    // millisecond, so a clock that stands still is not read in a tight loop.
    const Time now = ClockNow(clock_);
    Duration wait = kSecond - Duration(now.Nanosecond());
    wait = std::max(wait, Duration(kMillisecond));
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, wait, [this] { return stopping_; })) return;
  }
}

}  // namespace gnss
