/*
 * Tests how a station's coordinates and offsets are parsed, built into a record and stored through
 * two update routes. The plain tests call the parsing and record functions directly. The fixture
 * tests insert rows into caster_ntripsvr, serve a JSON body in process and compare both the reply
 * text and the columns read back, so a refusal has to show that the row is untouched too. The
 * table outlives a single test, so the fixture's SetUp empties it before each one.
 */
#include "station/station_position.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "station/station_fixture.h"
#include "support/user_db_fixture.h"

namespace gnss {
namespace {

using testing::FailureReply;
using testing::JsonAscii;

constexpr char kCoordinateRoute[] = "/api/web/sys/UpdateCoordinate";
constexpr char kOffsetRoute[] = "/api/web/sys/UpdateOffset";

// Gives the whole body, so replies are compared byte for byte, member order included. Code 0 is
// not proof of a write: the "no update needed" answers carry it too.
std::string Reply(int code, const std::string& msg) {
  return R"({"code":)" + std::to_string(code) + R"(,"msg":")" + JsonAscii(msg) + R"("})";
}

// The text has to be a number from end to end: "12abc" gives 0, not 12. Overflow ("1e999"), "nan"
// and "inf" give 0 as well, which keeps non-finite values out of the geodetic conversion.
TEST(CoordinateValueTest, OnlyDecimalNumbersCount) {
  struct Case {
    const char* text;
    double want;
  };
  for (const Case& c : std::vector<Case>{{"-2148744.25", -2148744.25},
                                         {"4426641", 4426641},
                                         {"1e3", 1000},
                                         {"+7.5", 7.5},
                                         {"0", 0},
                                         {"abc", 0},
                                         {"12abc", 0},
                                         {"", 0},
                                         {"1e999", 0},
                                         {"nan", 0},
                                         {"inf", 0}}) {
    EXPECT_EQ(CoordinateValue(c.text), c.want) << c.text;
  }
  // -0 counts as 0 too, so it keeps the station disabled.
  EXPECT_TRUE(CoordinateValue("-0") == 0);
  // -0 and 0 compare equal, so only the sign bit shows that the sign survives parsing.
  EXPECT_TRUE(std::signbit(CoordinateValue("-0")));
}

// Only spaces fold: a run becomes one space, and one left at the very end is dropped. A leading
// run therefore keeps one space, tabs stay doubled, and the space before a final newline stays
// because it is not last.
TEST(NormalisedOffsetTest, RunsOfBlanksFoldAndTrailingOnesGo) {
  struct Case {
    const char* text;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{{"0.1  0.2   0.3  ", "0.1 0.2 0.3"},
                                         {"0.1 0.2 0.3", "0.1 0.2 0.3"},
                                         {"   0.1  0.2 0.3", " 0.1 0.2 0.3"},
                                         {"0.1\t\t0.2  \n", "0.1\t\t0.2 \n"},
                                         {"   ", ""},
                                         {"x", "x"}}) {
    EXPECT_EQ(NormalisedOffset(c.text), c.want) << "'" << c.text << "'";
  }
}

// The record keeps x, y and z as the texts sent, even "abc", while the angles and height are
// numbers computed from them. With z as 0 the point is about 4920594.61 m from the axis; less the
// equatorial radius 6378137 that gives the height -1457542.39.
TEST(FixedPositionRecordTest, TextsAsSentAndGeodeticsComputed) {
  SuperValue record = FixedPositionRecord("MP01", "-2148744", "4426641", "abc");
  // The height is rounded to five places; the angles are written in full.
  EXPECT_EQ(record.AsJSONBytes(true),
            R"({"fmountpoint":"MP01","frinexrt":"1","frtcmobsrt":"1","frtcmephrt":"1","fposix":"-2148744",)"
            R"("fposiy":"4426641","fposiz":"abc","fposilng":115.89248578546976,"fposilat":0,)"
            R"("fposiheight":-1457542.38955,"fposiqua":"1","fstate":"1"})");
  // z that does not parse enters the conversion as 0: a point on the equator plane.
  EXPECT_EQ(record.AsFloat64("fposilat", -1), 0);
  EXPECT_NEAR(record.AsFloat64("fposilng", 0), 115.892486, 1e-6);
}

class StationPositionTest : public testing::StationServerTest {
 protected:
  // The base SetUp comes first because it may skip or fail the test; without the early return the
  // DELETE would then run with no database behind it.
  void SetUp() override {
    StationServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Exec("DELETE FROM caster_ntripsvr");
  }

  // posiqua and state go into the SQL as they are, so callers pass literals with their own quotes:
  // "'0'" is a text, "NULL" is a null. FPosiX starts as 'old' to make an overwritten position
  // visible.
  static void AddStation(const std::string& mountpoint, const std::string& posiqua, const std::string& state) {
    Exec("INSERT INTO caster_ntripsvr (FID, FMountPoint, FPosiQua, FState, FPosiX) VALUES ('" + mountpoint + "', '" +
         mountpoint + "', " + posiqua + ", " + state + ", 'old')");
  }

  // CONCAT_WS leaves out NULL columns, so a station not yet placed reads "old|0|0": x, FPosiQua
  // and FState. Latitude comes before longitude here, the reverse of the record's order.
  static std::string Position(const std::string& mountpoint) {
    return Cell(
        "SELECT CONCAT_WS('|', FPosiX, FPosiY, FPosiZ, FPosiLat, FPosiLng, FPosiHeight, FPosiQua, FState, "
        "frinexrt, FRtcmObsRT, FRtcmEphRT) FROM caster_ntripsvr WHERE FMountPoint='" +
        mountpoint + "'");
  }

  // Reads "" while all three offsets are NULL.
  static std::string Offsets(const std::string& mountpoint) {
    return Cell(
        "SELECT CONCAT_WS('|', FOffsetWGS84, FOffsetCGCS2000, FOffsetITRF2008) FROM caster_ntripsvr "
        "WHERE FMountPoint='" +
        mountpoint + "'");
  }
};

TEST_F(StationPositionTest, ANewStationTakesItsPositionOnceAndIsEnabled) {
  AddStation("MP01", "'0'", "'0'");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Serve(kCoordinateRoute, R"({"fmouunt":"MP01","fx":"-2148744","fy":"4426641","fz":"4044656"})").body,
            Reply(0, "Update Coordinates Success !"));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("MP01更新成功"), std::string::npos) << out;
  EXPECT_EQ(Position("MP01"), "-2148744|4426641|4044656|39.608603|115.892486|87.284240|1|1|1|1|1");

  // Now fixed and enabled: the same request again changes nothing.
  EXPECT_EQ(Serve(kCoordinateRoute, R"({"fmouunt":"MP01","fx":"1","fy":"2","fz":"3"})").body,
            Reply(0, "固定与已启用源节点无需更新!"));
  EXPECT_EQ(Position("MP01"), "-2148744|4426641|4044656|39.608603|115.892486|87.284240|1|1|1|1|1");

  // Texts that do not parse are stored as sent and enter the conversion as 0;
  // the parameters may come in the URL query.
  AddStation("MP02", "'0'", "'0'");
  EXPECT_EQ(Serve(std::string(kCoordinateRoute) + "?fmouunt=MP02&fy=y1", R"({"fx":"6378137","fz":"z1"})").body,
            Reply(0, "Update Coordinates Success !"));
  // With y and z entering as 0, x alone equals the equatorial radius, so latitude, longitude and
  // height all come out as 0.
  EXPECT_EQ(Position("MP02"), "6378137|y1|z1|0.000000|0.000000|0.000000|1|1|1|1|1");
}

// Both columns must hold exactly the text "0". NULL, an empty text, "00" and "0 " all refuse the
// update, although a comparison in SQL could take the last two for 0.
TEST_F(StationPositionTest, OnlyADisabledUnfixedStationIsPlaced) {
  struct Case {
    const char* posiqua;
    const char* state;
  };
  for (const Case& c : std::vector<Case>{{"'1'", "'0'"},
                                         {"'0'", "'1'"},
                                         {"NULL", "'0'"},
                                         {"'0'", "NULL"},
                                         {"''", "'0'"},
                                         {"'0 '", "'0'"},
                                         {"'00'", "'0'"}}) {
    Exec("DELETE FROM caster_ntripsvr");
    AddStation("MP01", c.posiqua, c.state);
    // Read back rather than written out, because the NULL cases shorten the text.
    const std::string before = Position("MP01");
    EXPECT_EQ(Serve(kCoordinateRoute, R"({"fmouunt":"MP01","fx":"-2148744","fy":"4426641","fz":"4044656"})").body,
              Reply(0, "固定与已启用源节点无需更新!"))
        << c.posiqua << " " << c.state;
    EXPECT_EQ(Position("MP01"), before) << c.posiqua << " " << c.state;
  }
}

// Each of these texts is present, so it passes the parameter check, but its value is 0, which
// selects the disabling branch. Only x decides this: a y that parses to 0 still lets a station be
// placed.
TEST_F(StationPositionTest, AnXOfZeroKeepsTheStationDisabled) {
  for (const char* fx : {"0", "-0", "0.0", "abc"}) {
    Exec("DELETE FROM caster_ntripsvr");
    AddStation("MP01", "'0'", "'0'");
    EXPECT_EQ(Serve(kCoordinateRoute, std::string(R"({"fmouunt":"MP01","fx":")") + fx + R"(","fy":"1","fz":"2"})").body,
              Reply(0, "此源节点已修改为停用!"))
        << fx;
    // Only the state is written; the position stays as it was.
    EXPECT_EQ(Position("MP01"), "old|0|0") << fx;
  }
}

// An empty "fx" counts as missing, unlike "0" or "abc". The offset route needs the mount point and
// all three offsets; two of them are not stored on their own.
TEST_F(StationPositionTest, RefusalsWriteNothing) {
  AddStation("MP01", "'0'", "'0'");
  struct Case {
    const char* route;
    const char* body;
    std::string reply;
  };
  for (const Case& c : std::vector<Case>{
           {kCoordinateRoute, R"({"fx":"1","fy":"2","fz":"3"})", FailureReply("缺少必要参数!")},
           {kCoordinateRoute, R"({"fmouunt":"MP01","fx":"1","fy":"2"})", FailureReply("缺少必要参数!")},
           {kCoordinateRoute, R"({"fmouunt":"MP01","fx":"","fy":"2","fz":"3"})", FailureReply("缺少必要参数!")},
           {kCoordinateRoute, R"({"fmouunt":"MP09","fx":"1","fy":"2","fz":"3"})", FailureReply("未查找到此源节点!")},
           {kOffsetRoute, R"({"fmouunt":"MP01","FOffsetWGS84":"1 2 3","FOffsetCGCS2000":"1 2 3"})",
            FailureReply("缺少必要参数!")},
           {kOffsetRoute, R"({"FOffsetWGS84":"1 2 3","FOffsetCGCS2000":"1 2 3","FOffsetITRF2008":"1 2 3"})",
            FailureReply("缺少必要参数!")},
           {kOffsetRoute,
            R"({"fmouunt":"MP09","FOffsetWGS84":"1 2 3","FOffsetCGCS2000":"1 2 3","FOffsetITRF2008":"1 2 3"})",
            FailureReply("未查找到此源节点!")},
       }) {
    EXPECT_EQ(Serve(c.route, c.body).body, c.reply) << c.route << " " << c.body;
  }
  EXPECT_EQ(Position("MP01"), "old|0|0");
  EXPECT_EQ(Offsets("MP01"), "");
}

// The station is fixed and enabled, which blocks new coordinates but not new offsets. Folding
// happens before the write, so the printed record already shows the folded text.
TEST_F(StationPositionTest, OffsetsAreStoredWithTheirBlanksFolded) {
  AddStation("MP01", "'1'", "'1'");
  const std::string body =
      R"({"fmouunt":"MP01","FOffsetWGS84":"0.1  0.2   0.3  ","FOffsetCGCS2000":"  1 2  3","FOffsetITRF2008":"4 5 6"})";
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Serve(kOffsetRoute, body).body, Reply(0, "MP01Update Offset Success !"));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(R"("FOffsetWGS84":"0.1 0.2 0.3")"), std::string::npos) << out;
  EXPECT_NE(out.find("MP01更新成功"), std::string::npos) << out;
  EXPECT_EQ(Offsets("MP01"), "0.1 0.2 0.3| 1 2 3|4 5 6");

  // The same values again change no row.
  EXPECT_EQ(Serve(kOffsetRoute, body).body, Reply(0, "未查找到此源节点或已是最新!"));
  EXPECT_EQ(Offsets("MP01"), "0.1 0.2 0.3| 1 2 3|4 5 6");
}

TEST_F(StationPositionTest, AFailedUpdateIsAnswered) {
  AddStation("MP01", "'0'", "'0'");
  // An offset too long for its column.
  const std::string big(300, '1');
  EXPECT_EQ(Serve(kOffsetRoute, R"({"fmouunt":"MP01","FOffsetWGS84":")" + big +
                                    R"(","FOffsetCGCS2000":"1 2 3","FOffsetITRF2008":"1 2 3"})")
                .body,
            FailureReply("更新数据库函数调用异常!"));
  // One value that does not fit fails the whole update: the two valid offsets are not stored
  // either.
  EXPECT_EQ(Offsets("MP01"), "");
  // 300 digits still make a finite, non-zero double, so x passes the zero check and the request
  // gets as far as the failing write. A number beyond the range of double would count as 0 and
  // take the disabling branch instead.
  EXPECT_EQ(Serve(kCoordinateRoute, R"({"fmouunt":"MP01","fx":")" + big + R"(","fy":"2","fz":"3"})").body,
            FailureReply("更新数据库函数调用异常!"));
  // The flags stay at 0 along with the position, so the station can still be placed by a later
  // request.
  EXPECT_EQ(Position("MP01"), "old|0|0");
}

}  // namespace
}  // namespace gnss
