/*
 * Sends requests to the ConfDis route and checks three results: the JSON reply, the rows left in
 * the database and the message published on a topic. An unknown configid is registered with two
 * sys_config rows and an entry in the DATA-SRC list; a known one is answered from its stored ports
 * and the stations of the project. The fixture stores the templates, loads them and then resets
 * the shared tables, so each test builds on that state. Further tests cover caption escaping, the
 * internal key and cross-origin headers of a group of routes, and parallel registrations.
 */
#include "station/conf_distribution.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "station/atmosphere_records.h"
#include "station/baseline_intake.h"
#include "station/conf_redistribution.h"
#include "station/config_lists.h"
#include "station/config_records.h"
#include "station/station_fixture.h"
#include "station/station_position.h"
#include "station/station_stats.h"
#include "station/station_switch.h"
#include "support/log_capture.h"
#include "support/route_call.h"

namespace gnss {
namespace {

using testing::FailureReply;
using testing::PeerFrame;

// The port placeholders are filled with a colon in front: obs-port 7001 comes out as ":7001". The
// replies are compared as whole strings, so the key order here is the order the tests expect.
const char kProjectTemplate[] =
    R"({"id":"$configid_pro$","project":"$pro_conf_project$","p1":"$port1$","p2":"$port2$"})";
// Three flags stand side by side in "f" with no separator, so flags 1, NULL and 1 give "101": a
// NULL flag is written as 0.
const char kDistributionStationTemplate[] =
    R"({"t":"$type1$","f":"$obsflag$$ephflag$$rtcmposiflag$","mp":"$mountpoint$",)"
    R"("conn":"$connstring$","pro":"$outputpro$"})";

// Every test starts with a DATA-SRC list holding the single entry C1, no stations, and no
// configuration whose id begins with N. A test that registers an id should keep that prefix, or
// the row survives into later tests.
class ConfDistributionTest : public testing::StationServerTest {
 protected:
  void SetUp() override {
    StationServerTest::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function, so it has to
    // be checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    PutConfig(std::string(kProjectTemplateId), kProjectTemplate);
    PutConfig(std::string(kStationTemplateId), kDistributionStationTemplate);
    PutConfig(std::string(kRedisAddrId), R"({"addr":"127.0.0.1:6379"})");
    // Runs after the three records above are stored, so that the load finds this suite's templates
    // and not those left by another one.
    StepResult loaded = LoadDataSrcConf();
    ASSERT_TRUE(loaded.ok) << loaded.message;
    PutConfig(std::string(kDataSrcId), R"({"list":[{"id":"C1","region":"A"}]})");
    // Rows outlive a single test. Without this delete, an id such as N2 could be found as an
    // existing configuration and the registration path would not run.
    Exec("DELETE FROM sys_config WHERE FID LIKE 'N%'");
    Exec("DELETE FROM caster_ntripsvr");
  }

  static std::string ConfDis(const std::string& body) { return Serve("/api/web/sys/ConfDis", body).body; }
  // Returns the stored text unparsed, so that tests can compare line breaks, indentation and entry
  // order.
  static std::string DataSrc() { return Cell("SELECT FConfig FROM sys_config WHERE FID='DATA-SRC'"); }
};

TEST_F(ConfDistributionTest, ChecksComeInTheirOrder) {
  struct Case {
    const char* body;
    std::string want;
  };
  // Each body has one fault. A missing project, configid or caption gives the first message, while
  // a missing num shares the second with an unknown one; "init" shows that a mere beginning of
  // "init_conf" is not accepted.
  for (const Case& c : std::vector<Case>{
           {R"({"configid":"C1","caption":"x","num":"init_conf"})", FailureReply("接口调用缺少必要参数!")},
           {R"({"project":"A","caption":"x","num":"init_conf"})", FailureReply("接口调用缺少必要参数!")},
           // The caption is asked for even where it would not be used.
           {R"({"project":"A","configid":"C1","num":"init_conf"})", FailureReply("接口调用缺少必要参数!")},
           {R"({"project":"A","configid":"C1","caption":"x"})", FailureReply("调用参数异常！！")},
           {R"({"project":"A","configid":"C1","caption":"x","num":"init"})", FailureReply("调用参数异常！！")},
       }) {
    EXPECT_EQ(ConfDis(c.body), c.want) << c.body;
  }
}

TEST_F(ConfDistributionTest, ANewConfigIdIsEnteredWithBothRows) {
  // The ports 7001 and 7002 are not in the request: they are the defaults written into a new
  // configuration and handed straight back in the reply.
  EXPECT_EQ(ConfDis(R"({"project":"B","configid":"N2","caption":"基站","num":"init_conf","apptype":"1"})"),
            R"({"list":[{"id":"N2","project":"B","p1":":7001","p2":":7002"}],"code":0})");
  // The list is rewritten as indented text with CRLF line ends. The old entry C1 stays first and
  // unchanged, the new one is appended, and its region is the project of the request.
  EXPECT_EQ(DataSrc(),
            "{\r\n  \"list\":[\r\n    {\r\n      \"id\":\"C1\",\r\n      \"region\":\"A\"\r\n    },\r\n    {\r\n"
            "      \"id\":\"N2\",\r\n      \"typeid\":\"vrs\",\r\n      \"algid\":\"N2-ALG\",\r\n"
            "      \"confAs\":\"json\",\r\n      \"caption\":\"基站\",\r\n      \"region\":\"B\"\r\n    }\r\n  ]\r\n}");
  // CONCAT_WS leaves out NULL values together with their separator, so seven fields in the result
  // also prove that none of the columns is NULL.
  EXPECT_EQ(Cell("SELECT CONCAT_WS('|', fsn, FTypeID, FAppID, FConfig, fcaption, fconfas, FConfType) FROM sys_config "
                 "WHERE FID='N2'"),
            R"(0|VRS|N2|{"caption":"基站","obs-port":7001,"eph-port":7002}|基站|json|1)");
  // The empty field between the bars means FConfig is an empty string here, not NULL. The type is
  // 0 although the request said apptype 1, which reaches the first row only.
  EXPECT_EQ(Cell("SELECT CONCAT_WS('|', fsn, FTypeID, FAppID, FConfig, fcaption, fconfas, FConfType) FROM sys_config "
                 "WHERE FID='N2-ALG'"),
            "0|VRS|N2-ALG||N2运算配置|json|0");

  // Without a "DATA-SRC" row the rows are still made, and the skip is logged.
  Exec("DELETE FROM sys_config WHERE FID='DATA-SRC'");
  // Must exist before the call, since it is there to catch what the call logs.
  testing::LogCapture log;
  EXPECT_EQ(ConfDis(R"({"project":"B","configid":"N3","caption":"c","num":"init_conf"})"),
            R"({"list":[{"id":"N3","project":"B","p1":":7001","p2":":7002"}],"code":0})");
  EXPECT_EQ(Cell("SELECT COUNT(*) FROM sys_config WHERE FID IN ('N3','N3-ALG')"), "2");
  EXPECT_NE(log.log().Find("未查询到DATA-SRC").message.find("N3"), std::string::npos);

  // A row with empty content gets an object with the one entry.
  PutConfig(std::string(kDataSrcId), "");
  EXPECT_EQ(ConfDis(R"({"project":"B","configid":"N4","caption":"c","num":"init_conf"})").substr(0, 9), R"({"list":[)");
  // Equal positions mean that the first "id" in the text belongs to N4, so no entry stands before
  // it.
  EXPECT_EQ(DataSrc().find("\"id\":\"N4\""), DataSrc().find("\"id\""));
}

TEST_F(ConfDistributionTest, AnExistingConfigIdHandsOutItsStations) {
  // One port is a JSON number and the other a string; both forms must come out alike, as ":8001"
  // and ":8002".
  PutConfig("C1", R"({"caption":"c","obs-port":8001,"eph-port":"8002"})", "1");
  // The rows differ in what selects and shapes them. S1 lists two regions and S2 one, and both
  // match project A; S3 has "#AB#", which must not match, so the comparison has to include the #
  // marks. FState 1 becomes "ntrip.clt" and 0 becomes "NONE".
  Exec(
      "INSERT INTO caster_ntripsvr (FID, FMountPoint, FRegion, FConnString, FState, FRtcmObsRT, FRtcmEphRT, "
      "FUpPosiFlag) VALUES ('S1', 'M1', '#A#,#B#', 'u:p@h:1/M1', '1', '1', NULL, '1'), "
      "('S2', 'M2', '#A#', 'k', '0', '1', '1', '0'), ('S3', 'M3', '#AB#', 'k', '1', '1', '1', '1')");
  EXPECT_EQ(ConfDis(R"({"project":"A","configid":"C1","caption":"x","num":"init_conf"})"),
            R"({"list":[{"id":"C1","project":"A","p1":":8001","p2":":8002"},)"
            R"({"t":"ntrip.clt","f":"101","mp":"M1","conn":"u:p@h:1/M1","pro":"A"},)"
            R"({"t":"NONE","f":"110","mp":"M2","conn":"k","pro":"A"}],"code":0})");

  // With "fconf": the station rows answered, the project configuration published.
  Subscribe("/cmd/C1");
  // The subscription comes first because a publication reaches only those already listening. The
  // 36 characters compared run up to the opening quote of the mount point value.
  std::string reply = ConfDis(R"({"project":"A","configid":"C1","caption":"x","num":"init_conf","fconf":"y"})");
  EXPECT_EQ(reply.substr(0, 36), R"({"list":[{"fid":"S1","fmountpoint":")") << reply;
  EXPECT_NE(reply.find(R"("fid":"S2")"), std::string::npos) << reply;
  // The first and last positions agree only if the key does not occur twice, although two station
  // rows are answered.
  EXPECT_EQ(reply.find(R"("frtcmephrt")"), reply.rfind(R"("frtcmephrt")")) << "a NULL cell is left out: " << reply;
  EXPECT_EQ(reply.find("S3"), std::string::npos) << reply;
  PeerFrame frame = NextFrame();
  EXPECT_EQ(frame.topic, "/cmd/C1");
  // The published message is an array holding the project object alone; the station rows go to the
  // caller and not to the topic.
  EXPECT_EQ(frame.msg, R"([{"id":"C1","project":"A","p1":":8001","p2":":8002"}])");

  // No station in the project: an empty object.
  EXPECT_EQ(ConfDis(R"({"project":"Z","configid":"C1","caption":"x","num":"init_conf","fconf":"y"})"),
            R"({"list":{},"code":0})");
  // The project configuration is published even when no station matches, with the requested
  // project Z filled in.
  EXPECT_EQ(NextFrame().msg, R"([{"id":"C1","project":"Z","p1":":8001","p2":":8002"}])");
}

TEST(DataSourceContentTextTest, EscapesTheCaptionCompactly) {
  EXPECT_EQ(DataSourceContentText("Base"), R"({"caption":"Base","obs-port":7001,"eph-port":7002})");
  EXPECT_EQ(DataSourceContentText(R"(a"b\c)"), R"({"caption":"a\"b\\c","obs-port":7001,"eph-port":7002})");
  EXPECT_EQ(DataSourceContentText("基站\n"), R"({"caption":"基站\n","obs-port":7001,"eph-port":7002})");
}

// Whatever the caption holds, the stored content is JSON that reads back
// with that caption, and the calls that read it later answer from it.
TEST_F(ConfDistributionTest, AnyCaptionIsStoredAsJson) {
  struct Case {
    const char* id;
    const char* caption_json;  // the caption as a JSON string
    std::string caption;
  };
  // The captions are picked to break text built by plain joining: N13 ends in a backslash, which
  // would escape the closing quote, and N15 mixes quotes, braces and a comma that would end the
  // string or object early.
  for (const Case& c : std::vector<Case>{{"N11", R"("plain")", "plain"},
                                         {"N12", R"("say \"hi\"")", R"(say "hi")"},
                                         {"N13", R"("C:\\dir\\")", R"(C:\dir\)"},
                                         {"N14", R"("中文")", "中文"},
                                         {"N15", R"("\"}{\\\",")", R"("}{\",)"}}) {
    SCOPED_TRACE(c.caption);
    const std::string id = c.id;
    // caption_json already carries its own quotes and escapes, so it is inserted without adding
    // more.
    std::string reply =
        ConfDis(R"({"project":"B","configid":")" + id + R"(","caption":)" + c.caption_json + R"(,"num":"init_conf"})");
    EXPECT_EQ(reply, R"({"list":[{"id":")" + id + R"(","project":"B","p1":":7001","p2":":7002"}],"code":0})");
    std::string stored = Cell("SELECT FConfig FROM sys_config WHERE FID='" + id + "'");
    auto [content, err] = NewSVFromBuf(stored);
    ASSERT_FALSE(err) << stored;
    // The fallback "?" differs from all the captions, so a missing member cannot pass for a match.
    EXPECT_EQ(content.StringByName("caption", "?"), c.caption) << stored;
    EXPECT_EQ(content.StringByName("obs-port", ""), "7001");
    // The next call finds the configuration and its ports.
    EXPECT_EQ(ConfDis(R"({"project":"B","configid":")" + id + R"(","caption":"x","num":"init_conf"})"),
              R"({"list":[{"id":")" + id + R"(","project":"B","p1":":7001","p2":":7002"}],"code":0})");
    // The re-distribution answers the stored object.
    std::string again =
        Serve("/api/web/sys/ReConfDis", R"({"configid":")" + id + R"(","caption":"x","apptype":"1"})").body;
    auto [answer, answer_err] = NewSVFromBuf(again);
    ASSERT_FALSE(answer_err) << again;
    EXPECT_EQ(answer.StringByPath("list.caption", "?"), c.caption) << again;
    EXPECT_EQ(answer.IntByName("code", -9), 0) << again;
  }
}

// The routes of the processing services carry no cross-origin headers, so
// a web page an operator opens cannot read their replies; and with the
// operator's internal key set, a request without it gets the route's
// parameter error (or no reply where its parameter errors have none)
// before any work.
TEST_F(ConfDistributionTest, OutsideRoutesSendNoCrossOriginHeadersAndCheckTheKey) {
  struct Case {
    RouteGroup group;
    std::string_view path;
    std::string refusal;  // "" for no reply
  };
  // The groups are kept in this vector for the whole test, so a route that refers into its group
  // stays valid while the loop uses it.
  const std::vector<Case> cases = {
      {ConfDisRoutes(), "/api/web/sys/ConfDis", FailureReply("接口调用缺少必要参数!")},
      {ReConfDisRoutes(), "/api/web/sys/ReConfDis", FailureReply("区域网关接口调用参数异常!")},
      {ConfigListRoutes(), "/api/web/sys/ConfigList", ""},
      {AlgorithmConfRoutes(), "/api/web/sys/AlgorithmConf", ""},
      {AlgorithmConfRoutes(), "/api/web/sys/reload", ""},
      {StartORStopBRDCRoutes(), "/api/web/sys/StartORStopBRDC", FailureReply("缺少源节点名称或token!")},
      {StationPositionRoutes(), "/api/web/sys/UpdateCoordinate", FailureReply("缺少必要参数!")},
      {StationPositionRoutes(), "/api/web/sys/UpdateOffset", FailureReply("缺少必要参数!")},
      {BaseLineRoutes(), "/api/web/sys/RecBaseLine", FailureReply("bslines长度为0!")},
      {BaseLineRoutes(), "/debug/findbsline", ""},
      {AtmosphereRoutes(), "/api/web/sys/RecAtmosphere", FailureReply("接收大气信息接口调用异常,base或rove参数为空!")},
      {BatchRecDataRoutes(), "/api/web/sys/BatchRecData", ""},
  };
  // What the caller of ConfDis would have read: the configuration rows.
  const std::string body = R"({"project":"A","configid":"C1","caption":"x","num":"init_conf","fconf":"y"})";
  // This environment is handed only to ServeRoute; requests sent with Post still meet a server
  // that has no key.
  RouteEnv keyed;
  keyed.internal_key = "the-operators-key";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    const Route& route = testing::RouteOf(c.group, c.path);
    // Through the process's own server, mounted without a key.
    testing::HttpReply served = Post(std::string(c.path), "{}");
    EXPECT_EQ(served.Header("access-control-allow-origin"), "");
    EXPECT_EQ(served.Header("access-control-allow-methods"), "");
    // With the key set: refused before the work without it.
    testing::HttpReply refused = testing::ServeRoute(route, "POST", "", body, keyed);
    // The body is a complete ConfDis request, so for that route the parameter error can come only
    // from the missing key and not from a missing parameter.
    EXPECT_EQ(refused.body, c.refusal);
    EXPECT_EQ(refused.Header("access-control-allow-origin"), "");
  }
  // With the key, ConfDis answers as without one.
  testing::HttpReply passed = testing::ServeRoute(testing::RouteOf(ConfDisRoutes(), "/api/web/sys/ConfDis"), "POST",
                                                  "internal-key=the-operators-key",
                                                  R"({"project":"A","configid":"C1","num":"init_conf"})", keyed);
  EXPECT_EQ(passed.body, FailureReply("接口调用缺少必要参数!")) << "the work ran: the caption is missing";
  // The routes behind the token keep their headers for the web pages.
  EXPECT_EQ(Post("/api/web/sys/SaveConf", "{}").Header("access-control-allow-origin"), "*");
}

// Each registration extends the same DATA-SRC text. If two calls read it before either wrote, the
// later write would drop the other's entry, so the calls must take turns.
TEST_F(ConfDistributionTest, ConcurrentCallsKeepEveryEntry) {
  constexpr int kCalls = 8;
  std::vector<std::thread> threads;
  // Sized before the threads start, so that each thread writes its own element and the vector does
  // not move meanwhile.
  std::vector<std::string> replies(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    // The index is copied, because the loop changes it while the thread runs.
    threads.emplace_back([i, &replies] {
      replies[i] =
          ConfDis(R"({"project":"P","configid":"N)" + std::to_string(i) + R"(","caption":"c","num":"init_conf"})");
    });
  }
  // All threads must have ended before the replies and the stored list are read.
  for (std::thread& t : threads) t.join();
  std::string stored = DataSrc();
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(replies[i].substr(replies[i].size() - 9), R"("code":0})") << replies[i];
    // The quotes on both sides make the match exact: the "algid" value "N1-ALG" does not count as
    // the entry N1.
    EXPECT_NE(stored.find("\"id\":\"N" + std::to_string(i) + "\""), std::string::npos) << i << stored;
  }
}

}  // namespace
}  // namespace gnss
