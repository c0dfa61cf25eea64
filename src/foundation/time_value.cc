/*
 * Converts between Unix instants and calendar fields, reads fixed-width date texts and hands out
 * the zones that both rely on. A Time stores Unix seconds, nanoseconds and a zone pointer;
 * wall-clock fields are worked out on demand. Civil adds the zone's offset to the seconds and
 * splits the sum with CivilFromDays, while FromCivil goes back through DaysFromCivil and has to
 * search for the offset. Zones are made on first use and kept, so a Time can hold a bare pointer.
 */
#include "foundation/time_value.h"

#include <time.h>

#include <cstdlib>

#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>

#include "foundation/no_destructor.h"
#include "foundation/zone_rule.h"

namespace gnss {
namespace {

// Rounds towards negative infinity, where C++ division cuts towards zero: FloorDiv(-1, 86400) is
// -1, so the second before the epoch falls on the day before it.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

// Counts years from March, which puts the leap day last, in eras of 400 years or 146097 days.
// 1970-01-01 becomes year 1969, era 4, year 369 of the era, day 306: 584388 + 135080 - 719468 = 0.
// The month must be 1 to 12.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // (153 * mp + 2) / 5 gives the days before each month counted from March: 0, 31, 61, 92 and so
  // on.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* year, unsigned* month, unsigned* day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days before dividing by 365. On the era's last day, 146096,
  // they leave 145999 and so year 399; a plain division would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // 0 is March and 11 is February; January and February therefore belong to the next calendar
  // year.
  const unsigned mp = (5 * doy + 2) / 153;
  *day = doy - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = y + (*month <= 2);
}

bool IsLeapYear(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Keeps the table index in range.
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

namespace {

// The n digits at pos as a number, or -1 when any is not an ASCII digit.
int FixedDigits(std::string_view text, size_t pos, size_t n) {
  int value = 0;
  // No bounds check here: callers must test the text's length first.
  for (size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::optional<CivilDateTime> ReadCivilDate(std::string_view text) {
  // The length test must come first, since it guards the indexing after it.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const int year = FixedDigits(text, 0, 4);
  const int month = FixedDigits(text, 5, 2);
  const int day = FixedDigits(text, 8, 2);
  // An unreadable field is -1 and fails these tests too. The year 0000 passes; 2023-02-29 does
  // not, as that February has 28 days.
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return std::nullopt;
  CivilDateTime out;
  out.year = year;
  out.month = static_cast<unsigned>(month);
  out.day = static_cast<unsigned>(day);
  return out;
}

std::optional<CivilDateTime> ReadCivilDateTime(std::string_view text) {
  if (text.size() != 19 || text[10] != ' ' || text[13] != ':' || text[16] != ':') return std::nullopt;
  std::optional<CivilDateTime> out = ReadCivilDate(text.substr(0, 10));
  if (!out) return std::nullopt;
  out->hour = FixedDigits(text, 11, 2);
  out->minute = FixedDigits(text, 14, 2);
  out->second = FixedDigits(text, 17, 2);
  // Catches the -1 of unreadable digits; a leap second written as 60 is refused.
  if (out->hour < 0 || out->hour > 23 || out->minute < 0 || out->minute > 59 || out->second < 0 || out->second > 59) {
    return std::nullopt;
  }
  return out;
}

Zone::Zone(Kind kind, std::string name, int offset, std::unique_ptr<const ZoneRule> rule)
    : kind_(kind), name_(std::move(name)), offset_(offset), rule_(std::move(rule)) {}

// Defined here because destroying rule_ needs the complete ZoneRule, which the header only
// declares.
Zone::~Zone() = default;

// One object for all callers matters because Time's operator== compares zone pointers.
const Zone* Zone::Utc() {
  static NoDestructor<const Zone> utc(Kind::kUtc, "UTC", 0, nullptr);
  return &utc.get();
}

const Zone* Zone::Local() {
  // Offsets of the local zone come from the zone file's table, read here
  // once: the C library's conversion takes a process-wide lock and, after
  // the file's last transition, parses the zone's rule text on every call,
  // which showed in every date-time cell of a listing. The table gives the
  // C library's own answers; where it cannot (a daylight-saving rule after
  // the last transition, a TZ that names no file) the C library is asked.
  static NoDestructor<const Zone> local(Kind::kLocal, "Local", 0, [] {
    // localtime_r need not read TZ itself, so the C library's zone is set up before any fallback
    // to it.
    tzset();
    return ZoneRule::FromFile(ZoneRule::FileForTz(std::getenv("TZ")));
  }());
  return &local.get();
}

const Zone* Zone::Fixed(std::string_view name, int offset_seconds) {
  struct FixedZones {
    std::mutex mu;
    std::map<std::pair<std::string, int>, std::unique_ptr<Zone>> zones;  // guarded by mu
  };
  static NoDestructor<FixedZones> fixed;
  // Held over lookup and insertion, so two threads cannot make two zones for one key. Entries are
  // never erased, so the pointer stays valid after the lock is released.
  std::lock_guard lock(fixed->mu);
  auto key = std::make_pair(std::string(name), offset_seconds);
  auto it = fixed->zones.find(key);
  if (it == fixed->zones.end()) {
    it = fixed->zones.emplace(key, std::make_unique<Zone>(Kind::kFixed, std::string(name), offset_seconds, nullptr))
             .first;
  }
  return it->second.get();
}

int Zone::OffsetAt(int64_t unix_seconds) const {
  switch (kind_) {
    case Kind::kUtc:
      return 0;
    case Kind::kFixed:
      return offset_;
    case Kind::kLocal: {
      if (int offset = 0; rule_ && rule_->OffsetAt(unix_seconds, &offset)) return offset;
      time_t t = static_cast<time_t>(unix_seconds);
      struct tm tm_value {};
      // An instant the C library cannot convert is treated as UTC.
      if (localtime_r(&t, &tm_value) == nullptr) return 0;
      return static_cast<int>(tm_value.tm_gmtoff);
    }
  }
  return 0;
}

std::string Zone::AbbreviationAt(int64_t unix_seconds) const {
  switch (kind_) {
    case Kind::kUtc:
      return "UTC";
    case Kind::kFixed:
      return name_;
    case Kind::kLocal: {
      // The abbreviation comes from the C library even when rule_ supplies the offset.
      time_t t = static_cast<time_t>(unix_seconds);
      struct tm tm_value {};
      if (localtime_r(&t, &tm_value) == nullptr || tm_value.tm_zone == nullptr) return "UTC";
      return tm_value.tm_zone;
    }
  }
  return "UTC";
}

Time Time::Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec), Zone::Local());
}

Time Time::FromUnix(int64_t seconds, int64_t nanoseconds, const Zone* zone) {
  // Must run before the nanoseconds are reduced, as both lines need the original value. 0 s and -1
  // ns become -1 s and 999999999 ns.
  seconds += FloorDiv(nanoseconds, 1000000000);
  nanoseconds -= FloorDiv(nanoseconds, 1000000000) * 1000000000;
  return Time(seconds, static_cast<int32_t>(nanoseconds), zone);
}

Time Time::FromUnixMilli(int64_t milliseconds, const Zone* zone) {
  return FromUnix(FloorDiv(milliseconds, 1000), (milliseconds - FloorDiv(milliseconds, 1000) * 1000) * 1000000, zone);
}

Time Time::FromCivil(int year, int month, int day, int hour, int minute, int second, int nanosecond, const Zone* zone) {
  // Normalise the month first so that day arithmetic starts from a valid month.
  int64_t m0 = static_cast<int64_t>(month) - 1;
  // Month 0 gives m0 = -1, hence December of the year before.
  int64_t y = year + FloorDiv(m0, 12);
  m0 -= FloorDiv(m0, 12) * 12;
  // The day is a plain offset from the first of the month, so day 0 is the last day of the
  // previous month.
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(m0 + 1), 1) + day - 1;
  int64_t wall = days * 86400 + static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(minute) * 60 + second;
  wall += FloorDiv(nanosecond, 1000000000);
  int64_t nanos = nanosecond - FloorDiv(nanosecond, 1000000000) * 1000000000;
  const Zone* effective = zone != nullptr ? zone : Zone::Utc();
  // The offset depends on the instant we are looking for; two lookups settle
  // it except inside a transition gap, where the later offset wins.
  int offset = effective->OffsetAt(wall);
  int64_t unix = wall - offset;
  int offset2 = effective->OffsetAt(unix);
  // Where the offset goes from -5 h to -4 h at 07:00 UTC, a wall time of 03:30 first takes -5 h,
  // giving 08:30 UTC. There -4 h holds, and 07:30 UTC is the answer. If offset2 fails at its own
  // instant, the first offset is kept.
  if (offset2 != offset) {
    unix = wall - offset2;
    if (effective->OffsetAt(unix) != offset2) unix = wall - offset;
  }
  // Keeps a null zone as null, so the result is not == to the same instant made with Zone::Utc().
  return Time(unix, static_cast<int32_t>(nanos), zone);
}

int64_t Time::UnixMilli() const {
  // nanos_ is never negative, so times before 1970 round down: -1 s with 999000000 ns is -1 ms.
  return seconds_ * 1000 + nanos_ / 1000000;
}
int64_t Time::UnixNano() const {
  // Fits 64 bits only within about 292 years of 1970.
  return seconds_ * 1000000000 + nanos_;
}

CivilTime Time::Civil() const {
  CivilTime c;
  c.offset = EffectiveZone()->OffsetAt(seconds_);
  // Instants near the limits of the second count (any JSON integer can name
  // one) keep to the representable range instead of overflowing.
  int64_t wall = 0;
  if (__builtin_add_overflow(seconds_, static_cast<int64_t>(c.offset), &wall)) {
    wall = seconds_ < 0 ? INT64_MIN : INT64_MAX;
  }
  int64_t days = FloorDiv(wall, 86400);
  int64_t secs = wall % 86400;
  if (secs < 0) secs += 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  c.year = static_cast<int>(y);
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nanosecond = nanos_;
  // Day 0 gives 11 % 7 = 4, Thursday; adding 11 rather than 4 keeps the sum positive for negative
  // remainders.
  c.weekday = static_cast<int>((days % 7 + 11) % 7);  // 1970-01-01 was a Thursday
  c.year_day = static_cast<int>(days - DaysFromCivil(y, 1, 1)) + 1;
  return c;
}

Time Time::In(const Zone* zone) const {
  return Time(seconds_, nanos_, zone);
}

Time Time::Add(Duration d) const {
  int64_t ns = d.count();
  int64_t secs = seconds_ + ns / 1000000000;
  // The sum lies between -999999999 and 1999999998, so one carry is enough. 0.2 s plus -0.5 s
  // gives -300000000, which becomes 700000000 with one second borrowed.
  int64_t nanos = nanos_ + ns % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  } else if (nanos >= 1000000000) {
    nanos -= 1000000000;
    ++secs;
  }
  return Time(secs, static_cast<int32_t>(nanos), zone_);
}

Duration Time::Sub(const Time& other) const {
  return Duration((seconds_ - other.seconds_) * 1000000000 + (nanos_ - other.nanos_));
}

bool Time::Before(const Time& other) const {
  return seconds_ < other.seconds_ || (seconds_ == other.seconds_ && nanos_ < other.nanos_);
}

std::string Time::String() const {
  CivilTime c = Civil();
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (c.nanosecond != 0) {
    // Padding to nine digits keeps leading zeros: 50000000 ns prints as ".05".
    std::string frac = fmt::format("{:09d}", c.nanosecond);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  int off = c.offset;
  char sign = off < 0 ? '-' : '+';
  // The sign is split off so that hours and minutes both print positive: -12600 gives "-0330".
  if (off < 0) off = -off;
  out += fmt::format(" {}{:02d}{:02d} {}", sign, off / 3600, off / 60 % 60, EffectiveZone()->AbbreviationAt(seconds_));
  return out;
}

}  // namespace gnss
