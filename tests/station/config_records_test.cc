/*
 * Exercises the functions that read configuration records and station rows from the database.
 * Loading copies three texts into memory, where they stay until a later load replaces them, even
 * if their rows are deleted meanwhile. The other functions query on each call: one gives a column
 * as JSON, one gives the first row matching one or two keys, and the project lookups work on the
 * JSON so read. Each test writes its rows first and then checks how missing, NULL and unreadable
 * content is told apart from a failing query.
 */
#include "station/config_records.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "station/station_fixture.h"
#include "support/user_db_fixture.h"

namespace gnss {
namespace {

using testing::FailureReply;

class ConfigRecordsTest : public testing::StationServerTest {};

// Groups the three loaded texts so that a single comparison shows which were replaced and which
// were kept.
struct Texts {
  std::string project, station, redis;
  friend bool operator==(const Texts&, const Texts&) = default;
};

// Reads the texts held in memory, not the table, so the result is what the last load left behind.
Texts Current() {
  return {projectTemplate(), stationTemplate(), redisConf()};
}

// Lets the test library print both sides of a failed comparison as text. It has to stay in the
// namespace of Texts to be found.
std::ostream& operator<<(std::ostream& os, const Texts& t) {
  return os << "{" << t.project << "|" << t.station << "|" << t.redis << "}";
}

// Loading goes project template, station template, Redis address, and stops at the first missing
// row without undoing earlier steps. With the address missing, the result is new-p, new-s and
// old-r.
TEST_F(ConfigRecordsTest, ReloadReplacesTheTextsInOrderUntilOneIsMissing) {
  const std::optional<std::string> kMissing;  // no row at all (not a NULL cell)
  struct Case {
    const char* name;
    std::optional<std::string> project, station, redis;  // "absent" = no row
    // Needed because an empty optional already means "no row" in this table, so a row with a NULL
    // cell has to be asked for separately.
    bool null_station;                                   // the station row with FConfig NULL
    std::string reply;
    Texts after;
  };
  const std::vector<Case> cases = {
      {"all present",
       "new-p",
       "new-s",
       R"({"addr":"127.0.0.1:1"})",
       false,
       R"({"code":0})",
       {"new-p", "new-s", R"({"addr":"127.0.0.1:1"})"}},
      {"project template missing",
       kMissing,
       "new-s",
       "new-r",
       false,
       FailureReply("未查询到此配置"),
       {"old-p", "old-s", "old-r"}},
      {"station template missing",
       "new-p",
       kMissing,
       "new-r",
       false,
       FailureReply("未查询到此配置！"),
       {"new-p", "old-s", "old-r"}},
      {"Redis address missing",
       "new-p",
       "new-s",
       kMissing,
       false,
       FailureReply("未查询到此配置！"),
       {"new-p", "new-s", "old-r"}},
      {"NULL content counts as found", "new-p", kMissing, "new-r", true, R"({"code":0})", {"new-p", "", "new-r"}},
  };
  // Each case first loads the old texts again, since the memory is shared and would otherwise
  // still hold the result of the case before.
  for (const Case& c : cases) {
    PutConfig(std::string(kProjectTemplateId), "old-p");
    PutConfig(std::string(kStationTemplateId), "old-s");
    PutConfig(std::string(kRedisAddrId), "old-r");
    ASSERT_TRUE(LoadDataSrcConf().ok);
    ASSERT_EQ(Current(), (Texts{"old-p", "old-s", "old-r"}));

    // Empties the table but not the memory, so a text that the reload did not reach still reads
    // "old-".
    Exec("DELETE FROM sys_config");
    if (c.project) PutConfig(std::string(kProjectTemplateId), c.project);
    // With null_station set, c.station is empty, and passing it on stores a row whose content is
    // NULL.
    if (c.station || c.null_station) PutConfig(std::string(kStationTemplateId), c.station);
    if (c.redis) PutConfig(std::string(kRedisAddrId), c.redis);

    EXPECT_EQ(Serve("/api/web/sys/reload", "").body, c.reply) << c.name;
    EXPECT_EQ(Current(), c.after) << c.name;
  }
  // The rows of the last case are still there, its NULL station template included, so a direct
  // load succeeds. It also gives the message that the route's reply leaves out.
  StepResult loaded = LoadDataSrcConf();
  EXPECT_TRUE(loaded.ok);
  EXPECT_EQ(loaded.message, "加载数据源配置成功！");
}

// The result is a pair of optional JSON and error. No row, NULL, empty content and text that is no
// JSON all give no value and no error, so callers must check the value as well as the error.
TEST_F(ConfigRecordsTest, FidGetConfigGivesJsonContentOnly) {
  PutConfig("C-json", R"({"caption":"c","obs-port":7001})");
  PutConfig("C-ALG", "", "0");  // a computing configuration as made: empty content
  PutConfig("C-text", "not json");
  PutConfig("C-null", std::nullopt);
  // An array is accepted too; a caller that needs an object has to check that itself.
  PutConfig("C-array", "[1,2]");

  auto [json, err] = fid_get_config("FConfig", "C-json");
  ASSERT_FALSE(err);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(json->AsJSONBytes(true), R"({"caption":"c","obs-port":7001})");
  auto [array, array_err] = fid_get_config("FConfig", "C-array");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->AsJSONBytes(true), "[1,2]");

  for (const char* id : {"C-ALG", "C-text", "C-null", "no-such-id"}) {
    auto [none, none_err] = fid_get_config("FConfig", id);
    EXPECT_FALSE(none_err) << id;
    EXPECT_FALSE(none.has_value()) << id;
  }
  // The id is bound, never pasted into the statement.
  auto [quoted, quoted_err] = fid_get_config("FConfig", "x' OR '1'='1");
  EXPECT_FALSE(quoted_err);
  EXPECT_FALSE(quoted.has_value());
  // A failing query is the one error.
  auto [bad, bad_err] = fid_get_config("NoSuchColumn", "C-json");
  EXPECT_TRUE(bad_err);
  EXPECT_FALSE(bad.has_value());
}

// A comma in the values, not in the names, selects the two-key form. "FMountPoint,FState" with
// "M1,1" therefore asks for mount point M1 and state 1, and finds id1. Parts after the second are
// ignored on either side.
TEST_F(ConfigRecordsTest, GetFirstrowByOneKeyOrTwo) {
  Exec("DELETE FROM caster_ntripsvr");
  // The mount point of id2 is "M1,1" itself, so the one-key case with a comma has a row it would
  // find if the value were not split.
  Exec(
      "INSERT INTO caster_ntripsvr (FID, FMountPoint, FState, FConnString) VALUES "
      "('id1', 'M1', '1', 'conn1'), ('id2', 'M1,1', '0', NULL), ('id3', 'O''Brien', '1', 'conn3')");
  struct Case {
    const char* name;
    std::string names, values;
    std::vector<std::string> want;  // the cells as text; NULL as "<null>"
  };
  const std::vector<Case> cases = {
      {"one key", "FMountPoint", "M1", {"id1", "1", "conn1"}},
      {"one key, quote bound", "FMountPoint", "O'Brien", {"id3", "1", "conn3"}},
      {"one key, nothing", "FMountPoint", "M9", {}},
      // A value with a comma takes the two-key form: one name is too few,
      // although a row holds that very mount point.
      {"one key with a comma in the value", "FMountPoint", "M1,1", {}},
      {"two keys", "FMountPoint,FState", "M1,1", {"id1", "1", "conn1"}},
      {"two keys, third value ignored", "FMountPoint,FState", "M1,1,anything", {"id1", "1", "conn1"}},
      {"two keys, third name ignored", "FMountPoint,FState,FID", "M1,1,id9", {"id1", "1", "conn1"}},
      {"two keys, nothing", "FMountPoint,FState", "M1,0", {}},
      {"two keys, quote bound", "FMountPoint,FState", "O'Brien,1", {"id3", "1", "conn3"}},
  };
  for (const Case& c : cases) {
    SqlRow row = getFirstrow("FID,FState,FConnString", "caster_ntripsvr", c.names, c.values);
    std::vector<std::string> got;
    for (const SqlValue& cell : row) got.push_back(cell.AsString("<null>"));
    EXPECT_EQ(got, c.want) << c.name;
  }
  SqlRow with_null = getFirstrow("FID,FConnString", "caster_ntripsvr", "FID", "id2");
  // A NULL cell keeps its place in the row, so positions still match the requested columns.
  ASSERT_EQ(with_null.size(), 2u);
  EXPECT_EQ(with_null[1].AsString("<null>"), "<null>");
  // A failing query gives no row.
  EXPECT_TRUE(getFirstrow("NoSuchColumn", "caster_ntripsvr", "FID", "id1").empty());
  // Both forms answer a failing query with an empty row, which a caller cannot tell from no match.
  EXPECT_TRUE(getFirstrow("NoSuchColumn", "caster_ntripsvr", "FID,FState", "id1,1").empty());
}

// A config id may be listed under two projects. Looking up by id gives the later project, P2,
// while each project still leads back to C1.
TEST_F(ConfigRecordsTest, DataSrcWithAConfigIdTwiceLooksUpBothWays) {
  PutConfig(std::string(kDataSrcId),
            R"({"list":[{"id":"C1","typeid":"vrs","algid":"C1-ALG","confAs":"json","caption":"a","region":"P1"},)"
            R"({"id":"C1","typeid":"vrs","algid":"C1-ALG","confAs":"json","caption":"b","region":"P2"}]})");
  auto [content, err] = fid_get_config("FConfig", kDataSrcId);
  ASSERT_FALSE(err);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(RegionOfConfigId(*content, "C1"), "P2");
  EXPECT_EQ(ConfigIdOfRegion(*content, "P1"), "C1");
  EXPECT_EQ(ConfigIdOfRegion(*content, "P2"), "C1");
}

}  // namespace
}  // namespace gnss
