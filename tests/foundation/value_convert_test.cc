/*
 * Checks the lenient readers that turn an AnyValue or a text into a string, integer, time, boolean
 * or float. Each takes a default and hands it back for input it doesn't accept, so the tables mix
 * accepted forms with near misses and use a default that differs from the accepted results. The
 * accepted types and the rounding differ between readers, and the tables pin those differences
 * down. Round64 takes no default and is checked for its rounding alone.
 */
#include "foundation/value_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

namespace gnss {
namespace {

// Has a text form of its own, yet GetStrValue is expected to give the default for it, so an
// object's text is not used.
struct Named : ValueObject {
  std::string TextForm() const override { return "named"; }
};

TEST(ValueConvertTest, GetStrValue) {
  // Signed integers convert while unsigned ones and booleans give the default, even for a small
  // value like 7. Floats are written with six decimals. An empty Time yields empty text, not the
  // default.
  const std::pair<AnyValue, std::string> cases[] = {
      {AnyValue("abc"), "abc"},
      {AnyValue(Bytes{"raw"}), "raw"},
      {AnyValue(int8_t{-8}), "-8"},
      {AnyValue(int64_t{9223372036854775807}), "9223372036854775807"},
      {AnyValue(3.0), "3.000000"},
      {AnyValue(1.5f), "1.500000"},
      {AnyValue(Time::FromCivil(2024, 3, 5, 7, 8, 9, 0, Zone::Local())), "2024-03-05 07:08:09"},
      {AnyValue(Time()), ""},
      {AnyValue(uint8_t{7}), "def"},
      {AnyValue(uint64_t{7}), "def"},
      {AnyValue(true), "def"},
      {AnyValue(), "def"},
      {AnyValue(Error("e")), "def"},
      {AnyValue(std::make_shared<Named>()), "def"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(GetStrValue(value, "def"), want) << value.TypeName();
}

TEST(ValueConvertTest, GetInt64Value) {
  // Fractions round half away from zero, in texts too: "-2.5" gives -3 and ".5" gives 1. A text
  // too small for a double reads as 0, one too large gives the default. 9223372036854775807.0 is
  // stored as 2^63, one past the largest int64_t, and is refused, while -2^63 fits exactly.
  const std::pair<AnyValue, int64_t> cases[] = {
      {AnyValue(int16_t{-300}), -300},
      {AnyValue(2.5), 3},
      {AnyValue(-2.5), -3},
      {AnyValue(2.4f), 2},
      {AnyValue("1e3"), 1000},
      {AnyValue("-2.5"), -3},
      {AnyValue("+7"), 7},
      {AnyValue(".5"), 1},
      {AnyValue("12abc"), -1},
      {AnyValue(" 12"), -1},
      {AnyValue(""), -1},
      {AnyValue("inf"), -1},
      {AnyValue("0x10"), -1},
      {AnyValue("1e400"), -1},
      {AnyValue("1e-400"), 0},
      // Out of the 64-bit range: the default, not undefined behaviour.
      {AnyValue(1e19), -1},
      {AnyValue(-1e19), -1},
      {AnyValue(9223372036854775807.0), -1},
      {AnyValue(-9223372036854775808.0), std::numeric_limits<int64_t>::min()},
      {AnyValue(std::nan("")), -1},
      {AnyValue(std::numeric_limits<double>::infinity()), -1},
      {AnyValue("9.3e18"), -1},
      {AnyValue(uint32_t{5}), -1},
      {AnyValue(true), -1},
      {AnyValue(), -1},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(GetInt64Value(value, -1), want) << value.TypeName() << " " << GetStrValue(value, "?");
  }
}

TEST(ValueConvertTest, GetDateTimeValue) {
  // The default is in UTC and numbers convert to local time, so the table tells apart which zone
  // each kind of value takes.
  const Time def = Time::FromUnix(42, 0, Zone::Utc());
  const Time epoch_local = Time::FromUnix(0, 0, Zone::Local());
  struct Case {
    AnyValue value;
    Time want;
  };
  // Numbers are Unix seconds cut toward zero, unlike the rounding in GetInt64Value: -1.9 gives -1
  // and 2.9 gives 2.
  const Case cases[] = {
      {AnyValue(0), epoch_local},
      {AnyValue(int64_t{1700000000}), Time::FromUnix(1700000000, 0, Zone::Local())},
      {AnyValue(-1.9), Time::FromUnix(-1, 0, Zone::Local())},
      {AnyValue(2.9f), Time::FromUnix(2, 0, Zone::Local())},
      {AnyValue("2024-03-05"), Time::FromCivil(2024, 3, 5, 0, 0, 0, 0, Zone::Utc())},
      {AnyValue(Bytes{"2024-03-05 01:02:03"}), Time::FromCivil(2024, 3, 5, 1, 2, 3, 0, Zone::Utc())},
      {AnyValue("not a date"), def},
      {AnyValue(epoch_local), epoch_local},
      {AnyValue(uint32_t{5}), def},
      {AnyValue(), def},
      // Seconds beyond the four-digit years give the default instead of a crash.
      {AnyValue(std::numeric_limits<int64_t>::max()), def},
      {AnyValue(1e300), def},
      {AnyValue(std::nan("")), def},
  };
  for (const auto& c : cases) {
    const Time got = GetDateTimeValue(c.value, def);
    EXPECT_TRUE(got == c.want) << c.value.TypeName() << " gave " << got.String();
  }
  // Texts are read in the default's zone, UTC when it carries none.
  const Time in_local = GetDateTimeValue(AnyValue("2024-03-05"), Time::Now());
  EXPECT_EQ(in_local.zone(), Zone::Local());
  EXPECT_EQ(GetDateTimeValue(AnyValue("2024-03-05"), Time()).zone(), Zone::Utc());
}

TEST(ValueConvertTest, TryStrToBool) {
  const std::pair<std::string, bool> cases[] = {
      {"true", true},  {"TRUE", true}, {"1", true},  {"YES", true}, {"yes", true}, {"是", true},
      {"True", false}, {"Yes", false}, {"0", false}, {"no", false}, {" 1", false},
  };
  // The default passed is the opposite of the expected answer, so a reader that merely returned it
  // would fail. "True" and " 1" therefore read as a definite false; only the empty text below
  // yields the default.
  for (const auto& [text, want] : cases) EXPECT_EQ(TryStrToBool(text, !want), want) << text;
  EXPECT_TRUE(TryStrToBool("", true));
  EXPECT_FALSE(TryStrToBool("", false));
}

TEST(ValueConvertTest, IntegerAndFloatReaders) {
  // The default is no value that a wrong reading could give by chance.
  constexpr int kDef = 99;
  // One sign at most, at least one digit, and nothing before or after. The lowest int is spelled
  // as a subtraction because 2147483648 by itself doesn't fit an int.
  const std::pair<std::string, int> ints[] = {
      {"12", 12},
      {"+12", 12},
      {"-12", -12},
      {"2147483647", 2147483647},
      {"2147483648", kDef},
      {" 12", kDef},
      {"12 ", kDef},
      {"", kDef},
      {"+", kDef},
      {"-", kDef},
      {"+-1", kDef},
      {"+-5", kDef},
      {"-+5", kDef},
      {"++5", kDef},
      {"--1", kDef},
      {"1.0", kDef},
      {"-2147483648", -2147483647 - 1},
  };
  for (const auto& [text, want] : ints) EXPECT_EQ(StrToIntDef(text, kDef), want) << text;
  EXPECT_EQ(StrToInt64Def("+-5", kDef), kDef);
  // One past the int range, which the 32-bit reader above refuses, is an ordinary value here.
  EXPECT_EQ(StrToInt64Def("2147483648", -1), 2147483648);
  EXPECT_EQ(StrToInt64Def("9223372036854775807", -1), 9223372036854775807);
  EXPECT_EQ(StrToInt64Def("9223372036854775808", -1), -1);
  EXPECT_EQ(StrToInt64Def("-0", -1), 0);

  // Digits may be missing on one side of the point, but not before or after the "e". 1e309 exceeds
  // the largest double and gives the default.
  EXPECT_EQ(StrToFloat64Def("1.5e3", -1), 1500);
  EXPECT_EQ(StrToFloat64Def("-.25", -1), -0.25);
  EXPECT_EQ(StrToFloat64Def("5.", -1), 5);
  EXPECT_EQ(StrToFloat64Def("1e309", -1), -1);
  EXPECT_EQ(StrToFloat64Def("nan", -1), -1);
  EXPECT_EQ(StrToFloat64Def("1,5", -1), -1);
  EXPECT_EQ(StrToFloat64Def("e5", -1), -1);
  EXPECT_EQ(StrToFloat64Def("1e", -1), -1);
}

TEST(ValueConvertTest, Round64HalvesAwayFromZero) {
  EXPECT_EQ(Round64(2.5, 0), 3);
  EXPECT_EQ(Round64(-2.5, 0), -3);
  // -1.25 is exact in binary, so this is a true half: -12.5 tenths goes to -13. The result -1.3 is
  // not exact, hence the tolerant comparison.
  EXPECT_DOUBLE_EQ(Round64(-1.25, 1), -1.3);
  EXPECT_DOUBLE_EQ(Round64(116.1234567, 4), 116.1235);
  // Negative digits round left of the point: 12.34 hundreds become 12.
  EXPECT_EQ(Round64(1234, -2), 1200);
}

}  // namespace
}  // namespace gnss
