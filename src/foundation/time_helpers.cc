/*
 * Converts between time values and text, fills time placeholders in templates and finds the start
 * of fixed-length time slots. Formatting takes the calendar fields from Civil() and writes them
 * through PutDigits into a caller's or a stack buffer. Parsing goes the other way: TryStrToTime
 * offers the text to one layout after another, and ParseLayout accepts only a complete match. Slot
 * starts are worked out in Unix seconds and then pass through LocationCopy, which picks the zone
 * of the result. The one object kept between calls is the epoch reference, built on first use.
 */
#include "foundation/time_helpers.h"

#include <array>

#include "foundation/format.h"
#include "foundation/text_tools.h"

namespace gnss {
namespace {

// 1970-01-01 00:00:00 UTC in the local zone, compared exactly by LocationCopy.
const Time& EpochReference() {
  static const Time epoch = Time::FromUnix(0, 0, Zone::Local());
  return epoch;
}

// Writes the decimal digits of value (negative as 0), at least `width` of
// them, and returns the position after them.
char* PutDigits(char* out, int value, int width) {
  // Digits come out lowest first, so they are collected here and copied out backwards. The width
  // is a minimum and never cuts: 5 at width 2 gives "05", 12024 at width 4 gives "12024".
  char buf[12];
  int n = 0;
  unsigned v = value < 0 ? 0u : static_cast<unsigned>(value);
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && n < 11);
  for (int i = n; i < width; ++i) *out++ = '0';
  while (n > 0) *out++ = buf[--n];
  return out;
}

// "2024-03-05 07:08:09" (a longer year when it needs one); at most 27 bytes.
char* PutSecondsForm(char* out, const CivilTime& c) {
  // The sign is written separately because PutDigits would turn a negative year into 0; year -44
  // becomes "-0044".
  if (c.year < 0) *out++ = '-';
  out = PutDigits(out, c.year < 0 ? -c.year : c.year, 4);
  *out++ = '-';
  out = PutDigits(out, c.month, 2);
  *out++ = '-';
  out = PutDigits(out, c.day, 2);
  *out++ = ' ';
  out = PutDigits(out, c.hour, 2);
  *out++ = ':';
  out = PutDigits(out, c.minute, 2);
  *out++ = ':';
  return PutDigits(out, c.second, 2);
}

// One layout of TryStrToTime: Y four-digit year, M and D two-digit month and
// day, h one- or two-digit hour, m two-digit minute, s two-digit second with
// an optional fraction; every other character must appear as it stands.
constexpr std::array<std::string_view, 8> kLayouts = {
    "Y-M-D h:m:s", "Y-M-D h:m:s", "Y/M/D h:m:s", "Y-M-D/h:m:s", "Y-M-DTh:m:sZ", "YMDhms", "Y/M/D", "Y-M-D",
};

// Reads exactly `width` digits at *pos. Position and value change only on success.
bool ReadFixed(std::string_view text, size_t* pos, int width, int* value) {
  if (*pos + static_cast<size_t>(width) > text.size()) return false;
  int v = 0;
  for (int k = 0; k < width; ++k) {
    char c = text[*pos + static_cast<size_t>(k)];
    if (!IsAsciiDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  *pos += static_cast<size_t>(width);
  *value = v;
  return true;
}

// Walks layout and text side by side and writes *out only after the whole text has matched and the
// ranges hold. Fields the layout lacks keep their initial values, so a date alone means midnight.
bool ParseLayout(std::string_view layout, std::string_view text, const Zone* zone, Time* out) {
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0, nanos = 0;
  size_t pos = 0;
  for (char code : layout) {
    switch (code) {
      case 'Y':
        if (!ReadFixed(text, &pos, 4, &year)) return false;
        break;
      case 'M':
        if (!ReadFixed(text, &pos, 2, &month)) return false;
        break;
      case 'D':
        if (!ReadFixed(text, &pos, 2, &day)) return false;
        break;
      case 'h':
        if (pos >= text.size() || !IsAsciiDigit(text[pos])) return false;
        hour = text[pos++] - '0';
        // A second digit is always taken when present. In the layout without separators
        // "20240305070809" therefore reads as 07:08:09, and a one-digit hour cannot be told apart
        // there.
        if (pos < text.size() && IsAsciiDigit(text[pos])) hour = hour * 10 + (text[pos++] - '0');
        break;
      case 'm':
        if (!ReadFixed(text, &pos, 2, &minute)) return false;
        break;
      case 's':
        if (!ReadFixed(text, &pos, 2, &second)) return false;
        // A fraction may follow any seconds field; digits past nanoseconds are ignored.
        if (pos + 1 < text.size() && text[pos] == '.' && IsAsciiDigit(text[pos + 1])) {
          ++pos;
          int digits = 0;
          while (pos < text.size() && IsAsciiDigit(text[pos])) {
            // Nine digits at most keep nanos within an int.
            if (digits < 9) {
              nanos = nanos * 10 + (text[pos] - '0');
              ++digits;
            }
            ++pos;
          }
          // Scales a short fraction to nanoseconds: ".25" leaves nanos at 25 after two digits, and
          // seven more steps make it 250000000.
          for (; digits < 9; ++digits) nanos *= 10;
        }
        break;
      default:
        if (pos >= text.size() || text[pos] != code) return false;
        ++pos;
        break;
    }
  }
  // Left-over text rejects the layout, so "Y-M-D" cannot accept a date with a time behind it and
  // silently drop the time.
  if (pos != text.size()) return false;
  // The month is tested first, so DaysInMonth is asked only about months 1 to 12. A leap second
  // written as 60 is refused.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 || second > 59) {
    return false;
  }
  *out = Time::FromCivil(year, month, day, hour, minute, second, nanos, zone);
  return true;
}

// Works in place, unlike the function of the same name in text_tools.h; a std::string variable as
// first argument selects this one. The placeholder must not be empty, since the search would then
// never move on.
void ReplaceAll(std::string& text, std::string_view placeholder, std::string_view value) {
  size_t pos = text.find(placeholder);
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  while (pos != std::string::npos) {
    out.append(text, from, pos - from);
    out.append(value);
    from = pos + placeholder.size();
    pos = text.find(placeholder, from);
  }
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

std::string Digits(int value, int width) {
  char buf[16];
  return std::string(buf, static_cast<size_t>(PutDigits(buf, value, width) - buf));
}

}  // namespace

std::string NowString() {
  return DateTimeString(Time::Now());
}

std::string DateTimeString(const Time& t) {
  char buf[kDateTimeString3Max];
  return std::string(buf, static_cast<size_t>(PutSecondsForm(buf, t.Civil()) - buf));
}

// The zero time gives an empty text here, while DateTimeString formats it like any other.
std::string DateTimeString2(const Time& t) {
  return t.IsZero() ? std::string() : DateTimeString(t);
}

std::string DateTimeString3(const Time& t) {
  char buf[kDateTimeString3Max];
  return std::string(buf, FormatDateTimeString3(t, buf));
}

// Writes no terminating NUL and returns the length, 0 for the zero time. The buffer's size is not
// checked; the caller above provides kDateTimeString3Max bytes.
size_t FormatDateTimeString3(const Time& t, char* out) {
  if (t.IsZero()) return 0;
  CivilTime c = t.Civil();
  char* end = PutSecondsForm(out, c);
  int millis = c.nanosecond / 1000000;
  // Milliseconds are cut, not rounded: 250 ms ends in ".25", 5 ms in ".005", and less than 1 ms
  // adds nothing. As millis is not 0 here, the loop dropping zeros stops at a digit before it
  // reaches the point.
  if (millis != 0) {
    *end++ = '.';
    end = PutDigits(end, millis, 3);
    while (end[-1] == '0') --end;
  }
  return static_cast<size_t>(end - out);
}

Time TryStrToTime(std::string_view text, const Zone* zone, const Time& fallback) {
  if (text.empty()) return fallback;
  Time parsed;
  for (std::string_view layout : kLayouts) {
    if (ParseLayout(layout, text, zone, &parsed)) return parsed;
  }
  return fallback;
}

std::string ParseTimeFmt(std::string_view tmpl, const Time& t) {
  std::string out(tmpl);
  if (out.find_first_of("$#") == std::string::npos) return out;
  const CivilTime c = t.Civil();
  const std::string year = Digits(c.year, 4);
  const std::string yy = Digits(c.year % 100, 2);
  const std::string month = Digits(c.month, 2);
  const std::string day = Digits(c.day, 2);
  const std::string hour = Digits(c.hour, 2);
  const std::string minute = Digits(c.minute, 2);
  const std::string second = Digits(c.second, 2);
  const std::string doy = Digits(c.year_day, 3);
  // Hours 0 to 23 become the letters "a" to "x".
  const std::string hc(1, static_cast<char>('a' + c.hour));
  // Integer division rounds down to the quarter hour: minute 37 gives 37 / 15 * 15 = 30.
  const std::string quarter = Digits(c.minute / 15 * 15, 2);
  const std::string timeid = hour + minute + second;
  // Each placeholder is replaced in turn, in this order.
  const std::pair<std::string_view, const std::string*> steps[] = {
      {"$yyyy$", &year},  {"#yyyy#", &year},  {"$yy$", &yy},         {"#yy#", &yy},         {"$mm$", &month},
      {"#mm#", &month},   {"$dd$", &day},     {"#dd#", &day},        {"$hh$", &hour},       {"#hh#", &hour},
      {"$mi$", &minute},  {"#mi#", &minute},  {"#ss#", &second},     {"$ss$", &second},     {"$doy$", &doy},
      {"#doy#", &doy},    {"$hc$", &hc},      {"#hc#", &hc},         {"$HC$", &hc},         {"#HC#", &hc},
      {"#qu#", &quarter}, {"$qu$", &quarter}, {"#timeid#", &timeid}, {"$timeid$", &timeid},
  };
  // Neighbouring placeholders cannot share a marker: in "$yyyy$mm$" the first step uses up the
  // middle "$" and "mm$" stays as text.
  for (const auto& [placeholder, value] : steps) ReplaceAll(out, placeholder, *value);
  return out;
}

std::string DayOfYear(const Time& t) {
  return Digits(t.Civil().year_day, 3);
}

std::string ToHourChr(const Time& t) {
  return std::string(1, static_cast<char>('a' + t.Civil().hour));
}

// True for the zero time and for anything up to the Unix epoch, earlier dates included.
bool TimeIsUnixZero(const Time& t) {
  return t.IsZero() || t.Unix() <= 0;
}

// Gives t in the zone that ref calls for. A ref after the epoch passes on its own zone; a zero ref
// means local time if it has no zone, else UTC. Of the remaining refs, the one equal to
// EpochReference() means local time and the others UTC.
Time LocationCopy(const Time& t, const Time& ref) {
  if (ref.IsZero()) return ref.zone() == nullptr ? t.In(Zone::Local()) : t.In(Zone::Utc());
  if (ref.Unix() > 0) return t.In(ref.zone());
  if (ref == EpochReference()) return t.In(Zone::Local());
  return t.In(Zone::Utc());
}

// Start of the slot k places from the one holding t. With 300 s slots and t at Unix second 1000, n
// is 3, so k = 0 gives 900 and k = 1 gives 1200. Slots count from the Unix epoch, so one-day slots
// start at midnight UTC, not local midnight.
Time FixintervalOffsetTime(const Time& t, Duration interval, int64_t k) {
  // An interval under one second would divide by zero; it counts as one second.
  int64_t s = interval.count() / kSecond.count();
  if (s < 1) s = 1;
  const int64_t n = t.Unix() / s;
  // Far-off slots are held within a range that the calendar arithmetic can take.
  constexpr __int128 kLimit = static_cast<__int128>(1) << 55;  // about a billion years
  // Sum and product are both formed in 128 bits, so a huge k reaches the limits below instead of
  // overflowing first.
  __int128 wide = static_cast<__int128>(s) * (static_cast<__int128>(n) + k);
  if (wide > kLimit) wide = kLimit;
  if (wide < -kLimit) wide = -kLimit;
  const auto start = static_cast<int64_t>(wide);
  return LocationCopy(Time::FromUnix(start, 0, t.zone()), t);
}

}  // namespace gnss
