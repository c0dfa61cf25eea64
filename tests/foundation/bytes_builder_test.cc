/*
 * Pins the exact bytes written by the plain builder, the conversion of single values to JSON and
 * the JSON object builder. It also covers the refusals: writing through a copy of a used builder,
 * and key-value lists with an odd number of arguments.
 */
#include "foundation/bytes_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

namespace gnss {
namespace {

// Has quotes in its text form, to show that text supplied by an object is escaped too.
struct Quoted : ValueObject {
  std::string TextForm() const override { return "say \"hi\""; }
};

TEST(BytesBuilderTest, AppendsAndRefusesUseThroughACopy) {
  BytesBuilder b;
  b.AppendStr("a").Appendf("-%02d-%s", 7, "x");
  auto [n, err] = b.WriteString("中");
  // The character takes three bytes in UTF-8, and lengths count bytes: 6 for "a-07-x" plus 3 gives
  // the 9 below.
  EXPECT_EQ(n, 3u);
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(b.String(), "a-07-x中");
  EXPECT_EQ(b.Len(), 9u);

  // The builder has been written to, so its copy throws on the first append, while the original
  // stays usable.
  BytesBuilder copy = b;
  try {
    copy.AppendStr("y");
    FAIL() << "a copy of a used builder was usable";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "utils: illegal use of non-zero BytesBuilder copied by value");
  }
  EXPECT_EQ(b.AppendStr("z").String(), "a-07-x中z");

  // An unused builder may be copied; a moved-to builder owns the bytes.
  BytesBuilder fresh;
  BytesBuilder fresh_copy = fresh;
  EXPECT_EQ(fresh_copy.AppendStr("ok").String(), "ok");
  BytesBuilder moved = std::move(b);
  EXPECT_EQ(moved.AppendStr("!").String(), "a-07-x中z!");
}

TEST(BytesBuilderTest, ToJSONValString) {
  // Floating-point values get six decimals and no exponent, even 1e21, and NaN becomes null
  // because JSON has no number for it.
  const std::pair<AnyValue, std::string> cases[] = {
      {AnyValue(), "null"},
      {AnyValue(true), "true"},
      {AnyValue(int8_t{-5}), "-5"},
      {AnyValue(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {AnyValue(2.5), "2.500000"},
      {AnyValue(1e21), "1000000000000000000000.000000"},
      {AnyValue(0.1f), "0.100000"},
      {AnyValue(std::nan("")), "null"},
      {AnyValue(Time()), "\"\""},
      {AnyValue(Time::FromCivil(2024, 3, 5, 7, 8, 9, 500000000, Zone::Local())), "\"2024-03-05 07:08:09\""},
      {AnyValue("a\"b\\中\n"), "\"a\\\"b\\\\中\\n\""},
      // Error texts and other text forms are escaped like any text.
      {AnyValue(Error("bad \"x\" \\ y")), "\"bad \\\"x\\\" \\\\ y\""},
      {AnyValue(std::make_shared<Quoted>()), "\"say \\\"hi\\\"\""},
      {AnyValue(Bytes{"\x01\x02"}), "\"[1 2]\""},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(ToJSONValString(value), want) << value.TypeName();
}

TEST(BytesBuilderTest, JSONBuilderWritesExactlyTheNamedBytes) {
  JSONBuilder j;
  j.ObjectBegin();
  // After Add and AddEscapeStr the caller writes the comma with Spliter; AddValues puts commas
  // between its own pairs.
  j.Add("cmd", "subscribe").Spliter();
  j.AddEscapeStr("__msg", "中\"/");
  j.Spliter();
  // The key 5 is not text, so it is dropped together with its value "skipped".
  j.AddValues("n", 1, 5, "skipped", "ok", true);
  j.ObjectEnd();
  EXPECT_EQ(j.String(), "{\"cmd\":\"subscribe\",\"__msg\":\"\\u4E2D\\\"/\",\"n\":1,\"ok\":true}");

  EXPECT_EQ(BuildJSONString("code", 0, "msg", Error("a\"b")), "{\"code\":0,\"msg\":\"a\\\"b\"}");
  EXPECT_EQ(BuildJSONString(), "{}");
  // A non-text key first leaves no stray comma.
  EXPECT_EQ(BuildJSONString(1, "x", "k", "v"), "{\"k\":\"v\"}");

  JSONBuilder odd;
  EXPECT_THROW(odd.AddValues("k"), std::logic_error);
  EXPECT_THROW(BuildJSONString("k", 1, "dangling"), std::logic_error);
  // The odd count is refused before anything is written, even the opening pair.
  EXPECT_EQ(odd.String(), "");
}

}  // namespace
}  // namespace gnss
