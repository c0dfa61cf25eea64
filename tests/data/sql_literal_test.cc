/*
 * Checks how ToSQLVal turns a value of each listed kind into SQL literal text, and that a JSON
 * value takes the same route as quoted text. The kind alone picks the form: bare, quoted or NULL.
 * Quoted text has its single quotes and backslashes doubled, while a line break passes through
 * unchanged. The last test joins this to RecUpdateUpbuilder, whose statements must carry the same
 * literal.
 */
#include "data/sql_literal.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "data/sql_builder.h"
#include "data/super_value.h"
#include "foundation/json_escape.h"

namespace gnss {
namespace {

// Stands for a program-defined object: its literal is the text from TextForm, quoted and escaped
// like a string.
class TextObject : public ValueObject {
 public:
  explicit TextObject(std::string text) : text_(std::move(text)) {}
  std::string TextForm() const override { return text_; }

 private:
  std::string text_;
};

TEST(SqlLiteralTest, EveryKindHasItsLiteral) {
  // A fixed zone keeps the expected times independent of the zone the tests run in.
  const Zone* cst = Zone::Fixed("CST", 8 * 3600);
  struct Case {
    AnyValue value;
    std::string literal;
  };
  // Of the integers here only int8 and int64 print bare. Floats get six decimals, so -1e-7 shrinks
  // to -0.000000 with its sign kept, and the half second of the first time is dropped.
  const Case cases[] = {
      {AnyValue(), "NULL"},
      {true, "1"},
      {false, "0"},
      {int8_t{7}, "7"},
      {int16_t{7}, "'7'"},
      {int32_t{7}, "'7'"},
      {int64_t{-7}, "-7"},
      {uint8_t{42}, "'42'"},
      {uint64_t{18446744073709551615ull}, "'18446744073709551615'"},
      {2.5, "2.500000"},
      {0.1f, "0.100000"},
      {-1e-7, "-0.000000"},
      // SQL has no literal for these.
      {std::numeric_limits<double>::infinity(), "NULL"},
      {-std::numeric_limits<double>::infinity(), "NULL"},
      {std::numeric_limits<double>::quiet_NaN(), "NULL"},
      {std::numeric_limits<float>::infinity(), "NULL"},
      {Time::FromCivil(2024, 3, 5, 7, 8, 9, 500000000, cst), "'2024-03-05 07:08:09'"},
      // A time is written in its own zone: 07:08:09 +08:00 is 23:08:09 UTC.
      {Time::FromCivil(2024, 3, 5, 7, 8, 9, 0, cst).Utc(), "'2024-03-04 23:08:09'"},
      {Time(), "'0001-01-01 00:00:00'"},
      {"O'Brien", "'O''Brien'"},
      {"C:\\path\\", "'C:\\\\path\\\\'"},
      {"", "''"},
      {"测试'\n", "'测试''\n'"},
      {Bytes{"a'b"}, "'a''b'"},
      {Error("bad 'x'"), "'bad ''x'''"},
      {std::make_shared<TextObject>("{\"a\":\"it's\"}"), "'{\"a\":\"it''s\"}'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToSQLVal(c.value), c.literal) << "kind " << c.value.TypeName();
  }
}

TEST(SqlLiteralTest, ASuperValueIsItsTextQuoted) {
  auto [obj, err] = NewSVFromBuf(R"({"name":"it's","path":"C:\\x"})");
  ASSERT_TRUE(err.ok()) << err.message();
  std::string text = obj.String();
  // Makes sure the quote reaches the text raw; otherwise the comparison below would not exercise
  // the doubling.
  EXPECT_NE(text.find("it's"), std::string::npos) << text;
  EXPECT_EQ(ToSQLVal(obj), "'" + EscapeSQLStr(text) + "'");
  auto name = obj.ValueByName("name");
  ASSERT_TRUE(name.has_value());
  // A text member gives its bare content, without the JSON quotes.
  EXPECT_EQ(ToSQLVal(*name), "'it''s'");

  RecUpdateUpbuilder b;
  b.SetValue("fid", int64_t{1});
  b.SetValue("fjson", obj);
  EXPECT_EQ(b.BuildUpdate("t", "fid"), "UPDATE t SET fjson='" + EscapeSQLStr(text) + "' WHERE fid=1");
}

}  // namespace
}  // namespace gnss
