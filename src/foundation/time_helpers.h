// Date-time text forms, the parsing of date-time texts by a fixed list of
// layouts, date placeholders in names and templates, and the small time
// calculations of the time wheel. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/time_value.h"

namespace gnss {

// The current local time as "2024-03-05 07:08:09".
std::string NowString();
// The time in its own zone as "2024-03-05 07:08:09"; the zero time gives
// "0001-01-01 00:00:00".
std::string DateTimeString(const Time& t);
// "" for the zero time, else as DateTimeString.
std::string DateTimeString2(const Time& t);
// "" for the zero time, else with up to three fraction digits, cut to
// milliseconds, trailing zeros and a bare point dropped ("...07:08:09.5").
std::string DateTimeString3(const Time& t);
// Room for any text of DateTimeString3.
constexpr size_t kDateTimeString3Max = 32;
// DateTimeString3 written into `out` (kDateTimeString3Max bytes); returns its
// length. For callers that format many times into a buffer of their own.
size_t FormatDateTimeString3(const Time& t, char* out);

// Reads a date-time text as a wall-clock time in `zone`, by the first of these
// layouts that reads all of it: "Y-M-D h:m:s", the same with a fraction,
// "Y/M/D h:m:s", "Y-M-D/h:m:s", "Y-M-DTh:m:sZ" (T and Z as letters, still in
// `zone`), fourteen digits "YMDhms", "Y/M/D", "Y-M-D". Gives `fallback` when
// the text is empty or no layout reads it.
Time TryStrToTime(std::string_view text, const Zone* zone, const Time& fallback);

// Replaces the date placeholders ("$yyyy$", "#mm#", "$doy$", "#qu#", ...) by
// fields of the time in its own zone; other text stays.
std::string ParseTimeFmt(std::string_view tmpl, const Time& t);

// The day of the year as three digits, "001" to "366".
std::string DayOfYear(const Time& t);
// One letter for the hour: "a" for 00 to "x" for 23.
std::string ToHourChr(const Time& t);

// True for the zero time and for every time before 1970-01-01 00:00:01 UTC.
bool TimeIsUnixZero(const Time& t);

// The same instant as `t`, in a zone chosen from the reference: the local zone
// for the zero time or the epoch reference, the reference's zone when it lies
// after the epoch, UTC otherwise.
Time LocationCopy(const Time& t, const Time& ref);

// The start of the epoch-aligned slot of `interval` that holds `t`, plus k
// intervals, in t's zone. Intervals under one second count as one second.
Time FixintervalOffsetTime(const Time& t, Duration interval, int64_t k);

}  // namespace gnss
