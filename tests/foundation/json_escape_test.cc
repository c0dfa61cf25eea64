#include "foundation/json_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace gnss {
namespace {

struct EscapeCase {
  std::string text;
  std::string escaped;  // EscapeJsonStr
  std::string simple;   // EscapeJsonStrSimple
};

TEST(JsonEscapeTest, EscapesEachCharacterClass) {
  const EscapeCase cases[] = {
      {"", "", ""},
      {"plain / text~\x7f", "plain / text~\x7f", "plain / text~\x7f"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r", "\\b\\t\\n\\f\\r"},
      {"a\"b\\c", "a\\\"b\\\\c", "a\\\"b\\\\c"},
      {std::string("\x01\x1f\x00z", 4), "\\u0001\\u001F\\u0000z", "\\u0001\\u001F\\u0000z"},
      {"é中😀", "\\u00E9\\u4E2D\\uD83D\\uDE00", "é中😀"},
      {"\tx\x01é中😀", "\\tx\\u0001\\u00E9\\u4E2D\\uD83D\\uDE00", "\\tx\\u0001é中😀"},
      // Bytes that start no valid sequence: a lone continuation byte, a cut
      // three-byte sequence (one U+FFFD per byte), an overlong form, a surrogate.
      {"a\x80z", "a\\uFFFDz", "a\xEF\xBF\xBDz"},
      {"\xE4\xB8", "\\uFFFD\\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\\uFFFD\\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\\uFFFD\\uFFFD\\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xEF\xBF\xBF", "\\uFFFF", "\xEF\xBF\xBF"},
      {"\xF4\x8F\xBF\xBF", "\\uDBFF\\uDFFF", "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeJsonStr(c.text), c.escaped) << c.text;
    EXPECT_EQ(EscapeJsonStrSimple(c.text), c.simple) << c.text;
  }
}

// Plain runs are skipped a word at a time: a special byte must be found at
// every offset within and across words.
TEST(JsonEscapeTest, FindsSpecialBytesAtEveryOffset) {
  const std::pair<std::string, std::string> specials[] = {{"\"", "\\\""}, {"\\", "\\\\"},   {"\x1f", "\\u001F"},
                                                          {"\n", "\\n"},  {"é", "\\u00E9"}, {"\xff", "\\uFFFD"}};
  for (const auto& [special, escaped] : specials) {
    for (size_t k = 0; k < 20; ++k) {
      const std::string head(k, 'a');
      const std::string tail(19 - k, '~');
      EXPECT_EQ(EscapeJsonStr(head + special + tail), head + escaped + tail) << k;
    }
  }
  for (size_t k = 0; k < 20; ++k) {
    const std::string head(k, 'a');
    EXPECT_EQ(EscapeSQLStr(head + "'" + head + "\\"), head + "''" + head + "\\\\") << k;
  }
}

// The bytes mode escapes what a JSON string cannot hold and copies every byte
// from 0x80 on, invalid UTF-8 included.
TEST(JsonEscapeTest, BytesModeKeepsEveryHighByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"é中😀", "é中😀"},
      {"a\"b\\c\b\t\n\f\r", "a\\\"b\\\\c\\b\\t\\n\\f\\r"},
      {std::string("\x01\x1f\x00\x7f", 4), "\\u0001\\u001F\\u0000\x7f"},
      {"a\x80z\xE4\xB8", "a\x80z\xE4\xB8"},
      {"\xC0\xAF\"\xED\xA0\x80\xff", "\xC0\xAF\\\"\xED\xA0\x80\xff"},
  };
  for (const auto& [text, want] : cases) {
    std::string out;
    AppendJsonEscaped(out, text, JsonNonAscii::kBytes);
    EXPECT_EQ(out, want) << text;
  }
}

TEST(JsonEscapeTest, AppendKeepsWhatTheBufferHolds) {
  std::string out = "{\"k\":\"";
  AppendJsonEscaped(out, "中\"", JsonNonAscii::kEscape);
  AppendJsonEscaped(out, "中", JsonNonAscii::kUtf8);
  out += "\"}";
  EXPECT_EQ(out, "{\"k\":\"\\u4E2D\\\"中\"}");
}

TEST(JsonEscapeTest, SqlLiteralsCannotEndEarly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},          {"O'Brien", "O''Brien"}, {"ends in \\", "ends in \\\\"},
      {"\\'", "\\\\''"}, {"中文'", "中文''"},     {"''", "''''"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(EscapeSQLStr(text), want) << text;
  std::string out = "x='";
  AppendSqlEscaped(out, "a'b");
  EXPECT_EQ(out, "x='a''b");
}

}  // namespace
}  // namespace gnss
