/*
 * Checks the time value itself: a count of seconds and nanoseconds with a zone, turned into
 * calendar fields and back, moved by durations and compared. The last test covers the strict
 * readers of date texts, which return nothing for a date or clock time that does not exist.
 */
#include "foundation/time_value.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>

namespace gnss {
namespace {

// The test environment pins TZ=Asia/Shanghai (UTC+8, no daylight saving).
TEST(TimeValueTest, ZeroTimeIsYearOneWithoutZone) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  // A default time has no zone, yet Civil() must work on it, so the null pointer has to be handled
  // there.
  EXPECT_EQ(zero.zone(), nullptr);
  CivilTime c = zero.Civil();
  EXPECT_EQ(c.year, 1);
  EXPECT_EQ(c.month, 1);
  EXPECT_EQ(c.day, 1);
  EXPECT_EQ(c.hour, 0);
}

// The limits of the second count in a zone east and west of UTC: no
// overflow (the sanitizer build stops on one), fields within their ranges.
TEST(TimeValueTest, CivilFieldsOfTheExtremeInstantsStayInRange) {
  // With an offset of 28800 s, adding to INT64_MAX or taking from INT64_MIN would leave the 64-bit
  // range.
  for (int64_t seconds : {INT64_MAX, INT64_MIN, INT64_MAX - 1, INT64_MIN + 1}) {
    for (const Zone* zone : {Zone::Utc(), Zone::Fixed("E", 8 * 3600), Zone::Fixed("W", -8 * 3600)}) {
      CivilTime c = Time::FromUnix(seconds, 0, zone).Civil();
      EXPECT_GE(c.month, 1);
      EXPECT_LE(c.month, 12);
      EXPECT_GE(c.day, 1);
      EXPECT_LE(c.day, 31);
      EXPECT_LT(c.hour, 24);
      EXPECT_GE(c.hour, 0);
    }
  }
}

TEST(TimeValueTest, CivilFieldsFollowTheTimesOwnZone) {
  Time t = Time::FromUnix(0, 0, Zone::Local());
  EXPECT_EQ(t.Civil().hour, 8);
  EXPECT_EQ(t.Utc().Civil().hour, 0);
  // One hour west of the epoch it is still 23:00 on 31 December 1969.
  EXPECT_EQ(t.In(Zone::Fixed("X", -3600)).Civil().hour, 23);
  EXPECT_EQ(t.In(Zone::Fixed("X", -3600)).Civil().day, 31);
  EXPECT_EQ(t.String(), "1970-01-01 08:00:00 +0800 CST");
}

TEST(TimeValueTest, FromCivilRoundTripsAndNormalises) {
  Time t = Time::FromCivil(2024, 2, 29, 23, 59, 59, 500000000, Zone::Local());
  CivilTime c = t.Civil();
  EXPECT_EQ(c.year, 2024);
  EXPECT_EQ(c.month, 2);
  EXPECT_EQ(c.day, 29);
  // Days of the year count from 1: 31 in January plus 29 gives 60.
  EXPECT_EQ(c.year_day, 60);
  EXPECT_EQ(c.nanosecond, 500000000);
  EXPECT_EQ(t.Unix(), 1709222399);
  // Month 13 of 2023 is carried over into January 2024 instead of being refused.
  Time next = Time::FromCivil(2023, 13, 1, 0, 0, 0, 0, Zone::Utc());
  EXPECT_EQ(next.Civil().year, 2024);
  EXPECT_EQ(next.Civil().month, 1);
}

TEST(TimeValueTest, ArithmeticKeepsNanosecondsNormalised) {
  Time t = Time::FromUnix(10, 900000000, Zone::Utc());
  // 10.9 s plus 0.2 s is 11.1 s: the nanoseconds pass one billion and carry into the seconds.
  Time u = t.Add(kMillisecond * 200);
  EXPECT_EQ(u.Unix(), 11);
  EXPECT_EQ(u.Nanosecond(), 100000000);
  EXPECT_EQ(u.Sub(t), kMillisecond * 200);
  // 10.9 s less 11 s is -0.1 s, held as second -1 plus 900000000 ns, so the seconds round down and
  // not towards zero.
  EXPECT_EQ(t.Add(-kSecond * 11).Unix(), -1);
  EXPECT_TRUE(t.Before(u));
  // Equality compares the zone too, while SameInstant looks at the moment alone.
  EXPECT_FALSE(t == t.Local());
  EXPECT_TRUE(t.SameInstant(t.Local()));
}

TEST(TimeValueTest, ReadsOnlyRealDatesInTheFixedForms) {
  struct Case {
    std::string text;
    std::optional<std::tuple<int64_t, unsigned, unsigned, int, int, int>> want;
  };
  // 1900 divides by 100 but not by 400, so it has no 29 February. The row with a plus sign has the
  // right length and fails only because each place must hold a digit.
  const Case cases[] = {
      {"2024-02-29 23:59:59", std::make_tuple(2024, 2u, 29u, 23, 59, 59)},
      {"0000-02-29 00:00:00", std::make_tuple(0, 2u, 29u, 0, 0, 0)},  // year 0 is a leap year
      {"2023-02-29 10:00:00", std::nullopt},
      {"1900-02-29 10:00:00", std::nullopt},
      {"2024-04-31 10:00:00", std::nullopt},
      {"2024-13-01 10:00:00", std::nullopt},
      {"2024-00-01 10:00:00", std::nullopt},
      {"2024-01-00 10:00:00", std::nullopt},
      {"2024-01-01 24:00:00", std::nullopt},
      {"2024-01-01 10:60:00", std::nullopt},
      {"2024-01-01 10:00:60", std::nullopt},
      {"2024-01-01T10:00:00", std::nullopt},
      {"2024-01-01 10:00", std::nullopt},
      {"2024-1-01 10:00:00", std::nullopt},
      {"2024-01-+1 10:00:00", std::nullopt},
      {"２024-01-01 10:00", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<CivilDateTime> got = ReadCivilDateTime(c.text);
    // Stopping here on a mismatch keeps the code below from reading a wanted value that is not
    // there.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(std::make_tuple(got->year, got->month, got->day, got->hour, got->minute, got->second), *c.want)
          << c.text;
    }
    // The date form reads the first ten characters alone exactly when they
    // hold a real date.
    const std::string date = c.text.substr(0, 10);
    // A bad clock time does not spoil the date: "2024-01-01 24:00:00" is refused as a whole, but
    // its first ten characters are read.
    const bool real_date = date == "2024-02-29" || date == "0000-02-29" || date == "2024-01-01";
    EXPECT_EQ(ReadCivilDate(date).has_value(), real_date) << date;
  }
  std::optional<CivilDateTime> day = ReadCivilDate("2024-12-31");
  ASSERT_TRUE(day.has_value());
  EXPECT_EQ(std::make_tuple(day->year, day->month, day->day, day->hour), std::make_tuple(int64_t{2024}, 12u, 31u, 0));
  // The length must be exactly ten, so one trailing space is enough to refuse the text.
  EXPECT_EQ(ReadCivilDate("2024-12-31 "), std::nullopt);
  EXPECT_EQ(ReadCivilDate(""), std::nullopt);
}

}  // namespace
}  // namespace gnss
