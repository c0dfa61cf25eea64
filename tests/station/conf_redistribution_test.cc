#include "station/conf_redistribution.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "station/config_records.h"
#include "station/station_fixture.h"
#include "support/user_db_fixture.h"

namespace gnss {
namespace {

using testing::FailureReply;
using testing::JsonAscii;
using testing::PeerFrame;

class ConfRedistributionTest : public testing::StationServerTest {
 protected:
  static std::string Count(const std::string& id) {
    return Cell("SELECT COUNT(*) FROM sys_config WHERE FID='" + id + "'");
  }
};

const char kParamError[] = "区域网关接口调用参数异常!";

TEST(SaveConfPublishTest, TypesSplitIntoThreeWays) {
  struct Case {
    const char* type;
    SaveConfPublish want;
  };
  for (const Case& c : std::vector<Case>{{"1", SaveConfPublish::kProjectConfig},
                                         {"4", SaveConfPublish::kProjectConfig},
                                         {"2", SaveConfPublish::kProjectTopic},
                                         {"3", SaveConfPublish::kProjectTopic},
                                         {"0", SaveConfPublish::kNone},
                                         {"5", SaveConfPublish::kNone},
                                         {"", SaveConfPublish::kNone},
                                         {"11", SaveConfPublish::kNone},
                                         {" 1", SaveConfPublish::kNone}}) {
    EXPECT_EQ(SaveConfPublishOf(c.type), c.want) << c.type;
  }
}

TEST_F(ConfRedistributionTest, ReConfDisAnswersAStoredConfigurationOrRegistersOne) {
  // The suite's database lives for the process: the ids an earlier run registered go first.
  Exec("DELETE FROM sys_config WHERE FID IN ('R-new', 'R-text')");
  PutConfig("R-stored", R"({"caption":"站","obs-port":7001})", "1");
  // The stored text's members were never read: they are written back as read.
  EXPECT_EQ(Serve("/api/web/sys/ReConfDis", R"({"configid":"R-stored","caption":"x","apptype":"1"})").body,
            R"({"list":{"caption":"站","obs-port":7001},"code":0})");
  EXPECT_EQ(Count("R-stored"), "1");

  // A new configid: one record without content; parameters from the URL query too.
  EXPECT_EQ(Serve("/api/web/sys/ReConfDis?caption="
                  "%E6%96%B0"
                  "&apptype=2",
                  R"({"configid":"R-new"})")
                .body,
            R"({"code":0})");
  EXPECT_EQ(Cell("SELECT CONCAT_WS('|', FTypeID, fcaption, fconfas, FConfType) FROM sys_config WHERE FID='R-new'"),
            "VRS|新|json|2");
  EXPECT_EQ(Cell("SELECT FConfig FROM sys_config WHERE FID='R-new'"), "<null>");
  // Without content it is still no configuration: the same insert again fails.
  EXPECT_EQ(Serve("/api/web/sys/ReConfDis", R"({"configid":"R-new","caption":"c","apptype":"2"})").body,
            FailureReply("数据库插入失败！"));
  // Once it has JSON content it is answered.
  Exec("UPDATE sys_config SET FConfig='[1]' WHERE FID='R-new'");
  EXPECT_EQ(Serve("/api/web/sys/ReConfDis", R"({"configid":"R-new","caption":"c","apptype":"2"})").body,
            R"({"list":[1],"code":0})");
  // A stored text that is no JSON counts as none.
  PutConfig("R-text", "plain text", "2");
  EXPECT_EQ(Serve("/api/web/sys/ReConfDis", R"({"configid":"R-text","caption":"c","apptype":"2"})").body,
            FailureReply("数据库插入失败！"));
}

TEST_F(ConfRedistributionTest, ReConfDisRefusesEmptyParametersAndTheSwitchKey) {
  // The suite's database lives for the process: the ids an earlier run registered go first.
  Exec("DELETE FROM sys_config WHERE FID LIKE 'startorstop%' OR FID = 'R-p1'");
  PutConfig(std::string(kSwitchKeyId), R"({"key":"switch-secret"})");
  struct Case {
    const char* name;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no configid", R"({"caption":"c","apptype":"1"})"},
      {"no caption", R"({"configid":"R-p1","apptype":"1"})"},
      {"empty apptype", R"({"configid":"R-p1","caption":"c","apptype":""})"},
      {"the switch key", R"({"configid":"StartOrStop-brdc-obs","caption":"c","apptype":"1"})"},
      // Ids the database takes for the same key.
      {"the switch key in lower case", R"({"configid":"startorstop-brdc-obs","caption":"c","apptype":"1"})"},
      {"the switch key with a trailing blank", R"({"configid":"StartOrStop-brdc-obs ","caption":"c","apptype":"1"})"},
  };
  for (const Case& c : cases) {
    std::string body = Serve("/api/web/sys/ReConfDis", c.body).body;
    EXPECT_EQ(body, FailureReply(kParamError)) << c.name;
    EXPECT_EQ(body.find("switch-secret"), std::string::npos) << c.name;
  }
  EXPECT_EQ(Count("R-p1"), "0");
  EXPECT_EQ(Cell("SELECT COUNT(*) FROM sys_config WHERE FID LIKE 'startorstop%'"), "1");

  // Without the record the id is refused all the same, and none is registered.
  Exec("DELETE FROM sys_config WHERE FID='StartOrStop-brdc-obs'");
  EXPECT_EQ(Serve("/api/web/sys/ReConfDis", R"({"configid":"StartOrStop-brdc-obs","caption":"c","apptype":"1"})").body,
            FailureReply(kParamError));
  EXPECT_EQ(Cell("SELECT COUNT(*) FROM sys_config WHERE FID LIKE 'startorstop%'"), "0");

  // An id that merely begins like the key is an ordinary configid.
  EXPECT_EQ(
      Serve("/api/web/sys/ReConfDis", R"({"configid":"StartOrStop-brdc-obs-2","caption":"c","apptype":"1"})").body,
      R"({"code":0})");
}

TEST_F(ConfRedistributionTest, SaveConfPublishesByTypeAndThenSaves) {
  PutConfig(std::string(kProjectTemplateId), R"({"project":"$pro_conf_project$","port":"$port1$"})");
  PutConfig(std::string(kStationTemplateId), "");
  PutConfig(std::string(kRedisAddrId), "{}");
  ASSERT_TRUE(LoadDataSrcConf().ok);
  PutConfig(std::string(kDataSrcId), R"({"list":[{"id":"S-1","region":"SP"}]})");
  Subscribe(
      "/cmd/S-1,/cmd/project/S-1,/cmd/S-0,/cmd/project/S-0,/cmd/S-2,/cmd/project/S-2,/cmd/S-3,/cmd/project/S-3,"
      "/cmd/S-5,/cmd/project/S-5,/cmd/S-n,/cmd/project/S-n");
  auto save = [&](const std::string& fid, const std::string& fconf) {
    SuperValue body = NewSVObject();
    body.SetKeyValues("fid", fid, "fconf", fconf);
    return CallPastGate(kSaveConfRoute, body.AsJSONBytes(false)).body;
  };

  // "1": the project configuration rebuilt with the new text's ports.
  PutConfig("S-1", "{}", "1");
  EXPECT_EQ(save("S-1", R"({"obs-port":9001})"), R"({"code":0})");
  PeerFrame rebuilt = NextFrame();
  EXPECT_EQ(rebuilt.topic, "/cmd/S-1");
  EXPECT_EQ(rebuilt.msg, R"([{"project":"SP","port":":9001"}])");
  EXPECT_EQ(Cell("SELECT FConfig FROM sys_config WHERE FID='S-1'"), R"({"obs-port":9001})");

  // "3" with an object text: that object with "__topic" on the project topic.
  PutConfig("S-3", "{}", "3");
  EXPECT_EQ(save("S-3", R"({"a":"b","n":1})"), R"({"code":0})");
  PeerFrame object = NextFrame();
  EXPECT_EQ(object.topic, "/cmd/project/S-3");
  EXPECT_FALSE(object.has_msg);
  EXPECT_EQ(object.value.StringByName("a", ""), "b");
  EXPECT_EQ(object.value.StringByName("n", ""), "1");
  // "3" with another text: under "__msg".
  EXPECT_EQ(save("S-3", "plain"), R"({"code":0})");
  PeerFrame plain = NextFrame();
  EXPECT_EQ(plain.topic, "/cmd/project/S-3");
  EXPECT_EQ(plain.msg, "plain");
  EXPECT_EQ(Cell("SELECT FConfig FROM sys_config WHERE FID='S-3'"), "plain");

  // "2" with an empty text, "0", "5" and NULL: nothing published, the text saved.
  struct Quiet {
    std::string fid;
    std::optional<std::string> type;
    std::string fconf;
  };
  for (const Quiet& q : std::vector<Quiet>{{"S-2", "2", ""},
                                           {"S-0", "0", R"({"api-line-post-channel":"l"})"},
                                           {"S-5", "5", "x"},
                                           {"S-n", std::nullopt, "y"}}) {
    PutConfig(q.fid, "old", "");
    if (q.type)
      Exec("UPDATE sys_config SET FConfType='" + *q.type + "' WHERE FID='" + q.fid + "'");
    else
      Exec("UPDATE sys_config SET FConfType=NULL WHERE FID='" + q.fid + "'");
    EXPECT_EQ(save(q.fid, q.fconf), R"({"code":0})") << q.fid;
    EXPECT_EQ(Cell("SELECT FConfig FROM sys_config WHERE FID='" + q.fid + "'"), q.fconf) << q.fid;
    ExpectNothingPublishedBefore("/cmd/" + q.fid);
    ExpectNothingPublishedBefore("/cmd/project/" + q.fid);
  }
}

TEST_F(ConfRedistributionTest, SaveConfIsPublishedBeforeItIsWritten) {
  // A save the database refuses: the configuration has gone out already.
  PutConfig("S-refused", "old", "2");
  Exec(
      "CREATE TRIGGER refuse_save BEFORE UPDATE ON sys_config FOR EACH ROW "
      "IF NEW.FID = 'S-refused' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'save refused'; END IF");
  Subscribe("/cmd/project/S-refused");
  SuperValue body = NewSVObject();
  body.SetKeyValues("fid", "S-refused", "fconf", "new");
  std::string reply = CallPastGate(kSaveConfRoute, body.AsJSONBytes(false)).body;
  Exec("DROP TRIGGER refuse_save");
  EXPECT_EQ(NextFrame().msg, "new");
  EXPECT_TRUE(reply.starts_with(R"({"code":-1,"msg":")" + JsonAscii("更新失败!"))) << reply;
  EXPECT_NE(reply.find("save refused"), std::string::npos) << reply;
  EXPECT_EQ(Cell("SELECT FConfig FROM sys_config WHERE FID='S-refused'"), "old");
}

TEST_F(ConfRedistributionTest, SaveConfFailuresAnswerWithoutPublishing) {
  Subscribe("/cmd/S-none,/cmd/project/S-none");
  SuperValue body = NewSVObject();
  body.SetKeyValues("fid", "S-none", "fconf", "x");
  EXPECT_EQ(CallPastGate(kSaveConfRoute, body.AsJSONBytes(false)).body, FailureReply("未查询到此fid的配置！"));
  // The route itself stands behind the token gate.
  EXPECT_EQ(Serve("/api/web/sys/SaveConf", R"({"fid":"S-none","fconf":"x"})").body,
            R"({"code":-1,"msg":")" + JsonAscii("认证失败: 缺少token参数") + R"(","errcode":10002})");
  ExpectNothingPublishedBefore("/cmd/S-none");
  ExpectNothingPublishedBefore("/cmd/project/S-none");
  EXPECT_EQ(Count("S-none"), "0");
}

}  // namespace
}  // namespace gnss
