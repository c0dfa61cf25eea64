#include "station/station_records.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "foundation/attempt_limit.h"
#include "station/conf_redistribution.h"
#include "station/config_records.h"
#include "station/station_fixture.h"
#include "station/ws_collector.h"
#include "station/ws_publish_clt.h"
#include "support/log_capture.h"
#include "support/route_call.h"
#include "support/station_templates.h"
#include "support/test_sync.h"
#include "support/user_db_fixture.h"
#include "web/session_token.h"

namespace gnss {
namespace {

using testing::FailureReply;
using testing::HttpReply;
using testing::JsonAscii;
using testing::PeerFrame;

using testing::ExpectedStationConfig;
using testing::kStationNone;
using testing::kStationRuns;

class StationRecordsTest : public testing::StationServerTest {
 protected:
  void SetUp() override {
    StationServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    PutTwoProjectNetwork();
    if (HasFatalFailure()) return;
    Subscribe("/cmd/project/A,/cmd/project/B,/cmd/project/C");
  }

  static std::string Station(const std::string& fregion, const std::string& more = "") {
    return R"({"data":{"fmountpoint":"MP01","fconnstring":"u:secret@10.0.0.1:2101/MP01","fregion":")" + fregion +
           R"(","fstate":"1","frtcmobsrt":"1","frtcmephrt":0,"fupposiflag":"1")" + more + "}}";
  }

  static std::string Rows() { return Cell("SELECT COUNT(*) FROM caster_ntripsvr"); }
};

TEST(StationProjectsTest, SplitsTheRegionWithoutTrimming) {
  struct Case {
    const char* fregion;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{{"#A#,#B#", {"A", "B"}},
                                         {"A,B", {"A", "B"}},
                                         {"#A#, #B#", {"A", " B"}},
                                         {"", {""}},
                                         {"#A##B#", {"AB"}},
                                         {"#A#,", {"A", ""}}}) {
    EXPECT_EQ(StationProjects(c.fregion), c.want) << c.fregion;
  }
}

TEST(StationPushConfigTest, TypesAndFlagsFollowTheKindOfChange) {
  const std::string tmpl = R"($type1$|$type2$|$type3$|$obsflag$$ephflag$$rtcmposiflag$|$id_pull$)";
  StationTemplateNames names{"C", "P", "M", "K"};
  struct Case {
    StationPush push;
    StationFlagTexts flags;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {StationPush::kAdd, {"1", "1", "0", "1"}, "ntrip.clt|zub.vrs.rtcm.pacakge|gnss.rtcm.analyzer|101|C-PULL-M"},
           {StationPush::kIn, {"1", "0", "1", "0"}, "ntrip.clt|zub.vrs.rtcm.pacakge|gnss.rtcm.analyzer|010|C-PULL-M"},
           // Only the exact text "1" switches on.
           {StationPush::kAdd, {"true", "01", " 1", "1 "}, "NONE|NONE|NONE|000|C-PULL-M"},
           {StationPush::kLeft, {"1", "1", "1", "1"}, "NONE|NONE|NONE|111|C-PULL-M"},
           // A deleted station forwards nothing more: flags fixed, no positions stored.
           {StationPush::kDelete, {"1", "0", "0", "1"}, "NONE|NONE|NONE|110|C-PULL-M"},
       }) {
    EXPECT_EQ(StationPushConfig(tmpl, c.push, c.flags, names), c.want) << static_cast<int>(c.push);
  }
  // A mount point holding a placeholder is not filled again by the ones
  // that follow "$id_pull$" in the add's order, but is by the kind whose
  // types come after it.
  StationTemplateNames tricky{"C", "P", "$type1$", "K"};
  EXPECT_EQ(StationPushConfig("$id_pull$", StationPush::kAdd, {"1", "", "", ""}, tricky), "C-PULL-$type1$");
  EXPECT_EQ(StationPushConfig("$id_pull$", StationPush::kIn, {"1", "", "", ""}, tricky), "C-PULL-ntrip.clt");
}

TEST(MaskStationConnStringTest, HidesTheWholeText) {
  // No form of connection text keeps any of its words on a line.
  for (const char* text : {"u:secret@10.0.0.1:2101/MP01", "user:secret@tcp(10.0.0.1:2101)/MP01", "u:secret@host",
                           "u:se@cret@h:1/M", "10.0.0.1:2101/MP01", "10.0.0.1:2101/MP01:user:secret",
                           "ntrip://h:2101/M?user=u&password=secret", "h 2101 MP01 u secret", ""}) {
    EXPECT_EQ(MaskStationConnString(text), "***") << text;
  }
}

TEST_F(StationRecordsTest, AddPublishesToEveryProjectThenWritesTheStation) {
  testing::LogCapture log;
  ::testing::internal::CaptureStdout();
  // A fid of the request is replaced by a fresh one; members that are no
  // columns are dropped.
  HttpReply reply =
      CallPastGate(kBaseSiteAddRoute, Station("#A#,#B#", R"(,"fid":"MINE","fposix":-2148744,"fposiy":"4426641",)"
                                                         R"("fposiz":4044656,"nocolumn":"x")"));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(reply.body, R"({"code":0,"upcnt":1})");
  ExpectFrame("/cmd/project/A", ExpectedStationConfig("C1", "A", kStationRuns, "101"));
  ExpectFrame("/cmd/project/B", ExpectedStationConfig("C2", "B", kStationRuns, "101"));
  EXPECT_EQ(Cell("SELECT CONCAT_WS('|', FMountPoint, FRegion, FState, FRtcmEphRT, FPosiX, FPosiY, FPosiZ, FPosiLat, "
                 "FPosiLng, FPosiHeight) FROM caster_ntripsvr"),
            "MP01|#A#,#B#|1|0|-2148744|4426641|4044656|39.608603|115.892486|87.284240");
  std::string fid = Cell("SELECT FID FROM caster_ntripsvr");
  EXPECT_EQ(fid.size(), 24u);
  EXPECT_EQ(fid.find_first_not_of("0123456789ABCDEF"), std::string::npos) << fid;

  // The station's password is in the published configuration only.
  EXPECT_NE(log.log().Find("下发配置：").message.find(R"("conn":"***")"), std::string::npos);
  for (const auto& line : log.log().lines()) EXPECT_EQ(line.message.find("secret"), std::string::npos) << line.message;
  EXPECT_EQ(out.find("secret"), std::string::npos) << out;
  EXPECT_NE(out.find("MP01"), std::string::npos) << out;

  // Without ECEF members the row carries zeros; without a region nothing is published.
  EXPECT_EQ(CallPastGate(kBaseSiteAddRoute, R"({"data":{"fmountpoint":"MP02","fposiz":"9"}})").body,
            R"({"code":0,"upcnt":1})");
  EXPECT_EQ(Cell("SELECT CONCAT_WS('|', FPosiX, FPosiY, FPosiZ, FPosiLat, FPosiLng, FPosiHeight) FROM caster_ntripsvr "
                 "WHERE FMountPoint='MP02'"),
            "0|0|9|0.000000|0.000000|0.000000");
  ExpectNothingPublishedBefore("/cmd/project/A");
}

// Every form of connection text reaches the processing services whole and
// neither the log nor standard output, through the add, the update and
// the delete.
TEST_F(StationRecordsTest, NoFormOfConnectionTextIsPrintedOrLogged) {
  struct Form {
    const char* conn;  // as a JSON string body
    const char* secret;
  };
  for (const Form& f : std::vector<Form>{{"u:pw1secret@10.0.0.1:2101/MP01", "pw1secret"},
                                         {"10.0.0.1:2101/MP01:user:pw2secret", "pw2secret"},
                                         {"ntrip://10.0.0.1:2101/MP01?user=u&password=pw3secret", "pw3secret"},
                                         {"10.0.0.1 2101 MP01 u pw4secret", "pw4secret"},
                                         {"u:pw5\\\"secret@h:1/M", "pw5"}}) {
    SCOPED_TRACE(f.conn);
    Exec("DELETE FROM caster_ntripsvr");
    const std::string data = std::string(R"({"fmountpoint":"MP01","fconnstring":")") + f.conn +
                             R"(","fregion":"#A#","fstate":"1","frtcmobsrt":"1","frtcmephrt":"0","fupposiflag":"1")";
    testing::LogCapture log;
    ::testing::internal::CaptureStdout();
    HttpReply added = CallPastGate(kBaseSiteAddRoute, R"({"data":)" + data + "}}");
    PeerFrame add_frame = NextFrame();
    const std::string fid = Cell("SELECT FID FROM caster_ntripsvr");
    std::string changed = data;
    changed.replace(changed.find(R"("fstate":"1")"), 12, R"("fstate":"0")");
    HttpReply updated = CallPastGate(kBaseSiteUpdateRoute, R"({"data":)" + changed + R"(,"fid":")" + fid + R"("}})");
    PeerFrame update_frame = NextFrame();
    HttpReply deleted = CallPastGate(kBaseSiteDelRoute, R"({"data":)" + data + R"(,"fid":")" + fid + R"("}})");
    PeerFrame delete_frame = NextFrame();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(added.body, R"({"code":0,"upcnt":1})");
    EXPECT_EQ(updated.body, R"({"code":0,"upcnt":1})");
    EXPECT_EQ(deleted.body, R"({"code":0,"upcnt":1})");
    for (const PeerFrame* frame : {&add_frame, &update_frame, &delete_frame}) {
      EXPECT_NE(frame->msg.find(f.secret), std::string::npos) << frame->msg;
    }
    EXPECT_NE(out.find(R"("fconnstring":"***")"), std::string::npos) << out;
    EXPECT_EQ(out.find(f.secret), std::string::npos) << out;
    int shown = 0;
    for (const auto& line : log.log().lines()) {
      EXPECT_EQ(line.message.find(f.secret), std::string::npos) << line.message;
      if (line.message.find(R"("conn":"***")") != std::string::npos) ++shown;
    }
    EXPECT_EQ(shown, 3);
  }
}

// A mount point or connection text holding "__topic" still goes out in the
// envelope, on its project's topic.
TEST_F(StationRecordsTest, APayloadHoldingTheTopicKeyGoesInTheEnvelope) {
  EXPECT_EQ(CallPastGate(kBaseSiteAddRoute,
                         R"({"data":{"fmountpoint":"MP__topic","fconnstring":"h:1/M?__topic=x","fregion":"#A#",)"
                         R"("fstate":"1"}})")
                .body,
            R"({"code":0,"upcnt":1})");
  PeerFrame frame = NextFrame();
  EXPECT_EQ(frame.topic, "/cmd/project/A");
  EXPECT_TRUE(frame.has_msg) << frame.text;
  EXPECT_NE(frame.msg.find(R"("mp":"MP__topic")"), std::string::npos) << frame.text;
  EXPECT_NE(frame.msg.find(R"("conn":"h:1/M?__topic=x")"), std::string::npos) << frame.text;
}

// A station without projects is served by the entry without "region",
// by the add and the delete alike (as by the switch).
TEST_F(StationRecordsTest, TheRegionlessEntryServesTheStationWithoutProjects) {
  PutConfig(std::string(kDataSrcId), R"({"list":[{"id":"C1","region":"A"},{"id":"C0"}]})");
  // What went out on the project "" is read from the log line written with
  // each publication (the peer stays off that topic, which other suites
  // expect to hear nothing of).
  auto published = [](testing::LogCapture& log) {
    std::vector<std::string> configs;
    for (const auto& line : log.log().lines()) {
      if (line.message.rfind("下发配置：", 0) == 0) configs.push_back(line.message);
    }
    return configs;
  };
  testing::LogCapture add_log;
  EXPECT_EQ(CallPastGate(kBaseSiteAddRoute, Station("")).body, R"({"code":0,"upcnt":1})");
  std::vector<std::string> added = published(add_log);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_NE(added[0].find(R"("pull":"C0-PULL-MP01")"), std::string::npos) << added[0];
  EXPECT_TRUE(added[0].ends_with("}]/cmd/project/") || added[0].ends_with("}/cmd/project/")) << added[0];
  const std::string fid = Cell("SELECT FID FROM caster_ntripsvr");
  testing::LogCapture del_log;
  EXPECT_EQ(CallPastGate(kBaseSiteDelRoute, Station("", R"(,"fid":")" + fid + "\"")).body, R"({"code":0,"upcnt":1})");
  std::vector<std::string> deleted = published(del_log);
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_NE(deleted[0].find(R"("t":["NONE","NONE","NONE"])"), std::string::npos) << deleted[0];
  EXPECT_NE(deleted[0].find(R"("pull":"C0-PULL-MP01")"), std::string::npos) << deleted[0];
  ExpectNothingPublishedBefore("/cmd/project/A");
}

TEST_F(StationRecordsTest, DataMayComeAsAText) {
  // "data" as a text holding the record; the switch as the number 1 is on.
  EXPECT_EQ(CallPastGate(kBaseSiteAddRoute,
                         R"({"data":"{\"fmountpoint\":\"MP01\",\"fconnstring\":\"u:secret@10.0.0.1:2101/MP01\",)"
                         R"(\"fregion\":\"#A#\",\"fstate\":1,\"frtcmobsrt\":\"1\",\"fupposiflag\":\"1\"}"})")
                .body,
            R"({"code":0,"upcnt":1})");
  ExpectFrame("/cmd/project/A", ExpectedStationConfig("C1", "A", kStationRuns, "101"));
  EXPECT_EQ(Cell("SELECT CONCAT_WS('|', FMountPoint, FState) FROM caster_ntripsvr"), "MP01|1");
  // Without "data" nothing is written and nothing answered.
  EXPECT_EQ(CallPastGate(kBaseSiteAddRoute, R"({"fmountpoint":"MP02"})").body, "");
  EXPECT_EQ(Rows(), "1");
}

TEST_F(StationRecordsTest, AFailedInsertKeepsWhatWasPublished) {
  // A mount point too long for its column: the write is refused, the
  // configuration already went out and the database's text is answered.
  std::string body = Station("#A#");
  body.replace(body.find("\"fmountpoint\":\"MP01\""), 20, "\"fmountpoint\":\"" + std::string(300, 'M') + "\"");
  HttpReply reply = CallPastGate(kBaseSiteAddRoute, body);
  EXPECT_NE(reply.body.find(R"({"code":-1,"msg":")"), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find("FMountPoint"), std::string::npos) << reply.body;
  EXPECT_EQ(NextFrame().topic, "/cmd/project/A");
  EXPECT_EQ(Rows(), "0");
}

TEST_F(StationRecordsTest, UpdateTellsTheProjectsLeftFirst) {
  Exec("INSERT INTO caster_ntripsvr (FID, FMountPoint, FRegion, FPosiX) VALUES ('S1', 'MP01', '#A#,#B#', '1')");
  HttpReply reply = CallPastGate(
      kBaseSiteUpdateRoute, Station("#B#,#C#", R"(,"fid":"S1","fposix":-2148744,"fposiy":4426641,"fposiz":4044656)"));
  EXPECT_EQ(reply.body, R"({"code":0,"upcnt":1})");
  ExpectFrame("/cmd/project/A", ExpectedStationConfig("C1", "A", kStationNone, "101"));
  ExpectFrame("/cmd/project/B", ExpectedStationConfig("C2", "B", kStationRuns, "101"));
  // C has no configid: skipped.
  ExpectNothingPublishedBefore("/cmd/project/C");
  EXPECT_EQ(Cell("SELECT CONCAT_WS('|', FRegion, FState, FPosiLat) FROM caster_ntripsvr WHERE FID='S1'"),
            "#B#,#C#|1|39.608603");

  // Another mount point matches no row; the configurations still go out.
  std::string moved = Station("#B#", R"(,"fid":"S1")");
  moved.replace(moved.find("\"fmountpoint\":\"MP01\""), 20, "\"fmountpoint\":\"MP09\"");
  EXPECT_EQ(CallPastGate(kBaseSiteUpdateRoute, moved).body, R"({"code":0,"upcnt":0})");
  EXPECT_EQ(NextFrame().topic, "/cmd/project/B");

  // An unknown fid is refused before anything is published.
  EXPECT_EQ(CallPastGate(kBaseSiteUpdateRoute, Station("#A#", R"(,"fid":"NOPE")")).body,
            FailureReply("未查询到此源节点!"));
  ExpectNothingPublishedBefore("/cmd/project/A");
}

TEST_F(StationRecordsTest, DeleteSwitchesTheStationOffEverywhere) {
  Exec("INSERT INTO caster_ntripsvr (FID, FMountPoint, FRegion) VALUES ('S1', 'MP01', '#A#,#B#')");
  EXPECT_EQ(CallPastGate(kBaseSiteDelRoute, Station("#A#,#B#", R"(,"fid":"S1")")).body, R"({"code":0,"upcnt":1})");
  ExpectFrame("/cmd/project/A", ExpectedStationConfig("C1", "A", kStationNone, "110"));
  ExpectFrame("/cmd/project/B", ExpectedStationConfig("C2", "B", kStationNone, "110"));
  EXPECT_EQ(Rows(), "0");
  // A fid no row has: published all the same, nothing deleted.
  EXPECT_EQ(CallPastGate(kBaseSiteDelRoute, Station("#A#", R"(,"fid":"S1")")).body, R"({"code":0,"upcnt":0})");
  EXPECT_EQ(NextFrame().topic, "/cmd/project/A");
}

TEST_F(StationRecordsTest, NoWriteWithoutAReadableDataSrc) {
  Exec("INSERT INTO caster_ntripsvr (FID, FMountPoint, FRegion) VALUES ('S1', 'MP01', '#A#')");
  // The lookup fails: answered at once, and a retry must not find a station written.
  Exec("RENAME TABLE sys_config TO sys_config_away");
  EXPECT_EQ(CallPastGate(kBaseSiteAddRoute, Station("#A#")).body, FailureReply("查询区域配置方法调用异常!"));
  EXPECT_EQ(CallPastGate(kBaseSiteUpdateRoute, Station("#B#", R"(,"fid":"S1")")).body,
            FailureReply("查询区域配置方法调用异常!"));
  EXPECT_EQ(CallPastGate(kBaseSiteDelRoute, Station("#A#", R"(,"fid":"S1")")).body,
            FailureReply("查询区域配置方法调用异常!"));
  Exec("RENAME TABLE sys_config_away TO sys_config");
  EXPECT_EQ(Cell("SELECT CONCAT_WS('|', COUNT(*), MAX(FRegion)) FROM caster_ntripsvr"), "1|#A#");
  ExpectNothingPublishedBefore("/cmd/project/A");

  // A "DATA-SRC" without a list: nothing written and nothing answered.
  PutConfig(std::string(kDataSrcId), R"({"other":[]})");
  HttpReply reply = CallPastGate(kBaseSiteAddRoute, Station("#A#"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(Rows(), "1");
}

// The routes that change the station network answer operators only: a
// customer (level "1") and a mini-program user (a row without a level) are
// refused before anything is read, published or written. Each request goes
// through the row's own wrapper, gate included.
TEST_F(StationRecordsTest, OnlyOperatorsChangeTheStationNetwork) {
  SetTokenKey("station-operators-gate");
  Exec("REPLACE INTO sys_users (FID, FPass, FLevel) VALUES ('gate-operator', 'pw', '9'), ('gate-customer', 'pw', '1')");
  Exec("REPLACE INTO sys_users (FID, FName, FData) VALUES ('gate-13800000000', 'nick', 'http://a/1.png')");
  struct Call {
    RouteGroup group;
    std::string_view path;
    std::string body;
    std::string topic;  // where the work publishes
    std::string reply;  // the work's answer
  };
  const std::string switch_key(kSwitchKeyId);
  const Call calls[] = {
      {ReConfDisRoutes(), kSaveConfRoute, R"({"fid":")" + switch_key + R"(","fconf":"chosen-by-the-caller"})",
       "/cmd/project/" + switch_key, R"({"code":0})"},
      {BaseSiteRoutes(), kBaseSiteAddRoute, Station("#A#"), "/cmd/project/A", R"({"code":0,"upcnt":1})"},
      {BaseSiteRoutes(), kBaseSiteUpdateRoute,
       R"({"data":{"fid":"S1","fmountpoint":"MP01","fconnstring":"c","fregion":"#A#","fstate":"0"}})", "/cmd/project/A",
       R"({"code":0,"upcnt":1})"},
      {BaseSiteRoutes(), kBaseSiteDelRoute, Station("#A#", R"(,"fid":"S1")"), "/cmd/project/A",
       R"({"code":0,"upcnt":1})"},
  };
  auto stations = [] {
    return Cell(
        "SELECT GROUP_CONCAT(CONCAT_WS('|', FID, FMountPoint, FRegion, FState) ORDER BY FID) FROM "
        "caster_ntripsvr");
  };
  auto configs = [] {
    return Cell(
        "SELECT GROUP_CONCAT(CONCAT_WS('|', FID, FConfType, IFNULL(FConfig, 'null')) ORDER BY FID) FROM "
        "sys_config");
  };
  const std::string refused = R"({"code":-1,"msg":")" + JsonAscii("无权进行此操作!") + R"(","errcode":10003})";
  Subscribe("/cmd/project/" + switch_key);
  for (const char* caller : {"gate-customer", "gate-13800000000", "gate-operator"}) {
    SCOPED_TRACE(caller);
    const bool operator_calls = std::string_view(caller) == "gate-operator";
    PutConfig(switch_key, "the-switch-key", "2");
    Exec("DELETE FROM caster_ntripsvr");
    Exec("INSERT INTO caster_ntripsvr (FID, FMountPoint, FRegion, FState) VALUES ('S1', 'MP01', '#A#', '1')");
    const std::string stations_before = stations();
    const std::string configs_before = configs();
    const std::string token = "token=" + MakeToken(caller, Time::Now().Add(kHour));
    for (const Call& call : calls) {
      SCOPED_TRACE(std::string(call.path));
      HttpReply reply = testing::ServeRoute(testing::RouteOf(call.group, call.path), "POST", token, call.body);
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body, operator_calls ? call.reply : refused);
      if (operator_calls) {
        EXPECT_EQ(NextFrame().topic, call.topic);
      }
    }
    ExpectNothingPublishedBefore("/cmd/project/A");
    ExpectNothingPublishedBefore("/cmd/project/" + switch_key);
    if (!operator_calls) {
      EXPECT_EQ(stations(), stations_before);
      EXPECT_EQ(configs(), configs_before);
      continue;
    }
    // The operator's calls did their work: the key replaced, one station
    // added, S1 switched off and then deleted.
    EXPECT_EQ(Cell("SELECT FConfig FROM sys_config WHERE FID='" + switch_key + "'"), "chosen-by-the-caller");
    EXPECT_EQ(Cell("SELECT GROUP_CONCAT(CONCAT_WS('|', FMountPoint, FRegion, FState)) FROM caster_ntripsvr"),
              "MP01|#A#|1");
    EXPECT_EQ(Cell("SELECT COUNT(*) FROM caster_ntripsvr WHERE FID='S1'"), "0");
  }
}

// A guesser on the address of the service's own topic clients (behind a
// proxy on this host every caller is there) does not shut them out: after
// more wrong keys from 127.0.0.1 than the limit, both clients, made to dial
// again, are let in with the right key at once, a station change reaches
// the processing services and a stream report is stored.
TEST_F(StationRecordsTest, WrongKeysFromTheClientsAddressLeaveThemConnected) {
  const std::string url = HubUrl();
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  for (int i = 0; i <= kKeyFailuresPerAddress; ++i) {
    testing::RawConnection conn(port, "127.0.0.1");
    conn.Send("GET /ws/mq?internal-key=guess-" + std::to_string(i) +
              " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
              "Origin: https://elsewhere.example\r\n\r\n");
    HttpReply reply;
    ASSERT_TRUE(conn.Read(reply)) << i;
    ASSERT_EQ(reply.status, 403) << i;
  }
  WsClient& publisher = wsPublishClt()->Link();
  WsClient& collector = wsCollectorClt()->Link();
  const int64_t published = publisher.ConnN();
  const int64_t collected = collector.ConnN();
  publisher.RequestDisconnect("test: dial again");
  collector.RequestDisconnect("test: dial again");
  // Refused, they would dial again every 10 s and be refused for the minute.
  ASSERT_TRUE(testing::AwaitTrueWithin(std::chrono::seconds(30), [&] {
    auto reports = Hub().Center().Channel(std::string(kWsOutputTopic));
    return publisher.ConnN() > published && publisher.IsConnected() && collector.ConnN() > collected &&
           collector.IsConnected() && reports != nullptr && reports->Length() == 1;
  }));

  EXPECT_EQ(CallPastGate(kBaseSiteAddRoute, Station("#A#")).body, R"({"code":0,"upcnt":1})");
  ExpectFrame("/cmd/project/A", ExpectedStationConfig("C1", "A", kStationRuns, "101"));
  Exec("DELETE FROM caster_ntripsvr_monitor WHERE fmountpoint='MP01'");
  PeerSend(R"({"__topic":"/cmd/wsoutput","id":"MP01","type":"snr-r","data":"v"})");
  EXPECT_TRUE(
      CellBecomes("SELECT fvalue FROM caster_ntripsvr_monitor WHERE fmountpoint='MP01' AND ftype='snr-r'", "v"));
}

}  // namespace
}  // namespace gnss
