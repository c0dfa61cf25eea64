/*
 * Exercises the publishing of filled templates to subscribers. A test loads the templates into
 * memory, stores the DATA-SRC record, subscribes to a topic, publishes, and compares the frame
 * that arrives. The templates come from the last load, whereas DATA-SRC is changed between calls
 * without loading again. Besides the content, the tests check that nothing is sent when DATA-SRC
 * cannot be used.
 */
#include "station/data_src_conf_dis.h"

#include <gtest/gtest.h>

#include <string>

#include "station/config_template.h"
#include "station/station_fixture.h"
#include "station/ws_publish_clt.h"

namespace gnss {
namespace {

using testing::PeerFrame;

class DateSRCConfDisTest : public testing::StationServerTest {
 protected:
  // Stores all three records because loading stops at the first missing one. An empty template
  // still counts as present, so a test can pass "" for the one it does not need.
  static void LoadTemplates(const std::string& project, const std::string& station) {
    PutConfig(std::string(kProjectTemplateId), project);
    PutConfig(std::string(kStationTemplateId), station);
    PutConfig(std::string(kRedisAddrId), R"({"addr":"127.0.0.1:6379"})");
    StepResult loaded = LoadDataSrcConf();
    // A failed load is reported here, but the assertion leaves only this helper and the calling
    // test runs on.
    ASSERT_TRUE(loaded.ok) << loaded.message;
  }
};

// Holds each project placeholder, $port1$ a second time, and one unknown name that has to come
// through unchanged.
const char kFullProjectTemplate[] =
    R"({"cmd":"$cmdconfigid$","topic":"$topiccmdconfigid$","pcmd":"$cmdproject$","ptopic":"$topiccmdproject$",)"
    R"("dc":"$zubdc$","id":"$configid$","remote":"$remoteaddr$","filter":"$obs_filter$","obs":"$brdc_obs$",)"
    R"("eph":"$brdc_eph$","p1":"$port1$","p2":"$port2$","again":"$port1$","project":"$pro_conf_project$",)"
    R"("configid":"$configid_pro$","pack":"$topic_pack_obs$","packf":"$topic_pack_obs_filter$",)"
    R"("packe":"$topic_pack_eph$","other":"$not_a_placeholder$"})";

TEST_F(DateSRCConfDisTest, PublishesTheFilledProjectTemplateOnTheConfigIdTopic) {
  LoadTemplates(kFullProjectTemplate, "");
  // The configid twice: the project of the later entry is used.
  PutConfig(std::string(kDataSrcId),
            R"({"list":[{"id":"D1","region":"P1"},{"id":"D2","region":"P9"},{"id":"D1","region":"P2"}]})");
  // Subscribe before publishing, so that the frame is awaited when it is sent.
  Subscribe("/cmd/D1");
  StepResult sent = DateSRCConfDis("D1", R"({"caption":"c","obs-port":7001,"eph-port":7002})");
  EXPECT_TRUE(sent.ok);
  EXPECT_EQ(sent.message, "数据源配置下发成功！");
  PeerFrame frame = NextFrame();
  EXPECT_EQ(frame.topic, "/cmd/D1");
  EXPECT_EQ(frame.msg,
            R"([{"cmd":"core-cmd-D1","topic":"/cmd/D1","pcmd":"core-cmd-P2","ptopic":"/cmd/project/P2",)"
            R"("dc":"zub-dc-P2","id":"yq.vrs.obs-D1","remote":"127.0.0.1:7001","filter":"D1-BRDC-OBS",)"
            R"("obs":"D1-BRDC-OBS","eph":"D1-BRDC-EPH","p1":":7001","p2":":7002","again":":7001","project":"P2",)"
            R"("configid":"D1","pack":"D1-PACK-OBS","packf":"D1-PACK-OBS","packe":"D1-PACK-EPH",)"
            R"("other":"$not_a_placeholder$"}])");

  // A configid without an entry publishes with an empty project; an empty
  // template publishes an empty array.
  LoadTemplates(R"({"ptopic":"$topiccmdproject$","remote":"$remoteaddr$"})", "");
  Subscribe("/cmd/D7");
  // D7 is not in the DATA-SRC record stored above, which leaves the project empty, and the text is
  // no JSON, which leaves the port empty. Neither stops the publishing.
  EXPECT_TRUE(DateSRCConfDis("D7", "not json").ok);
  EXPECT_EQ(NextFrame().msg, R"([{"ptopic":"/cmd/project/","remote":"127.0.0.1:"}])");
  LoadTemplates("", "");
  // The subscription to /cmd/D7 from the step before still holds, so this frame arrives without a
  // new one.
  EXPECT_TRUE(DateSRCConfDis("D7", "{}").ok);
  EXPECT_EQ(NextFrame().msg, "[]");
}

TEST_F(DateSRCConfDisTest, AValueHoldingAQuoteIsPublishedEscaped) {
  LoadTemplates(R"({"project":"$pro_conf_project$","dc":"$zubdc$","id":"$configid_pro$"})", "");
  PutConfig(std::string(kDataSrcId), R"({"list":[{"id":"Q1","region":"P\"1\",\"x\":\"y\\"}]})");
  Subscribe("/cmd/Q1");
  EXPECT_TRUE(DateSRCConfDis("Q1", "{}").ok);
  PeerFrame frame = NextFrame();
  EXPECT_EQ(frame.msg, R"([{"project":"P\"1\",\"x\":\"y\\","dc":"zub-dc-P\"1\",\"x\":\"y\\","id":"Q1"}])");
  // The payload is JSON and the quote stayed inside its member.
  auto [payload, err] = NewSVFromBuf(frame.msg);
  ASSERT_FALSE(err) << frame.msg;
  // The path starts with 0 because the payload is an array with the filled template as its first
  // element.
  EXPECT_EQ(payload.StringByPath("0.project", ""), R"(P"1","x":"y\)");
  EXPECT_FALSE(payload.ValueByPath("0.x").has_value());
}

// Unlike a config id without an entry, which is published with an empty project, a DATA-SRC that
// cannot be read stops the call before anything is sent.
TEST_F(DateSRCConfDisTest, NothingIsPublishedWithoutDataSrc) {
  LoadTemplates(R"({"id":"$configid_pro$"})", "");
  Subscribe("/cmd/N1");
  // Removes this one record and keeps the templates loaded, so its absence is the only cause of
  // the failure.
  Exec("DELETE FROM sys_config WHERE FID='DATA-SRC'");
  StepResult missing = DateSRCConfDis("N1", "{}");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.message, "未查询到DATA-SRC!");
  // The failed result alone would not show that the topic stayed quiet, so that is checked as
  // well.
  ExpectNothingPublishedBefore("/cmd/N1");

  // The row exists again but its content is no JSON. Reading it gives no value, just as for a
  // missing row, hence the same message.
  PutConfig(std::string(kDataSrcId), "not json");
  StepResult unreadable = DateSRCConfDis("N1", "{}");
  EXPECT_FALSE(unreadable.ok);
  EXPECT_EQ(unreadable.message, "未查询到DATA-SRC!");
  ExpectNothingPublishedBefore("/cmd/N1");
}

// Goes through the steps for a station one by one: take the loaded template, fill it, wrap it as
// an array and publish it on the project's topic.
TEST_F(DateSRCConfDisTest, TheLoadedStationTemplateFillsTheFramePublishedForAProject) {
  LoadTemplates("", R"({"t":"$type1$/$type2$/$type3$","o":"$obsflag$$ephflag$$rtcmposiflag$","pull":"$id_pull$",)"
                    R"("conn":"$connstring$","tp":"$topic_pull$","pack":"$id_pack$","m":"$mountpoint$",)"
                    R"("po":"$topic_pack_obs$","pe":"$topic_pack_eph$","rtcm":"$id_rtcm$","dc":"$zubdc$",)"
                    R"("out":"$zuboutput$","pro":"$outputpro$"})");
  // The mount point holds a quote, so each name built from it has to appear escaped in the frame,
  // as in S1-PULL-MP\"1.
  StationTemplateNames names{"S1", "SP1", "MP\"1", "ntrip://u:p@10.0.0.1:2101/MP1"};
  TemplateValues leading = StationTypeValues(true);
  leading.push_back({"$obsflag$", "1"});
  leading.push_back({"$ephflag$", "0"});
  leading.push_back({"$rtcmposiflag$", "1"});
  leading.push_back(StationIdPullValue(names));
  Subscribe("/cmd/project/SP1");
  const std::string payload = ConfigPayload(FillStationTemplate(stationTemplate(), leading, names));
  // The call returns an error, so false means the message was accepted.
  ASSERT_FALSE(wsPublishClt()->innerPublishMessage(ProjectTopic("SP1"), AnyValue(payload)));
  PeerFrame frame = NextFrame();
  EXPECT_EQ(frame.topic, "/cmd/project/SP1");
  // The three flags stand side by side in the template, so 1, 0 and 1 come out as "101".
  EXPECT_EQ(frame.msg,
            R"([{"t":"ntrip.clt/zub.vrs.rtcm.pacakge/gnss.rtcm.analyzer","o":"101","pull":"S1-PULL-MP\"1",)"
            R"("conn":"ntrip://u:p@10.0.0.1:2101/MP1","tp":"S1-PULL-MP\"1","pack":"S1-PACK-MP\"1","m":"MP\"1",)"
            R"("po":"S1-PACK-OBS","pe":"S1-PACK-EPH","rtcm":"S1-RTCM-MP\"1","dc":"zub-dc-SP1",)"
            R"("out":"/cmd/wsoutput","pro":"SP1"}])");
}

}  // namespace
}  // namespace gnss
