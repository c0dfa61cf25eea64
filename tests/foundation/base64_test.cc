/*
 * Round-trips byte strings through the padded standard form and the unpadded URL form, and checks
 * that decoding gives no value for malformed text or text of the other form.
 */
#include "foundation/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace gnss {
namespace {

TEST(Base64Test, RoundTripsTheRfcVectorsInBothForms) {
  struct Case {
    std::string bytes, standard, url;
  };
  // The last row's bytes fb ff bf split into the six-bit values 62, 63, 62, 63, the two whose
  // characters differ between the forms. Its explicit length of 4 keeps the trailing zero byte,
  // where a plain literal would end.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf\x00", 4), "+/+/AA==", "-_-_AA"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.standard);
    EXPECT_EQ(Base64Encode(c.bytes, Base64Form::kUrl), c.url);
    EXPECT_EQ(Base64Decode(c.standard), c.bytes) << c.standard;
    EXPECT_EQ(Base64Decode(c.url, Base64Form::kUrl), c.bytes) << c.url;
  }
  std::string out = "x:";
  AppendBase64(out, "fo");
  EXPECT_EQ(out, "x:Zm8=");
}

TEST(Base64Test, RefusesTextsOfTheOtherFormOrOutOfShape) {
  const std::string standard_bad[] = {
      "Zg", "Zg=", "Zm9", "====", "A===", "Zg=a", "Z=g=", "Zm9v=", "-_-_", "Zm 9v", "Zm9v\n",
  };
  for (const std::string& text : standard_bad) EXPECT_EQ(Base64Decode(text), std::nullopt) << text;
  // "Zm9vY" leaves one character after a full group of four: 6 bits, too few for a byte.
  const std::string url_bad[] = {"Zg==", "Zm8=", "+/+/", "Z", "Zm9vY", "Zm.v"};
  for (const std::string& text : url_bad) EXPECT_EQ(Base64Decode(text, Base64Form::kUrl), std::nullopt) << text;
}

}  // namespace
}  // namespace gnss
