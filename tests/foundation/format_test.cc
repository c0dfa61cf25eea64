/*
 * Pins the texts the formatter gives for verbs and values, each table holding the finished result
 * next to the expected one. The first two tests go through Sprintf, where a wrong verb and a
 * missing or extra value become marks in the text. The last one calls the shortest float
 * conversion directly.
 */
#include "foundation/format.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace gnss {
namespace {

struct FormatCase {
  std::string got;
  std::string want;
};

TEST(FormatTest, VerbsOfTheSystemTexts) {
  // Precision counts characters for %s, so %.3s keeps three Chinese characters, not three bytes.
  // Zero padding counts the sign in the width: %03d of -5 is -05. 2.675f is stored slightly below
  // 2.675 and so gives 2.67.
  const FormatCase cases[] = {
      {Sprintf("队列超过堆积数量[%d]！", 8192), "队列超过堆积数量[8192]！"},
      {Sprintf("%s-%02d", "a", 7), "a-07"},
      {Sprintf("%02d", 123), "123"},
      {Sprintf("%02d", -5), "-5"},
      {Sprintf("%03d", -5), "-05"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%.2f", 2.675f), "2.67"},
      {Sprintf("%f", 1.5), "1.500000"},
      {Sprintf("%v|%v|%v", "t", int8_t{-8}, uint64_t{18446744073709551615u}), "t|-8|18446744073709551615"},
      {Sprintf("%v", Error("连接失败")), "连接失败"},
      {Sprintf("%v %v", true, nullptr), "true <nil>"},
      {Sprintf("%q", "a\"b\\c\n中"), "\"a\\\"b\\\\c\\n中\""},
      {Sprintf("%5s|%-5s|", "ab", "ab"), "   ab|ab   |"},
      {Sprintf("%x %X %08.3f", 255, 255, -1.5), "ff FF -001.500"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("no values %d"), "no values %!d(MISSING)"},
      {Sprintf("%d", "abc"), "%!d(string=abc)"},
      {Sprintf("%s", 5), "%!s(int32=5)"},
      {Sprintf("x", 1, "y"), "x%!(EXTRA int32=1, string=y)"},
      {Sprintf("%.3s", "中文字符"), "中文字"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The kinds the helpers hand to the formatter: floats with six decimals for
// the loose conversions, bytes, errors and times in their default forms.
TEST(FormatTest, VerbsOverEveryKind) {
  // 2.25 lies exactly between 2.2 and 2.3 and goes to the even digit. The time case needs a local
  // zone of +0800 named CST.
  const FormatCase cases[] = {
      {Sprintf("%f|%f|%.1f", 1.5f, 3.0, 2.25), "1.500000|3.000000|2.2"},
      {Sprintf("%v|%s|%x|%X", Bytes{"\x01\x02"}, Bytes{"ab"}, Bytes{"\x01\xab"}, "hi"), "[1 2]|ab|01ab|6869"},
      {Sprintf("%s|%v|%q", Error("e1"), Error("e2"), Error("a\"b")), "e1|e2|\"a\\\"b\""},
      {Sprintf("%v", Time::FromUnix(0, 5000000, Zone::Local())), "1970-01-01 08:00:00.005 +0800 CST"},
      {Sprintf("%d|%v|%05.1f|%-4d|%+d", uint8_t{200}, -0.5, 3.14159, 7, 5), "200|-0.5|003.1|7   |+5"},
      {Sprintf("%t|%v|%d", true, 1e21, true), "true|1e+21|%!d(bool=true)"},
      {Sprintf("%v|%v", 1e-7, 100.0f), "1e-07|100"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, ShortestFloatTextNeverLosesDigits) {
  // The cases sit on both sides of the switch to exponents: 1e20 and 0.0001 are written out, 1e21
  // and 0.00001 are not.
  const std::pair<double, std::string> cases[] = {
      {0.1, "0.1"},
      {100000, "100000"},
      {3200000.1234, "3200000.1234"},
      {116.123456, "116.123456"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-2.5, "-2.5"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(ShortestFloatText(value, false), want) << value;
  // With true the digits need only tell the value from its neighbouring floats, so eight are
  // enough here.
  EXPECT_EQ(ShortestFloatText(116.123456f, true), "116.12346");
}

}  // namespace
}  // namespace gnss
