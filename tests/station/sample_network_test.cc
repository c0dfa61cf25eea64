// The sample station network that scripts/run.sh loads: it goes only into
// empty tables, and its records are ones the service can work with.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "data/gnss_position.h"
#include "data/super_value.h"
#include "foundation/format.h"
#include "station/atmosphere_records.h"
#include "station/config_records.h"
#include "station/config_template.h"
#include "support/json_text.h"
#include "support/mysql_fixture.h"

namespace gnss {
namespace {

std::string Script(const std::string& name) {
  return std::string(GNSS_SOURCE_DIR) + "/scripts/" + name;
}

class SampleNetworkTest : public testing::MysqlTest {
 protected:
  SampleNetworkTest() : MysqlTest(testing::TestConnection::kOpen) {}
  void SetUp() override {
    MysqlTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    MustExecFile(*conn_, Script("station-schema.sql"));
  }

  // What run.sh does: its values first, then the file.
  void Load(const std::string& redis_password = "5eed") {
    MustExec(*conn_, "SET @redis_addr = '127.0.0.1:16379', @switch_key = '0123abcd', @redis_password = '" +
                         redis_password + "'");
    MustExecFile(*conn_, Script("sample-network.sql"));
  }
  std::string Config(const std::string& id) {
    return testing::Cell(*conn_, "SELECT FConfig FROM sys_config WHERE FID=?", {AnyValue(id)});
  }
  std::string Counts() {
    return testing::Cell(*conn_, "SELECT COUNT(*) FROM sys_config") + " " +
           testing::Cell(*conn_, "SELECT COUNT(*) FROM caster_ntripsvr");
  }
};

TEST_F(SampleNetworkTest, GoesOnlyIntoEmptyTables) {
  Load();
  EXPECT_EQ(Counts(), "8 2");
  const std::string first = testing::Cell(*conn_, "SELECT GROUP_CONCAT(FID, FConfig ORDER BY FID) FROM sys_config");
  Load();  // a second run: no duplicate key, nothing changed
  EXPECT_EQ(Counts(), "8 2");
  EXPECT_EQ(testing::Cell(*conn_, "SELECT GROUP_CONCAT(FID, FConfig ORDER BY FID) FROM sys_config"), first);

  // The operator's network stays as the operator left it: an edited record,
  // a removed one, no stations at all.
  MustExec(*conn_, R"(UPDATE sys_config SET FConfig='{"addr":"10.0.0.5:6379"}' WHERE FID='redis_addr_conf')");
  MustExec(*conn_, "DELETE FROM sys_config WHERE FID='BASE-LINE-STATE-CONF'");
  MustExec(*conn_, "DELETE FROM caster_ntripsvr");
  Load();
  EXPECT_EQ(Counts(), "7 0");
  EXPECT_EQ(Config("redis_addr_conf"), R"({"addr":"10.0.0.5:6379"})");

  // The run's Redis address gets the run's password: the sample Redis of an
  // older run had none, and one drawn again is the one the Redis takes.
  for (const char* older : {R"({"addr":"127.0.0.1:16379"})", R"({"addr":"127.0.0.1:16379","password":"old"})"}) {
    SCOPED_TRACE(older);
    MustExec(*conn_, std::string("UPDATE sys_config SET FConfig='") + older + "' WHERE FID='redis_addr_conf'");
    Load("f00d");
    const SuperValue redis = testing::ParsedJson(Config("redis_addr_conf"));
    EXPECT_EQ(redis.StringByName("addr", ""), "127.0.0.1:16379");
    EXPECT_EQ(redis.StringByName("password", ""), "f00d");
  }

  // Stations of the operator's own keep the sample's out of the table, and
  // the configuration records still go in.
  MustExec(*conn_, "DELETE FROM sys_config");
  MustExec(*conn_, "INSERT INTO caster_ntripsvr (FID, FMountPoint) VALUES ('OWN', 'OWN1')");
  Load();
  EXPECT_EQ(Counts(), "8 1");
}

TEST_F(SampleNetworkTest, RecordsAreUsable) {
  Load();
  // The project of the stations is served by C01, whose ports and Redis
  // channels are set; the channels' names end in the project.
  const SuperValue data_src = testing::ParsedJson(Config(std::string(kDataSrcId)));
  EXPECT_EQ(ConfigIdOfRegion(data_src, "P01").value_or("none"), "C01");
  EXPECT_EQ(RegionOfConfigId(data_src, "C01"), "P01");
  const SuperValue ports = testing::ParsedJson(Config("C01"));
  EXPECT_EQ(ports.StringByName("obs-port", ""), "7001");
  EXPECT_EQ(ports.StringByName("eph-port", ""), "7002");
  EXPECT_EQ(testing::Cell(*conn_, "SELECT GROUP_CONCAT(FID) FROM sys_config WHERE FConfType='0'"), "C01-ALG");
  const SuperValue channels = testing::ParsedJson(Config("C01-ALG"));
  EXPECT_EQ(channels.StringByName("api-atom-post-channel", ""), "atom_post_P01");
  EXPECT_EQ(channels.StringByName("api-line-post-channel", ""), "line_post_P01");
  EXPECT_EQ(testing::ParsedJson(Config(std::string(kRedisAddrId))).StringByName("addr", ""), "127.0.0.1:16379");
  EXPECT_EQ(testing::ParsedJson(Config(std::string(kRedisAddrId))).StringByName("password", ""), "5eed");
  EXPECT_EQ(testing::ParsedJson(Config(std::string(kSwitchKeyId))).StringByName("key", ""), "0123abcd");
  EXPECT_TRUE(GradeCounts(testing::ParsedJson(Config(std::string(kBaseLineStateId))),
                          testing::ParsedJson(R"({"C":8,"G":8,"R":5,"E":5})")));

  // Filled, the templates leave no placeholder and give the JSON arrays the
  // chains read: the project's alone, and with both stations as
  // "/api/web/sys/ConfDis" joins them.
  const std::string project =
      FillProjectTemplate(Config(std::string(kProjectTemplateId)), "C01", "P01", "7001", "7002");
  EXPECT_EQ(project.find('$'), std::string::npos) << project;
  EXPECT_EQ(testing::ParsedJson(ConfigPayload(project)).Length(), 1);
  auto [stations, err] = conn_->GetRowListWithColumns(
      "SELECT FMountPoint, FConnString, FRegion, FPosiX, FPosiY, FPosiZ, FPosiLat, FPosiLng, FPosiHeight "
      "FROM caster_ntripsvr ORDER BY FMountPoint");
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(stations.rows.size(), 2u);
  std::string joined = project;
  for (const SqlRow& row : stations.rows) {
    const std::string mountpoint = row[0].AsString();
    EXPECT_EQ(row[2].AsString(), "#P01#") << mountpoint;
    TemplateValues leading = StationTypeValues(true);
    for (const char* flag : {"$obsflag$", "$ephflag$", "$rtcmposiflag$"}) leading.emplace_back(flag, "1");
    const StationTemplateNames names{"C01", "P01", mountpoint, row[1].AsString()};
    leading.push_back(StationIdPullValue(names));
    const std::string station = FillStationTemplate(Config(std::string(kStationTemplateId)), leading, names);
    EXPECT_EQ(station.find('$'), std::string::npos) << station;
    EXPECT_EQ(testing::ParsedJson(ConfigPayload(station)).Length(), 3) << mountpoint;
    joined += "," + station;

    // The geodetic position is the one the service derives from the ECEF one.
    const GeodeticPosition p =
        EcefXyz2PosiLatLngH(std::stod(row[3].AsString()), std::stod(row[4].AsString()), std::stod(row[5].AsString()));
    EXPECT_EQ(row[6].AsString() + " " + row[7].AsString() + " " + row[8].AsString(),
              Sprintf("%.6f %.6f %.6f", p.lat, p.lng, p.height))
        << mountpoint;
  }
  EXPECT_EQ(testing::ParsedJson(ConfigPayload(joined)).Length(), 7);
}

}  // namespace
}  // namespace gnss
