#include "foundation/time_value.h"

#include <gtest/gtest.h>

namespace gnss {
namespace {

// The test environment pins TZ=Asia/Shanghai (UTC+8, no daylight saving).
TEST(TimeValueTest, ZeroTimeIsYearOneWithoutZone) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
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
  EXPECT_EQ(c.year_day, 60);
  EXPECT_EQ(c.nanosecond, 500000000);
  EXPECT_EQ(t.Unix(), 1709222399);
  Time next = Time::FromCivil(2023, 13, 1, 0, 0, 0, 0, Zone::Utc());
  EXPECT_EQ(next.Civil().year, 2024);
  EXPECT_EQ(next.Civil().month, 1);
}

TEST(TimeValueTest, ArithmeticKeepsNanosecondsNormalised) {
  Time t = Time::FromUnix(10, 900000000, Zone::Utc());
  Time u = t.Add(kMillisecond * 200);
  EXPECT_EQ(u.Unix(), 11);
  EXPECT_EQ(u.Nanosecond(), 100000000);
  EXPECT_EQ(u.Sub(t), kMillisecond * 200);
  EXPECT_EQ(t.Add(-kSecond * 11).Unix(), -1);
  EXPECT_TRUE(t.Before(u));
  EXPECT_FALSE(t == t.Local());
  EXPECT_TRUE(t.SameInstant(t.Local()));
}

}  // namespace
}  // namespace gnss
