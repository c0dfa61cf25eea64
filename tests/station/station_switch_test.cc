/*
 * Checks how a request that switches a station or its observation flag is admitted, turned into
 * one configuration per project, published and then stored. The first tests call the key
 * comparison, the template filling and the project lookup directly. The fixture tests send whole
 * requests to the route and compare the reply, the frames on the project topics and the station's
 * row. Together they pin one order: each project in turn is matched to its entry and published,
 * and only then are the observation flag and after it the state written. A failure partway
 * therefore leaves earlier frames published and the row unchanged.
 */
#include "station/station_switch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "station/config_records.h"
#include "station/station_fixture.h"
#include "support/log_capture.h"
#include "support/station_templates.h"

namespace gnss {
namespace {

using testing::FailureReply;
using testing::PeerFrame;

constexpr char kRoute[] = "/api/web/sys/StartORStopBRDC";

using testing::ExpectedStationConfig;
using testing::kStationNone;
using testing::kStationRuns;

// Two empty texts are equal but must not match, otherwise an empty stored key would admit an empty
// token. The row with the key written twice covers a comparison that wraps around or stops at the
// key's length.
TEST(SwitchKeyMatchesTest, OnlyTheWholeNonEmptyKeyMatches) {
  struct Case {
    const char* token;
    const char* key;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"s3cret", "s3cret", true},
                                         {"", "", false},
                                         {"x", "", false},
                                         {"s3cret", "s3creT", false},
                                         {"s3cre", "s3cret", false},
                                         {"s3crets3cret", "s3cret", false},
                                         {"s3cret ", "s3cret", false},
                                         {"S3CRET", "s3cret", false},
                                         {"t3cret", "s3cret", false}}) {
    EXPECT_EQ(SwitchKeyMatches(c.token, c.key), c.want) << "'" << c.token << "' against '" << c.key << "'";
  }
  // Bytes past the first difference still count, and bytes above 0x7f too.
  EXPECT_FALSE(SwitchKeyMatches(std::string("a\0c", 3), std::string("a\0d", 3)));
  // Multi-byte text compares byte by byte; the pair after this one shares its first character and
  // differs only in the second.
  EXPECT_TRUE(SwitchKeyMatches("钥匙", "钥匙"));
  EXPECT_FALSE(SwitchKeyMatches("钥匙", "钥是"));
}

// "val", or the stored state when "val" is empty, decides the three types together, and "action"
// overrides the stored observation flag in the same way. The other two flags come from the stored
// values alone. In the first row "action" is "1" over a stored "0", so $obsflag$ becomes 1, while
// the empty "val" lets the stored state "1" pick the running types.
TEST(StationSwitchConfigTest, TheSwitchAndTheStoredFlagsFillTheTemplate) {
  const std::string tmpl = "$type1$|$type2$|$type3$|$obsflag$|$ephflag$|$rtcmposiflag$|$id_pull$";
  const StationTemplateNames names{"C", "P", "M", "K"};
  struct Case {
    const char* action;
    const char* val;
    StoredSwitchFlags stored;  // state, obs, eph, posi
    const char* want;
  };
  // In the fourth row the stored flag holds a quote and comes out with a backslash before it, so
  // the filled template stays valid JSON. In the fifth, "true" and " 1" keep their placeholders:
  // flags are compared exactly, without trimming.
  for (const Case& c : std::vector<Case>{
           // The request's switch wins over the stored state.
           {"1", "", {"1", "0", "1", "0"}, "ntrip.clt|zub.vrs.rtcm.pacakge|gnss.rtcm.analyzer|1|1|0|C-PULL-M"},
           {"", "0", {"1", "1", "0", "1"}, "NONE|NONE|NONE|1|0|1|C-PULL-M"},
           {"0", "1", {"0", "1", "1", "1"}, "ntrip.clt|zub.vrs.rtcm.pacakge|gnss.rtcm.analyzer|0|1|1|C-PULL-M"},
           // Without "action" the stored observation flag goes in, whatever it holds.
           {"", "1", {"0", "x\"y", "1", "1"}, R"(ntrip.clt|zub.vrs.rtcm.pacakge|gnss.rtcm.analyzer|x\"y|1|1|C-PULL-M)"},
           // Texts other than "1" and "0" leave their placeholders in place.
           {"2", "", {"", "1", "true", " 1"}, "$type1$|$type2$|$type3$|$obsflag$|$ephflag$|$rtcmposiflag$|C-PULL-M"},
           {"1", "on", {"1", "1", "0", "0"}, "$type1$|$type2$|$type3$|1|0|0|C-PULL-M"},
       }) {
    EXPECT_EQ(StationSwitchConfig(tmpl, c.action, c.val, c.stored, names), c.want)
        << "action '" << c.action << "' val '" << c.val << "'";
  }
  // "$id_pull$" is filled first: a mount point holding a placeholder name
  // takes the value filled after it.
  const StationTemplateNames tricky{"C", "P", "$obsflag$", "K"};
  // The first fill gives "C-PULL-$obsflag$", and the later fill of the observation flag turns that
  // into "C-PULL-1". Filling in another order would leave the placeholder in the result.
  EXPECT_EQ(StationSwitchConfig("$id_pull$", "1", "", {"1", "0", "0", "0"}, tricky), "C-PULL-1");
}

// No value means that no entry has the project's region; an empty text means that the first such
// entry has no "id". The search does not go on to a later entry with an id, as the third row
// shows. Regions compare with case, and "list" may be an array or an object.
TEST(SwitchConfigIdOfProjectTest, TheFirstEntryOfTheProjectServesIt) {
  struct Case {
    const char* data_src;
    const char* project;
    std::optional<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"list":[{"id":"C1","region":"A"},{"id":"C2","region":"A"}]})", "A", "C1"},
           {R"({"list":[{"id":"C1","region":"A"}]})", "a", std::nullopt},
           {R"({"list":[{"region":"A"},{"id":"C2","region":"A"}]})", "A", ""},
           // An entry without "region" serves the station without projects.
           {R"({"list":[{"id":"C1","region":"A"},{"id":"C0"}]})", "", "C0"},
           {R"({"list":[{"id":"C1","region":"A"}]})", "", std::nullopt},
           {R"({"list":{"x":{"id":"C3","region":"B"}}})", "B", "C3"},
           {R"({"list":"A"})", "A", std::nullopt},
           {R"({"other":[{"id":"C1","region":"A"}]})", "A", std::nullopt},
       }) {
    auto [content, err] = NewSVFromBuf(c.data_src);
    ASSERT_FALSE(err) << c.data_src;
    EXPECT_EQ(SwitchConfigIdOfProject(content, c.project), c.want) << c.data_src << " '" << c.project << "'";
  }
}

class StationSwitchTest : public testing::StationServerTest {
 protected:
  void SetUp() override {
    StationServerTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the database is touched. The same holds for the network helper below.
    if (IsSkipped() || HasFatalFailure()) return;
    PutTwoProjectNetwork();
    if (HasFatalFailure()) return;
    PutConfig(std::string(kSwitchKeyId), R"({"key":"s3cret"})");
    // The row starts with observation "0", state "1", ephemeris "1" and position "0", and belongs
    // to projects A and B. The expected flags in the tests below derive from these values.
    Exec(
        "INSERT INTO caster_ntripsvr (FID, FMountPoint, FRegion, FConnString, FState, FRtcmObsRT, FRtcmEphRT, "
        "FUpPosiFlag) VALUES ('S1', 'MP01', '#A#,#B#', 'u:secret@10.0.0.1:2101/MP01', '1', '0', '1', '0')");
    Subscribe("/cmd/project/A,/cmd/project/B");
  }

  // The stored observation flag and state.
  static std::string Stored() {
    // Reads as observation|state, so "0|1" is the untouched row. CONCAT_WS skips NULL columns
    // together with their separator, so a NULL flag would show as a single value.
    return Cell("SELECT CONCAT_WS('|', FRtcmObsRT, FState) FROM caster_ntripsvr WHERE FMountPoint='MP01'");
  }
};

// An empty "action" and "val" count as absent, and a missing id gives the same message as a
// missing token. The rows share one station, so the checks after the loop cover all the refusals
// at once.
TEST_F(StationSwitchTest, RefusalsPublishAndWriteNothing) {
  struct Case {
    const char* body;
    const char* msg;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"action":"1","token":"s3cret"})", "缺少源节点名称或token!"},
           {R"({"id":"MP01","action":"1"})", "缺少源节点名称或token!"},
           {R"({"id":"MP01","token":"s3cret"})", "参数action和参数val不能同时为空!"},
           {R"({"id":"MP01","action":"","val":"","token":"s3cret"})", "参数action和参数val不能同时为空!"},
           {R"({"id":"MP01","action":"1","token":"wrong"})", "please input correct key!"},
           {R"({"id":"MP01","action":"1","token":"s3cre"})", "please input correct key!"},
           {R"({"id":"MP01","action":"1","token":"S3CRET"})", "please input correct key!"},
           {R"({"id":"MP09","action":"1","token":"s3cret"})", "未查询到此源节点!"},
       }) {
    EXPECT_EQ(Serve(kRoute, c.body).body, FailureReply(c.msg)) << c.body;
  }
  ExpectNothingPublishedBefore("/cmd/project/A");
  EXPECT_EQ(Stored(), "0|1");
}

// Stored content that parses but yields no usable key gives the wrong-key reply, even when it is a
// bare JSON text equal to the token. Content that is not JSON, or no record at all, gives the
// query error instead.
TEST_F(StationSwitchTest, AMissingOrEmptyStoredKeyLetsNobodyIn) {
  struct Case {
    std::optional<std::string> content;  // none: no record at all
    const char* msg;
  };
  for (const Case& c : std::vector<Case>{{R"({"key":""})", "please input correct key!"},
                                         {R"({"other":"s3cret"})", "please input correct key!"},
                                         {R"("s3cret")", "please input correct key!"},
                                         {"s3cret", "数据库查询key异常!"},
                                         {std::nullopt, "数据库查询key异常!"}}) {
    if (c.content) {
      PutConfig(std::string(kSwitchKeyId), c.content);
    } else {
      Exec("DELETE FROM sys_config WHERE FID='StartOrStop-brdc-obs'");
    }
    const std::string shown = c.content.value_or("(no record)");
    for (const char* token : {"s3cret", "x", " "}) {
      EXPECT_EQ(Serve(kRoute, std::string(R"({"id":"MP01","action":"1","token":")") + token + "\"}").body,
                FailureReply(c.msg))
          << shown << " token '" << token << "'";
    }
  }
  ExpectNothingPublishedBefore("/cmd/project/A");
  EXPECT_EQ(Stored(), "0|1");
}

TEST_F(StationSwitchTest, ObservationOnIsPublishedToEveryProjectThenWritten) {
  testing::LogCapture log;
  // The key from the URL query, the rest from the body.
  EXPECT_EQ(Serve(std::string(kRoute) + "?token=s3cret", R"({"id":"MP01","action":"1"})").body,
            R"({"code":0,"msg":"success!"})");
  // The three digits are the observation, ephemeris and position flags: 1 from the request, then
  // the stored 1 and 0.
  ExpectFrame("/cmd/project/A", ExpectedStationConfig("C1", "A", kStationRuns, "110"));
  ExpectFrame("/cmd/project/B", ExpectedStationConfig("C2", "B", kStationRuns, "110"));
  // Only the observation flag is written.
  EXPECT_EQ(Stored(), "1|1");
  // The station's password goes to the processing services only.
  EXPECT_NE(log.log().Find("下发配置：").message.find(R"("conn":"***")"), std::string::npos);
  // The password in the connection string is spelled differently from the switch key, so this
  // search looks for the former across every captured line, not just the one with the
  // configuration.
  for (const auto& line : log.log().lines()) EXPECT_EQ(line.message.find("secret"), std::string::npos) << line.message;
}

// With no "action" the published flags are the stored 0, 1 and 0, and only the state changes, from
// "0|1" to "0|0". The second request starts from that row.
TEST_F(StationSwitchTest, StationOffKeepsTheStoredObservationFlag) {
  EXPECT_EQ(Serve(kRoute, R"({"id":"MP01","val":"0","token":"s3cret"})").body, R"({"code":0,"msg":"success!"})");
  ExpectFrame("/cmd/project/A", ExpectedStationConfig("C1", "A", kStationNone, "010"));
  ExpectFrame("/cmd/project/B", ExpectedStationConfig("C2", "B", kStationNone, "010"));
  EXPECT_EQ(Stored(), "0|0");

  // Both at once; a flag other than "1" and "0" is written as sent and
  // leaves its placeholder in the published text.
  EXPECT_EQ(Serve(kRoute, R"({"id":"MP01","action":"2","val":"1","token":"s3cret"})").body,
            R"({"code":0,"msg":"success!"})");
  ExpectFrame("/cmd/project/A", ExpectedStationConfig("C1", "A", kStationRuns, "$obsflag$10"));
  ExpectFrame("/cmd/project/B", ExpectedStationConfig("C2", "B", kStationRuns, "$obsflag$10"));
  EXPECT_EQ(Stored(), "2|1");
}

// An entry with an empty id is refused just like a missing entry. Project A is already published
// by then and is not taken back, but neither flag is written although the request carries both.
TEST_F(StationSwitchTest, AProjectWithoutDataSrcStopsBeforeAnyWrite) {
  // The second project has no entry: the first one's configuration is out.
  PutConfig(std::string(kDataSrcId), R"({"list":[{"id":"C1","region":"A"},{"id":"","region":"B"}]})");
  EXPECT_EQ(Serve(kRoute, R"({"id":"MP01","action":"1","val":"0","token":"s3cret"})").body,
            FailureReply("DATA-SRC匹配所属项目失败!"));
  ExpectFrame("/cmd/project/A", ExpectedStationConfig("C1", "A", kStationNone, "110"));
  ExpectNothingPublishedBefore("/cmd/project/B");
  EXPECT_EQ(Stored(), "0|1");

  // Only the first entry of a project counts.
  PutConfig(std::string(kDataSrcId), R"({"list":{"x":{"id":"C1","region":"A"},"y":{"region":"B"},)"
                                     R"("z":{"id":"C2","region":"B"}}})");
  EXPECT_EQ(Serve(kRoute, R"({"id":"MP01","action":"1","token":"s3cret"})").body,
            FailureReply("DATA-SRC匹配所属项目失败!"));
  // Takes A's frame off first, so that the next check concerns only what came after it.
  EXPECT_EQ(NextFrame().topic, "/cmd/project/A");
  ExpectNothingPublishedBefore("/cmd/project/B");

  struct Case {
    std::optional<std::string> content;
    const char* msg;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, "未查询到DATA-SRC!"}, {"no json", "未查询到DATA-SRC!"}}) {
    PutConfig(std::string(kDataSrcId), c.content);
    EXPECT_EQ(Serve(kRoute, R"({"id":"MP01","action":"1","token":"s3cret"})").body, FailureReply(c.msg));
  }
  Exec("DELETE FROM sys_config WHERE FID='DATA-SRC'");
  EXPECT_EQ(Serve(kRoute, R"({"id":"MP01","action":"1","token":"s3cret"})").body, FailureReply("未查询到DATA-SRC!"));
  // Covers the three requests above: without a readable DATA-SRC the request ends before even the
  // first project is published.
  ExpectNothingPublishedBefore("/cmd/project/A");
  EXPECT_EQ(Stored(), "0|1");
}

// With an empty region the lookup runs once for the empty project name. It fails while each entry
// names a region and succeeds once C0, which has none, is in the list; the state is then written
// as usual.
TEST_F(StationSwitchTest, AStationWithoutProjectsNeedsAnEntryWithoutRegion) {
  Exec("UPDATE caster_ntripsvr SET FRegion='' WHERE FMountPoint='MP01'");
  EXPECT_EQ(Serve(kRoute, R"({"id":"MP01","val":"0","token":"s3cret"})").body,
            FailureReply("DATA-SRC匹配所属项目失败!"));
  EXPECT_EQ(Stored(), "0|1");
  PutConfig(std::string(kDataSrcId), R"({"list":[{"id":"C1","region":"A"},{"id":"C0"}]})");
  EXPECT_EQ(Serve(kRoute, R"({"id":"MP01","val":"0","token":"s3cret"})").body, R"({"code":0,"msg":"success!"})");
  EXPECT_EQ(Stored(), "0|0");
  ExpectNothingPublishedBefore("/cmd/project/A");
}

// The projects have then received a configuration that the row does not reflect. The test relies
// on the database refusing an overlong value; a MySQL server outside strict mode would cut it and
// accept the write.
TEST_F(StationSwitchTest, AFailedWriteKeepsWhatWasPublished) {
  // A flag too long for its column: the observation write is refused, and
  // the state after it is not written either.
  const std::string action(40, '1');
  EXPECT_EQ(Serve(kRoute, R"({"id":"MP01","action":")" + action + R"(","val":"0","token":"s3cret"})").body,
            FailureReply("更新源节点时出现了异常!"));
  EXPECT_EQ(NextFrame().topic, "/cmd/project/A");
  EXPECT_EQ(NextFrame().topic, "/cmd/project/B");
  EXPECT_EQ(Stored(), "0|1");
}

}  // namespace
}  // namespace gnss
