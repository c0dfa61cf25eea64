#include "accounts/session_reports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gnss {
namespace {

TEST(SessionTextPassesTest, LowByteOfEachCodePointDecides) {
  struct Case {
    std::string text;
    bool passes;
  };
  const Case cases[] = {
      {"", true},
      {"$GPGGA,1*5A", true},
      {"中", true},    // U+4E2D: low byte 0x2D
      {"一", false},   // U+4E00: low byte 0x00
      {"\x7F", true},  // DEL: 127 is the top of the range
      {std::string("a\0b", 3), false},
      {"\x1F", false},
      {"\t\r\n", true},
      {"ok\xFF", false},           // an invalid byte counts as U+FFFD
      {"\xE4\xB8", false},         // a cut sequence too
      {"\xF0\x9F\x98\xAD", true},  // U+1F62D: low byte 0x2D, whatever the higher bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SessionTextPasses(c.text), c.passes);
  }
}

TEST(SessionHeightOfTest, AltitudePlusSeparationOfTheSentence) {
  struct Case {
    std::string text;
    double height;
  };
  const Case cases[] = {
      {"$GPGGA,023634.00,3958.9,N,11620.1,E,1,12,0.9,45.3,M,-2.1,M,,*5B", 43.2},
      // Type and checksum do not matter.
      {"$XXABC,023634.00,3958.9,N,11620.1,E,1,12,0.9,45.3,M,-2.1,M,,*00", 43.2},
      {"$GPGGA,023634.00,3958.9,N,11620.1,E,1,12,0.9,x,M,-2.1,M,,*5B", -2.1},
      {"$GPGGA,023634.00,3958.9,N,11620.1,E,1,12,0.9,45.3,M,,M,,*5B", 45.3},
      {"$GPGGA,023634.00,3958.9,N,11620.1,E,1,12,0.9,45.3,M,-2.1,M*5B", 0},  // 13 fields
      {"", 0},
      {"not a sentence", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_NEAR(SessionHeightOf(c.text), c.height, 1e-9);
  }
}

TEST(SessionReportsOfTest, ArrayElementsObjectMembersNothingElse) {
  auto parse = [](const std::string& json) {
    auto [v, err] = NewSVFromBuf(json);
    EXPECT_TRUE(err.ok()) << json;
    return v;
  };
  auto ids = [](const std::vector<SuperValue>& reports) {
    std::string out;
    for (const auto& r : reports) out += r.StringByPath("fsessionid", "-") + ";";
    return out;
  };
  EXPECT_EQ(ids(SessionReportsOf(parse(R"([{"fsessionid":"a"},{"fsessionid":"b"}])"))), "a;b;");
  EXPECT_EQ(ids(SessionReportsOf(parse(R"({"z":{"fsessionid":"z1"},"a":{"fsessionid":"a1"}})"))), "z1;a1;");
  EXPECT_EQ(ids(SessionReportsOf(parse("[]"))), "");
  EXPECT_EQ(ids(SessionReportsOf(parse("{}"))), "");
}

TEST(FillSessionRowTest, ThirteenFieldsAsTheReportSentThem) {
  auto [report, err] =
      NewSVFromBuf(R"({"fsessionid":7,"fuserid":"u1","flastposilng":"116.5","flastposilat":39.25,"flastposiflag":"4",)"
                   R"("flogintime":"$now$","fstate":0,"extra":"x"})");
  ASSERT_TRUE(err.ok());
  RecUpdateUpbuilder builder;
  FillSessionRow(report, "", builder);
  std::vector<std::string> names;
  for (const auto& [name, value] : builder.Values()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"FSessionID", "FUserId", "FOwnerUserID", "FLastPosiLng", "FLastPosiLat",
                                             "FLastPosiHeight", "FLastPosiFlag", "FLoginTime", "FLastTime", "FLastData",
                                             "FState", "FRecvBytes", "FSendBytes"}));
  EXPECT_EQ(builder.Value("FSessionID")->AsText(), "7");  // a number read as text: its JSON text
  EXPECT_EQ(builder.Value("FState")->AsText(), "0");
  EXPECT_EQ(builder.Value("FOwnerUserID")->AsText(), "");              // missing: empty text
  EXPECT_DOUBLE_EQ(builder.Value("FLastPosiLng")->AsDouble(), 116.5);  // a number sent as text
  EXPECT_DOUBLE_EQ(builder.Value("FLastPosiLat")->AsDouble(), 39.25);
  EXPECT_EQ(builder.Value("FLastPosiLng")->kind(), ValueKind::kFloat64);
  EXPECT_EQ(builder.Value("FLastPosiHeight")->kind(), ValueKind::kFloat64);
  EXPECT_EQ(builder.Value("FLastPosiFlag")->kind(), ValueKind::kInt64);
  EXPECT_EQ(builder.Value("FLastPosiFlag")->AsSigned(), 4);
  EXPECT_EQ(builder.Value("FLoginTime")->AsText(), "$now$");  // stored as sent, not the time
}

// The members bound for datetime and integer columns: empty or missing is
// NULL (strict mode refuses ''), anything else the text as sent.
TEST(FillSessionRowTest, EmptyTimesStateAndCountsAreNull) {
  auto [report, err] = NewSVFromBuf(R"({"fsessionid":"s","flogintime":"","fstate":"1","frecvbytes":"x"})");
  ASSERT_TRUE(err.ok());
  RecUpdateUpbuilder builder;
  FillSessionRow(report, "", builder);
  for (const char* name : {"FLoginTime", "FLastTime", "FSendBytes"}) {
    EXPECT_EQ(builder.Value(name)->kind(), ValueKind::kNone) << name;
  }
  EXPECT_EQ(builder.Value("FState")->AsText(), "1");
  EXPECT_EQ(builder.Value("FRecvBytes")->AsText(), "x");   // the server judges it
  EXPECT_EQ(builder.Value("FOwnerUserID")->AsText(), "");  // a text column keeps ''
  EXPECT_NE(builder.BuildInsert("t").find("NULL"), std::string::npos);
}

// The texts written straight from a report are those of the builder, for
// the reports the casters send and the odd ones: numbers where texts are
// expected, quotes and backslashes, empty and missing members, numbers as
// texts, a position that is no number.
TEST(WriteSessionRowTest, TheBuildersTexts) {
  const std::string gga = "$GPGGA,023634.00,3958.9,N,11620.1,E,1,12,0.9,45.3,M,-2.1,M,,*5B";
  const std::string reports[] = {
      R"({"fsessionid":"sess-1","fuserid":"acc1","fowneruserid":"owner","flastposilng":116.123456,)"
      R"("flastposilat":39.98,"flastposiflag":4,"flogintime":"2026-12-16 10:00:00","flasttime":"2026-12-16 10:05:00",)"
      R"("fstate":"0","frecvbytes":"100","fsendbytes":"1000","flastdata":")" +
          gga + R"("})",
      R"({"fsessionid":12345,"fuserid":"o'brien\\x","fowneruserid":7,"flastposilng":"116.5","flastposilat":"x",)"
      R"("flastposiflag":"9","fstate":1,"frecvbytes":"","flastdata":"it's"})",
      R"({"fsessionid":"s","flastposilng":-1e300,"flastposiflag":-3.7})",
      "{}",
  };
  for (const std::string& text : reports) {
    SCOPED_TRACE(text);
    auto [report, err] = NewSVFromBuf(text);
    ASSERT_TRUE(err.ok());
    const std::string flastdata = report.StringByPath("flastdata", "");
    RecUpdateUpbuilder builder;
    FillSessionRow(report, flastdata, builder);
    const SessionRowTexts texts =
        WriteSessionRow(report, flastdata, "frontend_session_202612_01", "frontend_session_202612");
    EXPECT_EQ(texts.shard_insert, builder.BuildInsert("frontend_session_202612_01"));
    EXPECT_EQ(texts.upsert, BuildSessionUpsert(builder, "frontend_session_202612"));
  }
}

}  // namespace
}  // namespace gnss
