/*
 * Exercises the row hook that rewrites cells of an algorithm configuration and the two web routes
 * that list configuration records and put an algorithm configuration together with its stations.
 * The hook is called directly, while the routes run through Serve against rows that each test
 * inserts beforehand. The fixture empties the vrs configurations and the station table first, so
 * the expected lists hold just the rows of the running test. Replies are compared as text, which
 * makes member order, key case and escaping part of the checked behaviour.
 */
#include "station/config_lists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/value_convert.h"
#include "station/config_records.h"
#include "station/station_fixture.h"
#include "support/user_db_fixture.h"

namespace gnss {
namespace {

using testing::FailureReply;
using testing::JsonAscii;

constexpr char kConfigListRoute[] = "/api/web/sys/ConfigList";
constexpr char kAlgorithmConfRoute[] = "/api/web/sys/AlgorithmConf";

// The hook rewrites name and value in place. Of the states tried, "0" alone gives false; null and
// "00" both give true. An offset behaves as if split at single blanks and is replaced when that
// gives fewer than three parts: "1 2" has two and "1\t2\t3" has one, but "1  " has three ("1" and
// two empty ones) and passes unchanged. The subnet and posix cases show that other columns are
// left as they are.
TEST(OnAlgorithmConfRowTest, StateBecomesEnabledAndShortOffsetsZero) {
  struct Case {
    const char* name;
    AnyValue value;
    const char* want_name;
    std::string want;  // the value's text; "true"/"false" for a boolean
  };
  auto text = [](const AnyValue& v) {
    if (v.kind() == ValueKind::kBool) return std::string(v.AsBool() ? "true" : "false");
    return GetStrValue(v, "<none>");
  };
  for (const Case& c : std::vector<Case>{
           {"fstate", AnyValue("1"), "enabled", "true"},
           {"fstate", AnyValue("0"), "enabled", "false"},
           {"fstate", AnyValue(), "enabled", "true"},
           {"fstate", AnyValue("00"), "enabled", "true"},
           {"offset_wgs84_2005", AnyValue(), "offset_wgs84_2005", "0 0 0"},
           {"offset_wgs84_2005", AnyValue(""), "offset_wgs84_2005", "0 0 0"},
           {"offset_cgcs2000_2000", AnyValue("1 2"), "offset_cgcs2000_2000", "0 0 0"},
           {"offset_itrf2008_2016", AnyValue("1  "), "offset_itrf2008_2016", "1  "},
           {"offset_itrf2014_2020", AnyValue("0.1 0.2 0.3"), "offset_itrf2014_2020", "0.1 0.2 0.3"},
           {"offset_itrf2014_2020", AnyValue("1\t2\t3"), "offset_itrf2014_2020", "0 0 0"},
           {"posix", AnyValue("1 2"), "posix", "1 2"},
           {"subnet", AnyValue(), "subnet", "<none>"},
       }) {
    // Work on copies: the hook overwrites both arguments, and the failure message still needs the
    // original value.
    std::string name = c.name;
    AnyValue value = c.value;
    onAlgorithmConfRow(name, value);
    EXPECT_EQ(name, c.want_name) << c.name;
    EXPECT_EQ(text(value), c.want) << c.name << " " << text(c.value);
  }
}

class ConfigListsTest : public testing::StationServerTest {
 protected:
  void SetUp() override {
    StationServerTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function only, so without this
    // check the statements below would run on a fixture that never finished its setup.
    if (IsSkipped() || HasFatalFailure()) return;
    Exec("DELETE FROM sys_config WHERE FTypeID='vrs'");
    Exec("DELETE FROM caster_ntripsvr");
    // The switch key must really be stored: the refusal cases then show that an existing record is
    // withheld, not merely that nothing was found.
    PutConfig(std::string(kSwitchKeyId), R"({"key":"s3cret"})");
  }

  // The app and caption texts are built from the id, so L1 must come back with app-L1 and cap-L1.
  // The arguments are pasted into the statement and must hold no quote.
  static void AddTyped(const std::string& id, const std::string& type) {
    Exec("INSERT INTO sys_config (FID, FTypeID, FAppID, FConfig, fcaption, fconfas) VALUES ('" + id + "', '" + type +
         "', 'app-" + id + "', '{}', 'cap-" + id + "', 'json')");
  }

  // A station of the region list with the position x and state given.
  static void AddStation(const std::string& id, const std::string& fregion, const std::string& posix,
                         const std::string& state) {
    // Position and state are pasted as SQL, so the caller brings the quotes: "'0'" stores a text
    // and "NULL" a null cell. Columns not named here show up in the reply only as defaulted
    // offsets.
    Exec("INSERT INTO caster_ntripsvr (FID, FMountPoint, FRegion, FPosiX, FState) VALUES ('" + id + "', 'MP-" + id +
         "', '" + fregion + "', " + posix + ", " + state + ")");
  }
};

// L2 to L4 differ from "vrs" by case or a trailing blank, which a lenient text comparison in the
// database could treat as equal. Only L1 may be listed.
TEST_F(ConfigListsTest, ConfListAnswersOnlyTheExactTypeVrs) {
  // With no matching record the answer is a failure with code 16, not an empty list.
  EXPECT_EQ(Serve(kConfigListRoute, R"({"num":"conf_list"})").body,
            R"({"code":16,"msg":")" + JsonAscii("未查询到！") + R"("})");
  AddTyped("L1", "vrs");
  AddTyped("L2", "VRS");
  AddTyped("L3", "Vrs");
  AddTyped("L4", "vrs ");
  EXPECT_EQ(Serve(kConfigListRoute, R"({"num":"conf_list"})").body,
            R"({"list":[{"fid":"L1","ftypeid":"vrs","fappid":"app-L1","fcaption":"cap-L1","fconfas":"json"}],)"
            R"("code":0})");
  // The kind from the URL query; another kind, or none, answers only the code.
  EXPECT_EQ(Serve(std::string(kConfigListRoute) + "?num=conf_list", "{}").body.substr(0, 17), R"({"list":[{"fid":")");
  // The kind is compared with its case, so "CONF_LIST" is as unknown as "other", and neither is
  // reported as an error.
  for (const char* body : {"{}", R"({"num":"CONF_LIST"})", R"({"num":"other"})"}) {
    EXPECT_EQ(Serve(kConfigListRoute, body).body, R"({"code":0})") << body;
  }
}

// Content that is JSON becomes the value of "list" itself, and other text becomes a JSON string.
// Empty content, a NULL cell, an unknown id and an empty id share one reply.
TEST_F(ConfigListsTest, ChooseConfAnswersTheStoredTextOfOneRecord) {
  PutConfig("K-json", R"({"caption":"站","obs-port":7001})");
  PutConfig("K-text", "not json");
  PutConfig("K-empty", "");
  PutConfig("K-null", std::nullopt);
  struct Case {
    const char* confid;
    std::string reply;
  };
  const std::string not_found = FailureReply("未查询到！");
  for (const Case& c : std::vector<Case>{
           // The stored text's members were never read: written back as read.
           {"K-json", R"({"list":{"caption":"站","obs-port":7001},"code":0})"},
           {"K-text", R"({"list":"not json","code":0})"},
           {"K-empty", not_found},
           {"K-null", not_found},
           {"K-none", not_found},
           {"", not_found},
           // The switch key never leaves the database, under any spelling
           // the table takes for its id.
           {"StartOrStop-brdc-obs", not_found},
           {"startorstop-BRDC-obs", not_found},
           {"StartOrStop-brdc-obs  ", not_found},
       }) {
    EXPECT_EQ(Serve(kConfigListRoute, std::string(R"({"num":"choose_conf","confid":")") + c.confid + "\"}").body,
              c.reply)
        << c.confid;
  }
}

// A station is taken when it belongs to the project, has a nonzero x position and is enabled. The
// list replaces "sta" where it stands, so it stays between "a" and "z" in the reply.
TEST_F(ConfigListsTest, AlgorithmConfSetsTheProjectsEnabledStations) {
  PutConfig("ALG1", R"({"a":1,"sta":"old","z":true})");
  // S1 belongs to two projects and fills every cell the reply shows. Its four offsets cover three
  // numbers, two numbers, NULL and empty text; the first is kept and the other three become "0 0
  // 0".
  Exec(
      "INSERT INTO caster_ntripsvr (FID, FMountPoint, FRegion, FPosiX, FPosiY, FPosiZ, FPosiLat, FPosiLng, "
      "FPosiHeight, FState, FUpPosiFlag, FLastUptime, FOffsetWGS84, FOffsetCGCS2000, FOffsetITRF2008, "
      "foffsetitrf2014, fantnam, fantnamh, fdatafmt, fntripsvrtype, fntripsvrtypeconfig, fsubnet) VALUES "
      "('S1', 'MP01', '#A#,#B#', '-2148744', '4426641', '4044656', '39.608603', '115.892486', '87.284240', '1', "
      "'1', '2026-12-16 10:00:00', '0.1 0.2 0.3', '1 2', NULL, '', 'ANT', '0.0', 'RTCM3', 'ntrip', '{}', 'N1')");
  // S2 to S6 each miss exactly one condition, so an unexpected entry in the reply points at the
  // condition that broke.
  AddStation("S2", "#B#", "'1'", "'1'");   // another project
  AddStation("S3", "#A#", "'0'", "'1'");   // no position
  AddStation("S4", "#A#", "NULL", "'1'");  // no position either
  AddStation("S5", "#A#", "'1'", "'0'");   // disabled
  // The marks around a name keep it whole: "#AB#" does not contain "#A#".
  AddStation("S6", "#AB#", "'1'", "'1'");  // a project whose name holds A
  // Station members come in name order, except "enabled", which stands last.
  EXPECT_EQ(Serve(kAlgorithmConfRoute, R"({"id":"ALG1","region":"A"})").body,
            R"({"data":{"a":1,"sta":[{"antnam":"ANT","antnamh":"0.0","datafmt":"RTCM3","id":"S1",)"
            R"("lastuptime":"2026-12-16 10:00:00","mountpoint":"MP01","ntripsvrtype":"ntrip",)"
            R"("ntripsvrtypeconfig":"{}","offset_cgcs2000_2000":"0 0 0","offset_itrf2008_2016":"0 0 0",)"
            R"("offset_itrf2014_2020":"0 0 0","offset_wgs84_2005":"0.1 0.2 0.3","posiheight":"87.284240",)"
            R"("posilat":"39.608603","posilng":"115.892486","posix":"-2148744","posiy":"4426641",)"
            R"("posiz":"4044656","subnet":"N1","upposiflag":"1","enabled":true}],"z":true},"code":0})");

  // A configuration without "sta" gets it as its last member; NULL cells
  // other than the offsets are left out.
  PutConfig("ALG2", R"({"a":1})");
  AddStation("S7", "#C#", "'x'", "'1'");  // a position text that is no number counts as 0
  // A negative position counts, because the condition is nonzero and not positive.
  AddStation("S8", "#C#,#D#", "'-1.5'", "'1'");
  // The region comes from the URL query and the id from the body, so one request may mix both
  // sources.
  EXPECT_EQ(Serve(std::string(kAlgorithmConfRoute) + "?region=C", R"({"id":"ALG2"})").body,
            R"({"data":{"a":1,"sta":[{"id":"S8","mountpoint":"MP-S8","offset_cgcs2000_2000":"0 0 0",)"
            R"("offset_itrf2008_2016":"0 0 0","offset_itrf2014_2020":"0 0 0","offset_wgs84_2005":"0 0 0",)"
            R"("posix":"-1.5","enabled":true}]},"code":0})");
}

// The cases with region B have an enabled station, S6, so there only the configuration can be the
// cause of the refusal. The first two cases fail on the stations although ALG1 exists.
TEST_F(ConfigListsTest, AlgorithmConfRefusals) {
  PutConfig("ALG1", R"({"a":1})");
  PutConfig("ALG-text", "not json");
  // This parses as JSON but is no object that could take a "sta" member, so it is answered like a
  // missing record.
  PutConfig("ALG-list", "[1,2]");
  AddStation("S5", "#A#", "'1'", "'0'");  // disabled
  AddStation("S6", "#B#", "'1'", "'1'");  // another project
  struct Case {
    const char* body;
    std::string reply;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"id":"ALG1","region":"A"})",
            R"({"code":16,"msg":")" + JsonAscii("未查询到所属项目为A且已激活的源节点！") + R"("})"},
           {R"({"id":"ALG1"})", R"({"code":16,"msg":")" + JsonAscii("未查询到所属项目为且已激活的源节点！") + R"("})"},
           {R"({"id":"ALG-none","region":"B"})", FailureReply("未查询到FID为ALG-none的配置!")},
           {R"({"id":"ALG-text","region":"B"})", FailureReply("未查询到FID为ALG-text的配置!")},
           {R"({"id":"ALG-list","region":"B"})", FailureReply("未查询到FID为ALG-list的配置!")},
           // The switch key's record is no configuration to answer.
           {R"({"id":"StartOrStop-brdc-obs","region":"B"})", FailureReply("未查询到FID为StartOrStop-brdc-obs的配置!")},
           {R"({"id":"STARTORSTOP-brdc-obs","region":"B"})", FailureReply("未查询到FID为STARTORSTOP-brdc-obs的配置!")},
       }) {
    EXPECT_EQ(Serve(kAlgorithmConfRoute, c.body).body, c.reply) << c.body;
  }
}

}  // namespace
}  // namespace gnss
