/*
 * Checks the reading of GGA position sentences and the conversion of earth-centred coordinates to
 * latitude, longitude and height. A sentence is first split into text fields, with its checksum
 * verdict kept in a separate flag; the getters then turn those stored texts into signed degrees
 * and a height. The coordinate tests compare two converters, one answering in degrees and one in
 * radians, against axis points and against points built by a local forward formula. Each test
 * makes its own objects, so none depends on another's state.
 */
#include "data/gnss_position.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

namespace gnss {
namespace {

// Fifteen comma-separated parts counting the type, the last two empty; the exclusive or of the
// bytes between "$" and "*" is 0x47.
constexpr char kExample[] = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47";

// Fields stay the text that was sent, so the leading zeros of "08" and "01131.000" survive and
// absent values are empty strings.
TEST(NmeaTest, ParsesEveryFieldOfTheExampleSentence) {
  NMEA n;
  ASSERT_EQ(n.ParseText(kExample), 0);
  EXPECT_TRUE(n.IsOK);
  EXPECT_EQ(n.Type, "GPGGA");
  EXPECT_EQ(n.UTCStr, "123519");
  EXPECT_EQ(n.B, "4807.038");
  EXPECT_EQ(n.DirB, "N");
  EXPECT_EQ(n.L, "01131.000");
  EXPECT_EQ(n.DirL, "E");
  EXPECT_EQ(n.Quality, "1");
  EXPECT_EQ(n.NumberOfSVs, "08");
  EXPECT_EQ(n.HDOP, "0.9");
  EXPECT_EQ(n.Height, "545.4");
  EXPECT_EQ(n.HeightU, "M");
  EXPECT_EQ(n.HeightGeoid, "46.9");
  EXPECT_EQ(n.HeightGeoidU, "M");
  EXPECT_EQ(n.DGPSAge, "");
  EXPECT_EQ(n.SiteNo, "");
  EXPECT_EQ(n.CRCCode, "47");
  EXPECT_EQ(n.NMEAStr, kExample);
}

// The return value and the flag answer different questions: -1 means the shape or the field count
// is wrong, while a checksum mismatch still returns 0 and only leaves IsOK false.
struct ShapeCase {
  std::string text;
  int result;
  bool ok;
  std::string crc;  // CRCCode after the call
};

TEST(NmeaTest, ShapeFieldCountAndChecksum) {
  const ShapeCase cases[] = {
      {kExample, 0, true, "47"},
      // Wrong checksum: fields filled, not OK.
      {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*48", 0, false, "48"},
      // Hexadecimal letters of either case.
      {"$GPGGA,092750.000,5321.6802,S,00630.3372,W,1,8,1.03,61.7,M,55.2,M,,*6B", 0, true, "6B"},
      {"$GPGGA,092750.000,5321.6802,S,00630.3372,W,1,8,1.03,61.7,M,55.2,M,,*6b", 0, true, "6b"},
      // Blanks and CR LF around it.
      {"  \t$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n", 0, true, "47"},
      // 14 parts: one field short; the outer shape passed, so CRCCode is set.
      {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,*6B", -1, false, "6B"},
      // Extra trailing fields are ignored (the checksum covers them).
      {"$GNGGA,020511.00,3112.3456,N,12130.5678,E,4,12,0.8,12.5,M,8.1,M,1.0,0023,X,Y*52", 0, false, "52"},
      // Outer shape wrong: no "$", "*" misplaced, too short.
      {"GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47", -1, false, ""},
      {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*4", -1, false, ""},
      {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,47", -1, false, ""},
      {"$*47", -1, false, ""},
      {"$A*47", -1, false, ""},
      {"", -1, false, ""},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.text);
    NMEA n;
    // Set beforehand, so that a failed parse has to clear the flag rather than leave it at its
    // initial value.
    n.IsOK = true;
    EXPECT_EQ(n.ParseText(c.text), c.result);
    EXPECT_EQ(n.IsOK, c.ok);
    EXPECT_EQ(n.CRCCode, c.crc);
  }
}

TEST(NmeaTest, ExtraFieldsAreIgnoredAndTheChecksumCoversThem) {
  NMEA n;
  ASSERT_EQ(n.ParseText("$GNGGA,020511.00,3112.3456,N,12130.5678,E,4,12,0.8,12.5,M,8.1,M,1.0,0023*52"), 0);
  EXPECT_TRUE(n.IsOK);
  EXPECT_EQ(n.DGPSAge, "1.0");
  EXPECT_EQ(n.SiteNo, "0023");
  // The added ",X" changes the sum by 0x2c ^ 0x58 = 0x74, so the text now sums to 0x26 and the old
  // 52 no longer matches, though the fifteen wanted fields still read.
  ASSERT_EQ(n.ParseText("$GNGGA,020511.00,3112.3456,N,12130.5678,E,4,12,0.8,12.5,M,8.1,M,1.0,0023,X*52"), 0);
  EXPECT_EQ(n.SiteNo, "0023");
  EXPECT_FALSE(n.IsOK);
}

// After -1 the object can still hold the last sentence's position, so a caller has to look at the
// result or IsOK before using the getters.
TEST(NmeaTest, AWrongOuterShapeKeepsThePreviousFields) {
  NMEA n;
  ASSERT_EQ(n.ParseText(kExample), 0);
  EXPECT_EQ(n.ParseText("GPGGA,1*00"), -1);
  EXPECT_FALSE(n.IsOK);
  EXPECT_EQ(n.NMEAStr, kExample);
  EXPECT_EQ(n.B, "4807.038");
}

// Fields hold degrees and minutes run together: 4807.038 is 48 + 7.038 / 60 = 48.1173. Expected
// values carry nine decimals and are compared almost exactly, so the getters must round to nine
// places.
struct DegreesCase {
  std::string field;
  std::string dir;
  double lat;  // the field as B with dir as DirB
  double lng;  // the field as L with dir as DirL
};

TEST(NmeaTest, LatitudeAndLongitudeInDegrees) {
  const DegreesCase cases[] = {
      {"4807.038", "N", 48.1173, 48.1173},
      {"01131.000", "W", 11.516666667, -11.516666667},
      {"01131.000", "w", 11.516666667, -11.516666667},
      {"01131.000", "E", 11.516666667, 11.516666667},
      {"3112.3456", "S", -31.20576, 31.20576},
      {"3112.3456", "s", -31.20576, 31.20576},
      {"3112.3456", "SS", 31.20576, 31.20576},  // only a one-letter direction counts
      {"12130.5678", "", 121.509463333, 121.509463333},
      {"5321.6802", "S", -53.361336667, 53.361336667},
      {"0", "N", 0, 0},
      {"", "S", 0, 0},
      {"abc", "S", 0, 0},
  };
  for (const DegreesCase& c : cases) {
    SCOPED_TRACE(c.field + " " + c.dir);
    NMEA n;
    // One text goes into both fields, so each row also shows that S negates only the latitude and
    // W only the longitude.
    n.B = n.L = c.field;
    n.DirB = n.DirL = c.dir;
    EXPECT_DOUBLE_EQ(n.GetLat(), c.lat);
    EXPECT_DOUBLE_EQ(n.GetLng(), c.lng);
  }
}

TEST(NmeaTest, PositionAddsTheGeoidSeparationToTheHeight) {
  NMEA n;
  ASSERT_EQ(n.ParseText(kExample), 0);
  NMEA::Position p = n.GetPosi();
  EXPECT_DOUBLE_EQ(p.lat, 48.1173);
  EXPECT_DOUBLE_EQ(p.lng, 11.516666667);
  EXPECT_EQ(p.height, 545.4 + 46.9);

  n.HeightGeoid = "";
  EXPECT_EQ(n.GetPosi().height, 545.4);
  // The separation is still empty here, so neither part contributes and the sum is 0.
  n.Height = "x";
  EXPECT_EQ(n.GetPosi().height, 0);
}

// Equal bytes cancel, hence 0 for "AA"; the last case covers a byte above 0x7f, 0xff ^ 0x0f =
// 0xf0.
TEST(NmeaTest, ChecksumIsTheExclusiveOrOfAllBytes) {
  EXPECT_EQ(CRC(""), 0);
  EXPECT_EQ(CRC("A"), 0x41);
  EXPECT_EQ(CRC("AA"), 0);
  EXPECT_EQ(CRC("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"), 0x47);
  EXPECT_EQ(CRC(std::string("\xff\x0f", 2)), 0xf0);
}

struct EcefCase {
  double x, y, z;
  double lat, lng, height;
};

// Exact comparison is meant: on the axes the results are whole numbers, such as 6378237 - 6378137
// = 100 for the height.
TEST(EcefTest, AxisPointsGiveExactValues) {
  const EcefCase cases[] = {
      {0, 0, 0, 0, 0, 0},
      {0, 0, 6356752.314245, 0, 0, 0},  // the poles: (0, 0, 0) whatever z is
      {0, 0, -6356752.314245, 0, 0, 0},
      {6378137, 0, 0, 0, 0, 0},
      {0, 6378137, 0, 0, 90, 0},
      {-6378137, 0, 0, 0, 180, 0},
      {0, -6378137, 0, 0, -90, 0},
      {6378237, 0, 0, 0, 0, 100},  // no iteration: the height is sqrt(p^2) - a
  };
  for (const EcefCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << " " << c.y << " " << c.z);
    GeodeticPosition p = EcefXyz2PosiLatLngH(c.x, c.y, c.z);
    EXPECT_EQ(p.lat, c.lat);
    EXPECT_EQ(p.lng, c.lng);
    EXPECT_EQ(p.height, c.height);
  }
}

// The standard WGS-84 forward formula.
struct Ecef {
  double x, y, z;
};
Ecef Forward(double lat_deg, double lng_deg, double h) {
  const double a = 6378137.0, e2 = 0.006694379990141317;
  double lat = lat_deg * std::numbers::pi / 180, lng = lng_deg * std::numbers::pi / 180;
  // Radius of curvature at this latitude; it equals a on the equator and grows towards the poles.
  double n = a / std::sqrt(1 - e2 * std::sin(lat) * std::sin(lat));
  // The factor 1 - e2 applies to z alone and accounts for the flattening: at 90 degrees and height
  // 0, z comes to about 6356752.314, the polar radius.
  return {(n + h) * std::cos(lat) * std::cos(lng), (n + h) * std::cos(lat) * std::sin(lng),
          (n * (1 - e2) + h) * std::sin(lat)};
}

TEST(EcefTest, PointsFromTheForwardFormulaComeBack) {
  const double points[][3] = {
      {31.20576, 121.509463333, 20.6},  // a station near Shanghai
      {48.1173, 11.516666667, 592.3},  {-33.865, 151.209, 58.0},  {64.1466, -21.9426, 0.0},
      {-89.5, 45.0, 2835.0},           {0.001, -179.999, -30.25},
  };
  for (const auto& pt : points) {
    SCOPED_TRACE(::testing::Message() << pt[0] << " " << pt[1] << " " << pt[2]);
    Ecef e = Forward(pt[0], pt[1], pt[2]);
    GeodeticPosition p = EcefXyz2PosiLatLngH(e.x, e.y, e.z);
    // 1e-9 degrees is about 0.1 mm on the ground, in line with the height tolerance below.
    EXPECT_NEAR(p.lat, pt[0], 1e-9);
    EXPECT_NEAR(p.lng, pt[1], 1e-9);
    EXPECT_NEAR(p.height, pt[2], 1e-4);
    // Rounding again must change nothing, which holds only if the returned height is already
    // rounded to five decimals.
    EXPECT_EQ(p.height, Round64(p.height, 5));

    // This converter answers in radians, so the expected degrees are converted first.
    GeodeticPosition r = Ecef2Pos(e.x, e.y, e.z);
    EXPECT_NEAR(r.lat, pt[0] * std::numbers::pi / 180, 1e-11);
    EXPECT_NEAR(r.lng, pt[1] * std::numbers::pi / 180, 1e-11);
  }
}

// Unlike the degree converter, which gives all zeros on this axis, this one keeps the pole's
// latitude, with its sign taken from z.
TEST(EcefTest, RadiansOnThePolarAxis) {
  GeodeticPosition north = Ecef2Pos(0, 0, 6356752.314245);
  EXPECT_EQ(north.lat, std::numbers::pi / 2);
  EXPECT_EQ(north.lng, 0);
  EXPECT_NEAR(north.height, 0, 1e-3);
  GeodeticPosition south = Ecef2Pos(0, 0, -6356752.314245);
  EXPECT_EQ(south.lat, -std::numbers::pi / 2);
}

}  // namespace
}  // namespace gnss
