#include "station/ws_collector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/super_value.h"
#include "foundation/panic.h"
#include "foundation/time_helpers.h"
#include "station/station_fixture.h"
#include "station/ws_publish_clt.h"
#include "support/log_capture.h"

namespace gnss {
namespace {

TEST(GeodeticTextTest, TwelveSignificantDigitsAsPercentG) {
  const std::vector<std::pair<double, std::string>> cases = {
      {31.123456789012345, "31.123456789"},
      {0.00004, "4E-05"},
      {114.3, "114.3"},
      {0, "0"},
      {-87.284240000001, "-87.28424"},
      {1e12, "1E+12"},
      {123456789012.4, "123456789012"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(GeodeticText(value), want) << value;
}

class WsCollectorTest : public testing::StationServerTest {
 protected:
  // A station row; its position columns hold "old".
  static void PutStation(const std::string& fid, const std::string& mountpoint, const std::string& flag) {
    Exec("DELETE FROM caster_ntripsvr WHERE FMountPoint='" + mountpoint + "'");
    Exec("DELETE FROM caster_ntripsvr_monitor WHERE fmountpoint='" + mountpoint + "'");
    Exec(
        "INSERT INTO caster_ntripsvr (FID, FMountPoint, FUpPosiFlag, FPosiX, FPosiY, FPosiZ, FPosiLat, FPosiLng, "
        "FPosiHeight) VALUES ('" +
        fid + "','" + mountpoint + "','" + flag + "','old','old','old','old','old','old')");
  }
  // Publishes the members as a report on "/cmd/wsoutput", from outside.
  static void Report(const std::string& members) { PeerSend(R"({"__topic":"/cmd/wsoutput",)" + members + "}"); }
  static std::string Monitor(const std::string& column, const std::string& mountpoint, const std::string& type) {
    return Cell("SELECT " + column + " FROM caster_ntripsvr_monitor WHERE fmountpoint='" + mountpoint +
                "' AND ftype='" + type + "'");
  }
};

// The suite's hub asks for the operator's key: a peer without it is turned
// away, while the service's own clients, which present it, still publish
// and collect.
TEST_F(WsCollectorTest, TheServiceClientsPassTheHubsKey) {
  testing::WsPeer keyless = testing::WsPeer::Client(HubUrl());
  EXPECT_EQ(keyless.NextOf("refused").arg, "403");
  // wsPublishClt publishes; the recording peer, which holds the key, receives.
  Subscribe("/cmd/project/KEYED");
  ASSERT_FALSE(PublishConfigPayload("/cmd/project/KEYED", R"([{"id":"K1"}])"));
  testing::PeerFrame frame = NextFrame();
  EXPECT_EQ(frame.topic, "/cmd/project/KEYED");
  EXPECT_EQ(frame.msg, R"([{"id":"K1"}])");
  // wsCollectorClt stores a report.
  PutStation("CLK-FID", "CLK", "1");
  Report(R"("id":"CLK","type":"snr-k","data":"v")");
  ASSERT_TRUE(CellBecomes("SELECT fvalue FROM caster_ntripsvr_monitor WHERE fmountpoint='CLK' AND ftype='snr-k'", "v"));
}

TEST_F(WsCollectorTest, ReportsStampTheStationAndKeepTheLatestValuePerKind) {
  PutStation("CL1-FID", "CL1", "1");
  const std::string before = NowString();
  Report(R"("id":"CL1","type":"snr-g","data":"q\"b\\s 中文")");
  ASSERT_TRUE(CellBecomes("SELECT COUNT(*) FROM caster_ntripsvr_monitor WHERE fmountpoint='CL1'", "1"));
  const std::string after = NowString();
  EXPECT_EQ(Monitor("CONCAT_WS('|',fsiteid,fnavisys,fvalue)", "CL1", "snr-g"), "CL1-FID|255|q\"b\\s 中文");
  const std::string stamped = Monitor("flastuptime", "CL1", "snr-g");
  EXPECT_TRUE(before <= stamped && stamped <= after) << before << " " << stamped << " " << after;
  EXPECT_EQ(Cell("SELECT FLastUptime FROM caster_ntripsvr WHERE FMountPoint='CL1'"), stamped);
  const std::string first_fid = Monitor("fid", "CL1", "snr-g");
  EXPECT_EQ(first_fid.size(), 24u);
  EXPECT_EQ(first_fid.find_first_not_of("0123456789ABCDEF"), std::string::npos) << first_fid;
  // A report is no position: the station's position stays.
  EXPECT_EQ(Cell("SELECT FPosiLat FROM caster_ntripsvr WHERE FMountPoint='CL1'"), "old");

  // The same kind again updates its row with a new fid; "data" given as an
  // object is stored as its JSON text.
  Report(R"("id":"CL1","type":"snr-g","data":{"G01":"41"})");
  ASSERT_TRUE(CellBecomes("SELECT fvalue FROM caster_ntripsvr_monitor WHERE fmountpoint='CL1' AND ftype='snr-g'",
                          "{\r\n  \"G01\":\"41\"\r\n}"));
  EXPECT_NE(Monitor("fid", "CL1", "snr-g"), first_fid);
  // Another kind is a row of its own; a missing "data" is the empty text.
  Report(R"("id":"CL1","type":"sat")");
  ASSERT_TRUE(CellBecomes("SELECT COUNT(*) FROM caster_ntripsvr_monitor WHERE fmountpoint='CL1'", "2"));
  EXPECT_EQ(Monitor("fvalue", "CL1", "sat"), "");
}

TEST_F(WsCollectorTest, PositionReportsUpdateOnlyStationsThatAllowIt) {
  PutStation("CL2-FID", "CL2", "1");
  PutStation("CL3-FID", "CL3", "0");
  Report(R"("id":"CL2","type":"posi-1005","x":-2148744,"y":4426641,"z":4044656)");
  const std::string position =
      "SELECT CONCAT_WS('|',FPosiX,FPosiY,FPosiZ,FPosiLat,FPosiLng,FPosiHeight) "
      "FROM caster_ntripsvr WHERE FMountPoint=";
  ASSERT_TRUE(CellBecomes(position + "'CL2'", "-2148744|4426641|4044656|39.6086034624|115.892485785|87.28424"));
  EXPECT_EQ(Cell("SELECT FLastUptime IS NOT NULL FROM caster_ntripsvr WHERE FMountPoint='CL2'"), "1");

  // A station whose flag is not "1" is only stamped; reports are stored one
  // after another, so once the next one is in, this one is done.
  Report(R"("id":"CL3","type":"posi-1005","x":-2148744,"y":4426641,"z":4044656)");
  Report(R"("id":"CL2","type":"posi-1005","x":0,"y":0,"z":"6356752")");
  ASSERT_TRUE(CellBecomes(position + "'CL2'", "0|0|6356752|0|0|0"));
  EXPECT_EQ(Cell(position + "'CL3'"), "old|old|old|old|old|old");
  EXPECT_EQ(Cell("SELECT FLastUptime IS NOT NULL FROM caster_ntripsvr WHERE FMountPoint='CL3'"), "1");
  // A position report never writes a monitor row.
  EXPECT_EQ(Cell("SELECT COUNT(*) FROM caster_ntripsvr_monitor WHERE fmountpoint IN ('CL2','CL3')"), "0");
}

TEST_F(WsCollectorTest, PayloadsThatAreNoReportAndUnknownStationsChangeNothing) {
  testing::LogCapture capture;
  PutStation("CL4-FID", "CL4", "1");
  const uint32_t dumps = PanicDumpCount();
  PeerSend(R"({"__topic":"/cmd/wsoutput","__msg":"plain text"})");
  PeerSend(R"({"__topic":"/cmd/wsoutput","__msg":{"id":"CL4","type":"inner"}})");
  PeerSend(R"({"__topic":"/cmd/wsoutput","__msg":12})");
  Report(R"("id":"CL4-NONE","type":"t")");
  Report(R"("id":"CL4","type":"after")");
  ASSERT_TRUE(CellBecomes("SELECT COUNT(*) FROM caster_ntripsvr_monitor WHERE fmountpoint='CL4'", "1"));
  EXPECT_EQ(Monitor("COUNT(*)", "CL4", "after"), "1");
  EXPECT_EQ(Cell("SELECT COUNT(*) FROM caster_ntripsvr_monitor WHERE fmountpoint='CL4-NONE'"), "0");

  // Each payload under "__msg" was answered with a warning, not a fault.
  int warnings = 0;
  for (const auto& line : capture.log().lines()) {
    if (line.message.find("不是JSON对象") != std::string::npos) ++warnings;
  }
  EXPECT_EQ(warnings, 3);
  EXPECT_NE(capture.log().Find("处理/cmd/wsoutput:plain text").message, "");
  EXPECT_EQ(PanicDumpCount(), dumps);
  EXPECT_NE(capture.log().Find("CL4-NONE未查询到此源节点！！").message, "");
}

TEST_F(WsCollectorTest, OtherTopicsAndStationsWithoutIdAreLeftAlone) {
  testing::LogCapture capture;
  PutStation("CL5-FID", "CL5", "1");
  PutStation("", "CL6", "1");
  auto report = [](const std::string& id) {
    auto [value, err] = NewSVFromBuf(R"({"id":")" + id + R"(","type":"snr"})");
    EXPECT_FALSE(err);
    return value;
  };
  handleWsOutput("/cmd/wsoutput2", report("CL5"));
  handleWsOutput(std::string(kWsOutputTopic), report("CL6"));
  EXPECT_EQ(Cell("SELECT COUNT(*) FROM caster_ntripsvr WHERE FMountPoint IN ('CL5','CL6') AND FLastUptime IS NULL"),
            "2");
  EXPECT_EQ(Cell("SELECT COUNT(*) FROM caster_ntripsvr_monitor WHERE fmountpoint IN ('CL5','CL6')"), "0");
  testing::CapturedLog::Line line = capture.log().Find("根据源节点名称查询fid长度异常!!");
  EXPECT_EQ(line.type, "DB");

  handleWsOutput(std::string(kWsOutputTopic), report("CL5"));
  EXPECT_EQ(Monitor("fsiteid", "CL5", "snr"), "CL5-FID");
}

// The monitor table refuses a kind longer than its column: the stamp that
// came before stays, and the next report is stored as usual.
TEST_F(WsCollectorTest, AFailedMonitorWriteKeepsTheStamp) {
  testing::LogCapture capture;
  PutStation("CL7-FID", "CL7", "1");
  const std::string too_long(200, 'k');
  Report(R"("id":"CL7","type":")" + too_long + R"(","data":"v")");
  Report(R"("id":"CL7","type":"short","data":"v")");
  ASSERT_TRUE(CellBecomes("SELECT COUNT(*) FROM caster_ntripsvr_monitor WHERE fmountpoint='CL7'", "1"));
  EXPECT_EQ(Monitor("fvalue", "CL7", "short"), "v");
  EXPECT_EQ(capture.log().Find("星空图信噪比表更新或插入失败：").type, "DB");
  EXPECT_EQ(Cell("SELECT FLastUptime IS NOT NULL FROM caster_ntripsvr WHERE FMountPoint='CL7'"), "1");
}

}  // namespace
}  // namespace gnss
