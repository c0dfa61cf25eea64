/*
 * Pins the exact bytes that SuperValue gives for its JSON forms. AsJSONBytes(true) is compact and
 * escapes non-ASCII text, AsJSONBytes(false) is indented with CRLF line ends, String() is indented
 * with readable dates, and Variant() is compact with program texts left unescaped. Trees are built
 * with the setters or parsed by NewSVFromBuf, then mostly compared whole, so one changed space
 * fails a test. Each test builds its own values, so their order does not matter.
 */
#include "data/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "data/super_value.h"

namespace gnss {
namespace {

// The test environment pins TZ=Asia/Shanghai (UTC+8).

TEST(JsonWriterTest, EscapingOfEveryCharacterClass) {
  struct Case {
    std::string text;
    std::string reply;    // E1
    std::string message;  // E2
  };
  // The control-character text needs its explicit length 5, since it starts with a NUL that would
  // end a plain literal. A code point above U+FFFF becomes a surrogate pair in the reply: U+1F600
  // less 0x10000 is 0xF600, giving D83D and DE00. Each invalid or cut-off byte turns into one
  // U+FFFD in both forms.
  const Case cases[] = {
      {"\b\t\n\f\r", R"(\b\t\n\f\r)", R"(\b\t\n\f\r)"},
      {"\"\\", R"(\"\\)", R"(\"\\)"},
      {std::string("\x00\x01\x07\x0b\x1f", 5), R"(\u0000\u0001\u0007\u000B\u001F)",
       R"(\u0000\u0001\u0007\u000B\u001F)"},
      {"a/b ~\x7f", "a/b ~\x7f", "a/b ~\x7f"},
      {"é中", R"(\u00E9\u4E2D)", "é中"},
      {"\xF0\x9F\x98\x80", R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},
      {"x\xFFy\xC3", R"(x\uFFFDy\uFFFD)", "x\xEF\xBF\xBDy\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SuperValue v;
    v.SetKeyString("k", c.text);
    EXPECT_EQ(v.AsJSONBytes(true), "{\"k\":\"" + c.reply + "\"}") << c.reply;
    EXPECT_EQ(v.AsJSONBytes(false), "{\r\n  \"k\":\"" + c.message + "\"\r\n}") << c.reply;
    // Keys set by the program are escaped like texts.
    SuperValue w;
    w.SetKeyValue(c.text, 1);
    EXPECT_EQ(w.AsJSONBytes(true), "{\"" + c.reply + "\":1}") << c.reply;
  }
}

TEST(JsonWriterTest, ReplyAndMessageFormsOfAReply) {
  SuperValue v;
  v.SetKeyValue("code", 0).SetKeyValue("msg", "成功");
  const std::string reply = v.AsJSONBytes(true);
  EXPECT_EQ(reply, R"({"code":0,"msg":"\u6210\u529F"})");
  // The two escapes take 12 of the 31 bytes; as raw UTF-8 the same characters would take 6.
  EXPECT_EQ(reply.size(), 31u);
  EXPECT_EQ(v.AsJSONBytes(false), "{\r\n  \"code\":0,\r\n  \"msg\":\"成功\"\r\n}");
  EXPECT_EQ(v.ToString(), v.AsJSONBytes(false));
}

TEST(JsonWriterTest, MultiLineLayout) {
  // An empty container still gets two line breaks when indented, so nested ones below show a blank
  // line before their closing bracket.
  EXPECT_EQ(NewSVObject().AsJSONBytes(false), "{\r\n\r\n}");
  EXPECT_EQ(NewSVObject().AsJSONBytes(true), "{}");
  auto [v, err] = NewSVFromBuf(R"({"a":{},"b":[1,[],{"c":null}],"d":[]} )");
  ASSERT_FALSE(err);
  EXPECT_EQ(v.AsJSONBytes(false),
            "{\r\n"
            "  \"a\":{\r\n\r\n  },\r\n"
            "  \"b\":[\r\n"
            "    1,\r\n"
            "    [\r\n\r\n    ],\r\n"
            "    {\r\n      \"c\":null\r\n    }\r\n"
            "  ],\r\n"
            "  \"d\":[\r\n\r\n  ]\r\n"
            "}");
  EXPECT_EQ(v.AsJSONBytes(true), R"({"a":{},"b":[1,[],{"c":null}],"d":[]})");
}

TEST(JsonWriterTest, FloatsInShortestFixedPoint) {
  struct Case {
    double value;
    std::string text;
  };
  // The digits are the fewest that read back as the same double, and no exponent is used however
  // large or small the value. JSON has no NaN or infinity, so these become null.
  const Case cases[] = {
      {0.1, "0.1"},
      {3200000.1234, "3200000.1234"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {-2.5, "-2.5"},
      {100000, "100000"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    SuperValue v;
    v.SetKeyValue("f", c.value);
    EXPECT_EQ(v.AsJSONBytes(true), "{\"f\":" + c.text + "}");
  }
  SuperValue arr;
  // A float is widened to double before it is written, so 0.1f shows its float error while 0.5f,
  // exact in binary, stays short.
  arr.ArrayAppendValue(0.1f).ArrayAppendValue(0.5f);
  EXPECT_EQ(arr.AsJSONBytes(true), "[0.10000000149011612,0.5]");
  EXPECT_EQ(arr.ValueByIndex(0)->String(), "0.10000000149011612");
}

TEST(JsonWriterTest, DatesInTheFourForms) {
  SuperValue v;
  // The 600 ms are cut off, not rounded: the result is 999999999000, where rounding to seconds
  // would give 1000000000000. The readable forms use the pinned local zone, not the value's UTC,
  // hence 09:46:39 rather than 01:46:39.
  Time t = Time::FromUnix(999999999, 600000000, Zone::Utc());
  v.ForceArrayByPath("d").ArrayAppendValue(t);
  EXPECT_EQ(v.AsJSONBytes(true), R"({"d":["/Date(999999999000)/"]})");
  EXPECT_EQ(v.AsJSONBytes(false), "{\r\n  \"d\":[\r\n    \"/Date(999999999000)/\"\r\n  ]\r\n}");
  EXPECT_EQ(v.String(), "{\r\n  \"d\":[\r\n    \"2001-09-09 09:46:39\"\r\n  ]\r\n}");
  EXPECT_EQ(v.Variant(), AnyValue(R"({"d":["2001-09-09 09:46:39"]})"));
}

TEST(JsonWriterTest, PlainFormWritesTextsAndKeysUnescaped) {
  auto [v, err] = NewSVFromBuf(R"({"k\u0041":"r\u00e9","t":"x"})");
  ASSERT_FALSE(err);
  v.ValueByName("t");
  v.SetKeyString("n", "a\"中\n");
  auto plain = v.Variant();
  // Raw texts stay as read; keys are decoded; program texts are not escaped.
  EXPECT_EQ(plain, AnyValue("{\"kA\":\"r\\u00e9\",\"t\":\"x\",\"n\":\"a\"中\n\"}"));
}

TEST(JsonWriterTest, DeepTreesAreWrittenWithoutRecursion) {
  SuperValue v;
  std::string path = "a";
  // This makes 100000 names, matching the 100000 opening braces expected below.
  for (int i = 0; i < 99999; ++i) path += ".a";
  v.ForceByPath(path).SetKeyValue("x", 1);
  std::string expected;
  for (int i = 0; i < 100000; ++i) expected += R"({"a":)";
  expected += R"({"x":1})" + std::string(100000, '}');
  EXPECT_EQ(v.AsJSONBytes(true), expected);
  EXPECT_EQ(v.IntByPath(path + ".x", 0), 1);
  // The indented forms grow with the square of the depth: check a smaller tree.
  SuperValue w;
  // 1200 names and 1199 dots are 2399 characters.
  w.ForceByPath(path.substr(0, 2 * 1200 - 1));
  EXPECT_EQ(w.AsJSONBytes(false).size(), w.String().size());
  EXPECT_TRUE(w.String().ends_with("\r\n}"));
}

TEST(JsonWriterTest, IntegersAndWords) {
  SuperValue v;
  // Integers are written as signed 64-bit, so the largest unsigned value comes out as -1.
  v.SetKeyValue("min", std::numeric_limits<int64_t>::min())
      .SetKeyValue("max", std::numeric_limits<uint64_t>::max())
      .SetKeyValue("t", true)
      .SetKeyValue("f", false);
  v.ForceArrayByPath("e").SetIndexValue(0, std::optional<SuperValue>());
  EXPECT_EQ(v.AsJSONBytes(true), R"({"min":-9223372036854775808,"max":-1,"t":true,"f":false,"e":[null]})");
}

}  // namespace
}  // namespace gnss
