/*
 * Checks the conversions that turn a station message into a database record, with no server or
 * database involved. Satellite counts are graded against thresholds, the grading and the message
 * together become an atmosphere record, and the record is then measured against the widths of its
 * columns. Tests of a later step use a fixed grading, so that a change in the thresholds does not
 * disturb them. Most tests walk a table of literal inputs, and the odd inputs in these tables
 * define what a missing, null or malformed member turns into.
 */
#include "station/atmosphere_records.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support/json_text.h"
#include "support/station_templates.h"

namespace gnss {
namespace {

TEST(StrArr2IntArrTest, PiecesReadAsDecimalIntegersOrZero) {
  struct Case {
    const char* text;
    std::vector<int64_t> want;
  };
  // The text is split at commas, and a piece that is not wholly a decimal integer becomes 0
  // without affecting its neighbours. An empty text is still one piece and gives {0}, not an empty
  // list. 9223372036854775808 is one past the 64-bit maximum and gives 0, not the nearest value
  // that fits.
  for (const Case& c : std::vector<Case>{
           {"8,8,5,5", {8, 8, 5, 5}},
           {"", {0}},
           {"-3,+4", {-3, 4}},
           {"8, 8, 5, 5", {8, 0, 0, 0}},  // a blank spoils the piece
           {"x,1.5,,7", {0, 0, 0, 7}},
           {"9223372036854775807,9223372036854775808,-9223372036854775808", {INT64_MAX, 0, INT64_MIN}},
           {"+,-", {0, 0}},
       }) {
    EXPECT_EQ(strarr2intarr(c.text), c.want) << c.text;
  }
}

TEST(GradeCountsTest, SystemsAndAllFourGradedAgainstGoodAndWarn) {
  struct Case {
    const char* counts;
    const char* want;  // CGRE, BDS, GPS, GLO, GAL
  };
  // CGRE needs all four counts to reach its own limits, so one low system pulls it down: in the
  // first row 8 is good for BDS and 6 is warn for GPS, but 1 is bad for GLO and makes CGRE bad.
  // Counts must be whole numbers: "8.0" and 8.9 are taken as 0 and graded bad, not cut to 8. The
  // last row puts the 64-bit limits through the comparison.
  for (const Case& c : std::vector<Case>{
           {R"({"C":8,"G":6,"R":1,"E":5})", "bad good warn bad good"},
           {R"({"C":8,"G":8,"R":5,"E":4})", "warn good good good warn"},
           {R"({"C":8,"G":8,"R":5,"E":5})", "good good good good good"},
           {R"({"C":"8","G":"8","R":"5","E":"5"})", "good good good good good"},  // integer texts count
           {R"({"C":4,"G":4,"R":2,"E":2})", "warn warn warn warn warn"},
           {R"({"G":8,"R":5,"E":5})", "bad bad good good good"},  // a missing count is 0
           {R"({"C":"8.0","G":8.9,"R":5,"E":5})", "bad bad good good good"},
           {R"({"C":-9223372036854775808,"G":9223372036854775807,"R":5,"E":5})", "bad bad good good good"},
       }) {
    auto grading = GradeCounts(testing::ParsedJson(testing::kBaseLineThresholds), testing::ParsedJson(c.counts));
    ASSERT_TRUE(grading) << c.counts;
    std::string got;
    for (const char* g : {"CGRE", "BDS", "GPS", "GLO", "GAL"}) {
      // The default "?" would show up in the joined text if a grade were missing.
      got.append(got.empty() ? "" : " ").append(grading->StringByName(g, "?"));
    }
    EXPECT_EQ(got, c.want) << c.counts;
  }
  // The grading's members keep their order.
  EXPECT_EQ(
      GradeCounts(testing::ParsedJson(testing::kBaseLineThresholds), testing::ParsedJson(R"({"C":8})"))->ToString(),
      "{\r\n  \"CGRE\":\"bad\",\r\n  \"BDS\":\"good\",\r\n  \"GPS\":\"bad\",\r\n  \"GLO\":\"bad\",\r\n  "
      "\"GAL\":\"bad\"\r\n}");
}

TEST(GradeCountsTest, UnusableThresholdsGradeNothing) {
  const SuperValue counts = testing::ParsedJson(R"({"C":8,"G":8,"R":5,"E":5})");
  // In turn: nothing at all, no "warn" part, a "good" list of three items, an empty "warn" list, a
  // "good" part that is text instead of an object, and an array in place of the object. Each gives
  // no grading, not a bad one.
  for (const char* thresholds : {
           R"({})",
           R"({"good":{"C":8,"CGRE":"8,8,5,5"}})",
           R"({"good":{"CGRE":"8,8,5"},"warn":{"CGRE":"4,4,2,2"}})",
           R"({"good":{"CGRE":"8,8,5,5"},"warn":{"CGRE":""}})",
           R"({"good":"8,8,5,5","warn":{"CGRE":"4,4,2,2"}})",
           R"([1,2])",
       }) {
    EXPECT_FALSE(GradeCounts(testing::ParsedJson(thresholds), counts)) << thresholds;
  }
  // A blank after each comma reads as the first number and three zeros:
  // the all-four grade then asks nothing of GPS, GLO and GAL.
  auto grading = GradeCounts(
      testing::ParsedJson(R"({"good":{"C":8,"G":8,"R":5,"E":5,"CGRE":"8, 8, 5, 5"},"warn":{"CGRE":"4,4,2,2"}})"),
      testing::ParsedJson(R"({"C":8,"G":0,"R":0,"E":0})"));
  ASSERT_TRUE(grading);
  // "8, 8, 5, 5" reads as 8, 0, 0, 0, so a C of 8 and three zero counts reach it.
  EXPECT_EQ(grading->StringByName("CGRE", ""), "good");
  EXPECT_EQ(grading->StringByName("GPS", ""), "warn");  // no warn count: 0
  // Items after the fourth are ignored.
  EXPECT_TRUE(
      GradeCounts(testing::ParsedJson(R"({"good":{"CGRE":"1,1,1,1,x"},"warn":{"CGRE":"0,0,0,0,0,0"}})"), counts));
}

// The whole record of one message, member by member in order. A decimal
// number keeps its 64-bit value: "sigma" 0.1 reads back as 0.1.
TEST(AtmosphereRecordTest, MessageBecomesTheFortyFourMembers) {
  // The members mix numbers, numeric texts, null, unreadable text and absent names on purpose, so
  // that one record shows each kind of conversion.
  SuperValue message =
      testing::ParsedJson(R"({"base":"B1","rove":"R7","satellites":"[3,5]","time":"2024/05/06 07:08:09",
    "baseline_runing-span":"RunningTime:2days 3hour 4min 5sec","main_runing-span":"RunningTime:1days 0hour 0min 9sec",
    "sigma":0.1,"C":8,"G":6,"R":1,"C_maxslip":"2","C_reset":3,"C_nlfixrate":0.95,"C_sliprate":"0.1",
    "G_maxslip":null,"G_reset":"nullable","E_wlfixrate":1,"R_validrate":"x"})");
  // The message itself serves as the counts: C, G and R are read from its top level, and the
  // absent E counts as 0, hence GAL is bad.
  auto grading = GradeCounts(testing::ParsedJson(testing::kBaseLineThresholds), message);
  ASSERT_TRUE(grading);
  auto record = AtmosphereRecord("P01", message, *grading);
  ASSERT_TRUE(record);
  const std::string status =
      "{\r\n  \"CGRE\":\"bad\",\r\n  \"BDS\":\"good\",\r\n  \"GPS\":\"warn\",\r\n"
      "  \"GLO\":\"bad\",\r\n  \"GAL\":\"bad\"\r\n}";
  // Derived values: CGRE_sat is 8 + 6 + 1 = 15, with the absent E adding nothing although GAL_sat
  // itself stays empty. The slashes of the time become blanks. Rates are written with three
  // decimals, and an absent or unreadable one becomes "0.000", while an absent maxslip or reset
  // stays empty. The letters "null" are cut out of a text, which turns "nullable" into "able".
  const std::vector<std::pair<std::string, std::string>> want = {
      {"fprojectid", "P01"},
      {"flineid", "B1-R7"},
      {"fbase", "B1"},
      {"frove", "R7"},
      {"fsatellites", "[\r\n  3,\r\n  5\r\n]"},
      {"fstatus", status},
      {"ftime", "2024 05 06 07:08:09"},
      {"baseline_runing_span", "2天 3时 4分 5秒"},
      {"main_runing_span", "1天 0时 0分 9秒"},
      {"sigma", "0.1"},
      {"CGRE", "bad"},
      {"BDS", "good"},
      {"GPS", "warn"},
      {"GLO", "bad"},
      {"GAL", "bad"},
      {"BDS_sat", "8"},
      {"GPS_sat", "6"},
      {"GLO_sat", "1"},
      {"GAL_sat", ""},
      {"CGRE_sat", "15"},
      {"C_maxslip", "2"},
      {"C_nlfixrate", "0.950"},
      {"C_reset", "3"},
      {"C_sliprate", "0.100"},
      {"C_validrate", "0.000"},
      {"C_wlfixrate", "0.000"},
      {"G_maxslip", ""},
      {"G_nlfixrate", "0.000"},
      {"G_reset", "able"},
      {"G_sliprate", "0.000"},
      {"G_validrate", "0.000"},
      {"G_wlfixrate", "0.000"},
      {"R_maxslip", ""},
      {"R_nlfixrate", "0.000"},
      {"R_reset", ""},
      {"R_sliprate", "0.000"},
      {"R_validrate", "0.000"},
      {"R_wlfixrate", "0.000"},
      {"E_maxslip", ""},
      {"E_nlfixrate", "0.000"},
      {"E_reset", ""},
      {"E_sliprate", "0.000"},
      {"E_validrate", "0.000"},
      {"E_wlfixrate", "1.000"},
  };
  // The length is compared first, because the loop below would not notice a member beyond the
  // expected list.
  ASSERT_EQ(record->Length(), 44);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(record->KeyNameByIndex(static_cast<int64_t>(i)), want[i].first) << i;
    EXPECT_EQ(record->StringByName(want[i].first, "?"), want[i].second) << want[i].first;
  }
  // Both members stay nested JSON inside the record; the loop above compared just their text form.
  EXPECT_TRUE(record->ValueByName("fstatus")->IsObject());
  EXPECT_TRUE(record->ValueByName("fsatellites")->IsArray());
}

TEST(AtmosphereRecordTest, SatellitesAndDefaults) {
  const SuperValue grading =
      testing::ParsedJson(R"({"CGRE":"good","BDS":"good","GPS":"good","GLO":"good","GAL":"good"})");
  struct Case {
    const char* message;
    bool accepted;
    const char* satellites;  // the text of "fsatellites"
    const char* glo_sat;
    const char* cgre_sat;
  };
  // The satellites text must itself be JSON: "12" passes, while "abc" makes AtmosphereRecord
  // return no record. In the sum, a C of "7" and an E of -1 give 6, because the blank in " 2"
  // makes G count as 0. The last row adds 1 to the 64-bit maximum and expects a larger number, not
  // a wrap to a negative one.
  for (const Case& c : std::vector<Case>{
           {R"({"base":"a","rove":"b","time":"t","satellites":12})", true, "12", "0", "0"},
           {R"({"base":"a","rove":"b","time":"t","satellites":"12"})", true, "12", "0", "0"},
           {R"({"base":"a","rove":"b","time":"t","satellites":null})", true, "", "0", "0"},
           {R"({"base":"a","rove":"b","time":"t","satellites":"[null,1]"})", false, "", "", ""},  // "[,1]"
           {R"({"base":"a","rove":"b","time":"t","satellites":"abc"})", false, "", "", ""},
           {R"({"base":"a","rove":"b","time":"t","R":"","C":"7","G":" 2","E":-1})", true, "", "0", "6"},
           {R"({"base":"a","rove":"b","time":"t","R":3.5,"C":9223372036854775807,"G":1})", true, "", "3.5",
            "9223372036854775808"},
       }) {
    auto record = AtmosphereRecord("P", testing::ParsedJson(c.message), grading);
    ASSERT_EQ(record.has_value(), c.accepted) << c.message;
    if (!record) continue;
    EXPECT_EQ(record->StringByName("fsatellites", "?"), c.satellites) << c.message;
    EXPECT_EQ(record->StringByName("GLO_sat", "?"), c.glo_sat) << c.message;
    EXPECT_EQ(record->StringByName("CGRE_sat", "?"), c.cgre_sat) << c.message;
  }
}

TEST(AtmosphereRecordTest, RatesOfAnySizeInFixedNotation) {
  EXPECT_EQ(RateText(0.95), "0.950");
  EXPECT_EQ(RateText(0), "0.000");
  // The double nearest to 0.0005 lies slightly above it, so three decimals round away from zero.
  EXPECT_EQ(RateText(-0.0005), "-0.001");
  // Past a 64-byte buffer: every digit is kept.
  char wide[400];
  for (double rate : {1e70, 1e308, -1.7976931348623157e308}) {
    std::snprintf(wide, sizeof wide, "%.3f", rate);
    EXPECT_EQ(RateText(rate), wide);
  }
  // 1e308 has 309 digits before the point; the point and three decimals make 313.
  EXPECT_EQ(RateText(1e308).size(), 313u);
}

TEST(MemberOverColumnTest, TheFirstMemberPastItsColumnIsNamed) {
  const SuperValue grading =
      testing::ParsedJson(R"({"CGRE":"good","BDS":"good","GPS":"good","GLO":"good","GAL":"good"})");
  auto record_of = [&](const std::string& message) {
    std::optional<SuperValue> record = AtmosphereRecord("P", testing::ParsedJson(message), grading);
    // An ASSERT cannot be used in a function that returns a value, so a refused message is
    // reported here and an empty object stands in for its record.
    EXPECT_TRUE(record) << message;
    return record ? *record : NewSVObject();
  };
  struct Case {
    std::string message;
    std::optional<std::string> want;
  };
  const std::string s64(64, 's');
  // The line id is base, dash and rove, and it is measured before fbase. A base of 254 gives 254 +
  // 1 + 1 = 256 characters, so "flineid" is named although fbase is too long as well. A base of
  // 129 with an empty rove gives a line id of 130, which fits, so "fbase" is named.
  for (const Case& c : std::vector<Case>{
           {R"({"base":"a","rove":"b","time":"t","sigma":")" + s64 + R"("})", std::nullopt},
           {R"({"base":"a","rove":"b","time":"t","sigma":")" + s64 + R"(s"})", "sigma"},
           // Characters, not bytes, for a varchar column: 64 of 中 fit.
           {R"({"base":"a","rove":"b","time":"t","sigma":")" +
                [] {
                  std::string t;
                  for (int i = 0; i < 64; ++i) t += "中";
                  return t;
                }() +
                R"("})",
            std::nullopt},
           {R"({"base":")" + std::string(128, 'b') + R"(","rove":"b","time":"t"})", std::nullopt},
           {R"({"base":")" + std::string(254, 'b') + R"(","rove":"b","time":"t"})", "flineid"},
           {R"({"base":")" + std::string(129, 'b') + R"(","rove":"","time":"t"})", "fbase"},
           {R"({"base":"a","rove":"b","time":"t","C_maxslip":")" + std::string(65, '1') + R"("})", "C_maxslip"},
           {R"({"base":"a","rove":"b","time":"t","satellites":"[)" +
                [] {
                  std::string t = "1";
                  for (int i = 0; i < 33000; ++i) t += ",1";
                  return t;
                }() +
                R"(]"})",
            "fsatellites"},
       }) {
    // The message is cut in the failure text because the satellites case runs to tens of thousands
    // of characters.
    EXPECT_EQ(MemberOverColumn(record_of(c.message)), c.want) << c.message.substr(0, 80);
  }
  // The baseline record of a list element: the same widths.
  SuperValue line = NewSVObject();
  // A record with just these four members is measured by the same call; the absent ones do not
  // count as too long.
  line.SetKeyValues("fprojectid", "P", "flineid", "a-b", "fbase", std::string(129, 'a'), "frove", "b");
  EXPECT_EQ(MemberOverColumn(line), "fbase");
}

}  // namespace
}  // namespace gnss
