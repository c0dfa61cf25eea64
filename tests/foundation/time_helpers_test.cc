/*
 * Pins down how times are written as text, read back, put into name templates, moved between zones
 * and snapped to interval slots. Wall-clock values are built by one helper in the local zone, so
 * the wanted results hold only while that zone is UTC+8. Where a function can fail or fall back,
 * its table holds inputs just inside and just outside the limits.
 */
#include "foundation/time_helpers.h"

#include <gtest/gtest.h>

#include <string>

namespace gnss {
namespace {

// TZ is pinned to Asia/Shanghai (UTC+8) by the test environment.
Time Local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ns = 0) {
  return Time::FromCivil(y, mo, d, h, mi, s, ns, Zone::Local());
}

TEST(TimeHelpersTest, TextForms) {
  // The fraction of 0.12 s is there to show that the first two text forms leave it out.
  const Time t = Local(2024, 3, 5, 7, 8, 9, 120000000);
  EXPECT_EQ(DateTimeString(t), "2024-03-05 07:08:09");
  // 07:08:09 at UTC+8 is 23:08:09 UTC on the day before.
  EXPECT_EQ(DateTimeString(t.Utc()), "2024-03-04 23:08:09");
  EXPECT_EQ(DateTimeString(Time()), "0001-01-01 00:00:00");
  // This form writes the zero time as empty text, where DateTimeString prints year one.
  EXPECT_EQ(DateTimeString2(Time()), "");
  EXPECT_EQ(DateTimeString2(t), "2024-03-05 07:08:09");
  // The fraction is cut to milliseconds, not rounded, and loses its trailing zeros. 999999999 ns
  // gives .999, and 900000 ns is under a millisecond, so not even the point is written.
  const std::pair<int, std::string> fractions[] = {
      {120000000, "2024-03-05 07:08:09.12"},  {900000, "2024-03-05 07:08:09"},
      {999999999, "2024-03-05 07:08:09.999"}, {500000000, "2024-03-05 07:08:09.5"},
      {1000000, "2024-03-05 07:08:09.001"},
  };
  for (const auto& [ns, want] : fractions) EXPECT_EQ(DateTimeString3(Local(2024, 3, 5, 7, 8, 9, ns)), want) << ns;
  EXPECT_EQ(DateTimeString3(Time()), "");
  EXPECT_EQ(NowString().size(), 19u);
}

TEST(TimeHelpersTest, TryStrToTimeLayoutsAndRangeChecks) {
  const Zone* utc = Zone::Utc();
  // 42 seconds after the epoch equals none of the times in the table, so a fallback cannot pass
  // for a parsed value.
  const Time fallback = Time::FromUnix(42, 0, utc);
  struct Case {
    std::string text;
    Time want;  // fallback when no layout reads the text
  };
  // The whole text must fit a layout, so a stray space, a missing part or a lone point gives the
  // fallback. The hour may have one digit, but month and day need two. Fraction digits after the
  // ninth are dropped.
  const Case cases[] = {
      {"2024-03-05 07:08:09", Local(2024, 3, 5, 7, 8, 9)},
      {"2024-03-05 07:08:09.123", Local(2024, 3, 5, 7, 8, 9, 123000000)},
      {"2024-03-05 7:08:09", Local(2024, 3, 5, 7, 8, 9)},
      {"2024-03-05 07:08:09.1234567891", Local(2024, 3, 5, 7, 8, 9, 123456789)},
      {"2024/03/05 07:08:09", Local(2024, 3, 5, 7, 8, 9)},
      {"2024/03/05 07:08:09.5", Local(2024, 3, 5, 7, 8, 9, 500000000)},
      {"2024-03-05/07:08:09", Local(2024, 3, 5, 7, 8, 9)},
      {"2024-03-05T07:08:09Z", Local(2024, 3, 5, 7, 8, 9)},  // Z is a letter, not UTC
      {"2024-03-05T07:08:09.25Z", Local(2024, 3, 5, 7, 8, 9, 250000000)},
      {"20240305070809", Local(2024, 3, 5, 7, 8, 9)},
      {"2024/03/05", Local(2024, 3, 5)},
      {"2024-03-05", Local(2024, 3, 5)},
      {"2024-02-29 23:59:59", Local(2024, 2, 29, 23, 59, 59)},
      {"", fallback},
      {"2024-3-5", fallback},
      {" 2024-03-05", fallback},
      {"2024-03-05 ", fallback},
      {"2024-03-05 07:08", fallback},
      {"2024-03-05 07:08:09.", fallback},
      {"2024-03-05T07:08:09", fallback},
      {"2024-03-05 007:08:09", fallback},
      {"24-03-05", fallback},
      {"2024-13-01", fallback},
      {"2024-00-10", fallback},
      {"2024-04-31", fallback},
      {"2024-02-30 00:00:00", fallback},
      {"2023-02-29", fallback},
      {"2024-03-00", fallback},
      {"2024-03-05 24:00:00", fallback},
      {"2024-03-05 23:60:00", fallback},
      {"2024-03-05 23:59:60", fallback},
      {"+024-03-05", fallback},
      {"2024-03-05 07:08:09Z", fallback},
  };
  for (const auto& c : cases) {
    const Time got = TryStrToTime(c.text, Zone::Local(), fallback);
    // Equality takes in the zone, so a parsed row must carry the local zone, and a refused row
    // must return the fallback with its UTC zone.
    EXPECT_TRUE(got == c.want) << "'" << c.text << "' gave " << got.String();
  }
  // The result carries the given zone.
  const Time in_utc = TryStrToTime("2024-03-05", utc, fallback);
  EXPECT_EQ(in_utc.zone(), utc);
  EXPECT_EQ(DateTimeString(in_utc), "2024-03-05 00:00:00");
  // Midnight UTC is 08:00 local time, so the same text read in another zone is another instant.
  EXPECT_EQ(in_utc.Unix(), Local(2024, 3, 5, 8).Unix());
}

TEST(TimeHelpersTest, ParseTimeFmtPlaceholders) {
  struct Case {
    std::string tmpl;
    Time t;
    std::string want;
  };
  const Time t = Local(2024, 3, 5, 7, 8, 9);
  // A placeholder needs the same mark on both sides, and what is not recognised stays in the text
  // as it is. qu is the minute at which the quarter of an hour began: 14 gives 00 and 59 gives 45.
  // hc counts hours from a, so 13 gives n.
  const Case cases[] = {
      {"log_$yyyy$$mm$$dd$_$hh$$mi$$ss$", t, "log_20240305_070809"},
      {"frontend_session_#yyyy##mm#", t, "frontend_session_202403"},
      {"#yy#-$yy$|#dd#|#hh#:#mi#:#ss#", t, "24-24|05|07:08:09"},
      {"$doy$", Local(2024, 12, 31), "366"},
      {"#doy#", Local(2023, 1, 5), "005"},
      {"$qu$", Local(2024, 1, 1, 10, 14, 59), "00"},
      {"#qu#", Local(2024, 1, 1, 10, 15, 0), "15"},
      {"$qu$", Local(2024, 1, 1, 10, 59, 59), "45"},
      {"$HC$#HC#$hc$#hc#", Local(2024, 1, 1, 13, 20), "nnnn"},
      {"$hc$|$hc$", Local(2024, 1, 1, 0, 0), "a|a"},
      {"$hc$", Local(2024, 1, 1, 23, 0), "x"},
      {"#timeid#$timeid$", t, "070809070809"},
      {"$YYYY$ $unknown$ #MM# plain", t, "$YYYY$ $unknown$ #MM# plain"},
      {"$yyyy#", t, "$yyyy#"},
      {"", t, ""},
      // Fields come from the time's own zone.
      {"$dd$ $hh$", t.Utc(), "04 23"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseTimeFmt(c.tmpl, c.t), c.want) << c.tmpl;
}

TEST(TimeHelpersTest, DayAndHourLetters) {
  // The day of the year is padded to three digits, and 31 December shows the leap year: 366
  // against 365.
  EXPECT_EQ(DayOfYear(Local(2024, 12, 31)), "366");
  EXPECT_EQ(DayOfYear(Local(2023, 12, 31)), "365");
  EXPECT_EQ(DayOfYear(Local(2023, 1, 1)), "001");
  EXPECT_EQ(ToHourChr(Local(2024, 1, 1, 0)), "a");
  EXPECT_EQ(ToHourChr(Local(2024, 1, 1, 1)), "b");
  EXPECT_EQ(ToHourChr(Local(2024, 1, 1, 23)), "x");
}

TEST(TimeHelpersTest, TimeIsUnixZero) {
  EXPECT_TRUE(TimeIsUnixZero(Time()));
  // Whole seconds decide: 0.9 s after the epoch still counts as zero, as does anything before it,
  // and second 1 is the first that does not.
  EXPECT_TRUE(TimeIsUnixZero(Time::FromUnix(0, 900000000, Zone::Utc())));
  EXPECT_TRUE(TimeIsUnixZero(Time::FromUnix(-86400, 0, Zone::Local())));
  EXPECT_FALSE(TimeIsUnixZero(Time::FromUnix(1, 0, Zone::Utc())));
}

TEST(TimeHelpersTest, LocationCopyChoosesTheZone) {
  const Zone* fixed = Zone::Fixed("X", -3600);
  const Time t = Time::FromUnix(1700000000, 5, Zone::Fixed("Y", 7200));
  struct Case {
    Time ref;
    const Zone* want;
  };
  // A reference after the epoch hands on its own zone. At or before the epoch a fixed zone gives
  // way to UTC, while the local zone, or no zone at all, gives the local one.
  const Case cases[] = {
      {Time(), Zone::Local()},
      {Time().In(fixed), Zone::Utc()},
      {Time::Now().Utc(), Zone::Utc()},
      {Time::FromUnix(5, 0, fixed), fixed},
      {Time::FromUnix(0, 0, Zone::Local()), Zone::Local()},  // the epoch reference
      {Time::FromUnix(0, 0, fixed), Zone::Utc()},
      {Time::FromCivil(1969, 12, 31, 0, 0, 0, 0, fixed), Zone::Utc()},
  };
  for (const auto& c : cases) {
    const Time got = LocationCopy(t, c.ref);
    EXPECT_EQ(got.zone(), c.want) << c.ref.String();
    // Only the zone may change; the result must still be the same moment as t.
    EXPECT_TRUE(got.SameInstant(t));
  }
}

TEST(TimeHelpersTest, FixintervalOffsetTime) {
  const Time t = Local(2024, 3, 5, 10, 0, 7, 300000000);
  struct Case {
    Duration interval;
    int64_t k;
    Time want;
  };
  // The time is rounded down to a slot start and moved by k slots: 10:00:07.3 with 5 s falls in
  // the slot from 10:00:05, so k = 1 gives 10:00:10 and k = -1 gives 10:00:00. The interval counts
  // in whole seconds, so 1500 ms acts as 1 s.
  const Case cases[] = {
      {kSecond * 5, 1, Local(2024, 3, 5, 10, 0, 10)},
      {kSecond * 5, 0, Local(2024, 3, 5, 10, 0, 5)},
      {kSecond * 5, -1, Local(2024, 3, 5, 10, 0, 0)},
      {kSecond, 1, Local(2024, 3, 5, 10, 0, 8)},
      {kMillisecond * 1500, 1, Local(2024, 3, 5, 10, 0, 8)},
      {kMinute, 1, Local(2024, 3, 5, 10, 1, 0)},
      // Slots count from the epoch in UTC: a day slot starts at 08:00 here.
      {kHour * 24, 1, Local(2024, 3, 6, 8, 0, 0)},
      // Under one second counts as one second instead of dividing by zero.
      {kMillisecond * 200, 1, Local(2024, 3, 5, 10, 0, 8)},
      {Duration(0), 1, Local(2024, 3, 5, 10, 0, 8)},
      {-kSecond * 5, 1, Local(2024, 3, 5, 10, 0, 8)},
  };
  for (const auto& c : cases) {
    const Time got = FixintervalOffsetTime(t, c.interval, c.k);
    EXPECT_TRUE(got == c.want) << c.interval.count() << " " << c.k << " gave " << got.String();
  }
  // On a slot boundary the next slot is a whole interval later; the zone stays.
  const Time on = Time::FromUnix(1700000000, 0, Zone::Utc());
  const Time next = FixintervalOffsetTime(on, kSecond * 10, 1);
  EXPECT_EQ(next.Unix(), 1700000010);
  EXPECT_EQ(next.zone(), Zone::Utc());
  // Far-off slots neither overflow nor crash.
  EXPECT_GT(FixintervalOffsetTime(on, kHour, INT64_MAX).Unix(), on.Unix());
  EXPECT_LT(FixintervalOffsetTime(on, kHour, INT64_MIN).Unix(), on.Unix());
}

}  // namespace
}  // namespace gnss
