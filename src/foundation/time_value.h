// Time values with their zone, and durations in nanoseconds.
// A Time is a plain value (instant plus zone pointer); zones live for the
// whole process and are immutable, so both are safe to share between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace gnss {

class ZoneRule;

using Duration = std::chrono::nanoseconds;

constexpr Duration kNanosecond{1};
constexpr Duration kMicrosecond{1000};
constexpr Duration kMillisecond{1000 * 1000};
constexpr Duration kSecond{1000 * 1000 * 1000};
constexpr Duration kMinute = kSecond * 60;
constexpr Duration kHour = kMinute * 60;

// A time zone: UTC, the process's local zone (TZ, read by the C library), or
// a fixed offset east of UTC.
class Zone {
 public:
  enum class Kind { kUtc, kLocal, kFixed };

  static const Zone* Utc();
  static const Zone* Local();
  // The same name and offset give the same zone object.
  static const Zone* Fixed(std::string_view name, int offset_seconds);

  Kind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  // Seconds east of UTC at the given Unix second.
  int OffsetAt(int64_t unix_seconds) const;
  // The zone's abbreviation at the given Unix second ("CST", "UTC", ...).
  std::string AbbreviationAt(int64_t unix_seconds) const;

  // rule: the local zone's table, or null.
  Zone(Kind kind, std::string name, int offset, std::unique_ptr<const ZoneRule> rule);
  ~Zone();

 private:
  Kind kind_;
  std::string name_;
  int offset_;
  std::unique_ptr<const ZoneRule> rule_;  // the local zone's table, when its file reads
};

// Broken-down wall-clock fields of a time in its own zone.
struct CivilTime {
  int year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
  int weekday = 1;   // 0 = Sunday
  int year_day = 1;  // 1..366
  int offset = 0;    // seconds east of UTC
};

class Time {
 public:
  // The zero time: January 1 of year 1, 00:00:00 UTC, with no zone.
  Time() = default;

  static Time Now();
  static Time FromUnix(int64_t seconds, int64_t nanoseconds = 0, const Zone* zone = Zone::Local());
  static Time FromUnixMilli(int64_t milliseconds, const Zone* zone = Zone::Local());
  // The instant at which the wall clock of `zone` shows these fields. Fields out
  // of range are normalised (month 13 is January of the next year).
  static Time FromCivil(int year, int month, int day, int hour, int minute, int second, int nanosecond,
                        const Zone* zone);

  bool IsZero() const { return seconds_ == kZeroUnixSeconds && nanos_ == 0; }
  int64_t Unix() const { return seconds_; }
  int64_t UnixMilli() const;
  int64_t UnixNano() const;
  int Nanosecond() const { return nanos_; }
  // Null for the zero time and for times made without a zone.
  const Zone* zone() const { return zone_; }
  // The zone used for wall-clock fields: UTC when none is set.
  const Zone* EffectiveZone() const { return zone_ != nullptr ? zone_ : Zone::Utc(); }

  CivilTime Civil() const;
  int Year() const { return Civil().year; }

  Time In(const Zone* zone) const;
  Time Utc() const { return In(Zone::Utc()); }
  Time Local() const { return In(Zone::Local()); }

  Time Add(Duration d) const;
  Duration Sub(const Time& other) const;
  bool Before(const Time& other) const;
  bool After(const Time& other) const { return other.Before(*this); }
  bool SameInstant(const Time& other) const { return seconds_ == other.seconds_ && nanos_ == other.nanos_; }

  // Exact equality: the same instant and the same zone.
  friend bool operator==(const Time& a, const Time& b) { return a.SameInstant(b) && a.zone_ == b.zone_; }

  // The default text form: "2006-01-02 15:04:05.999999999 -0700 MST".
  std::string String() const;

  static constexpr int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01 00:00:00 UTC

 private:
  Time(int64_t seconds, int32_t nanos, const Zone* zone) : seconds_(seconds), nanos_(nanos), zone_(zone) {}

  int64_t seconds_ = kZeroUnixSeconds;
  int32_t nanos_ = 0;
  const Zone* zone_ = nullptr;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);
void CivilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day);
bool IsLeapYear(int64_t year);
int DaysInMonth(int64_t year, int month);

// A calendar date and time of day as the fixed-width texts write them.
struct CivilDateTime {
  int64_t year = 1;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31, within the month
  int hour = 0;
  int minute = 0;
  int second = 0;
};
// "YYYY-MM-DD" (ReadCivilDate) or "YYYY-MM-DD hh:mm:ss" (ReadCivilDateTime),
// ASCII digits in every place, naming a real date (not 02-30) and time of day
// (hours to 23, minutes and seconds to 59); none for any other text.
std::optional<CivilDateTime> ReadCivilDate(std::string_view text);
std::optional<CivilDateTime> ReadCivilDateTime(std::string_view text);

}  // namespace gnss
