/*
 * Reads a position from a GGA sentence and converts earth-centred coordinates to latitude,
 * longitude and height. ParseText splits the sentence into text fields and checks it with CRC; the
 * getters turn those fields into numbers at each call and do not look at IsOK, so callers must.
 * Ecef2Pos works in radians, and EcefXyz2PosiLatLngH wraps it for degrees.
 */
#include "data/gnss_position.h"

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "foundation/text_tools.h"

namespace gnss {
namespace {

constexpr size_t kGgaParts = 15;  // address and fields 1 to 14

// WGS-84.
constexpr double kSemiMajorAxis = 6378137.0;
constexpr double kEccentricitySquared = 0.006694379990141317;
constexpr double kTolerance = 0.0001;

// The parts point into body, which must outlive them. Empty fields are kept, so positions stay
// fixed.
std::vector<std::string_view> SplitFields(std::string_view body) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t comma = body.find(',', start);
    if (comma == std::string_view::npos) {
      parts.push_back(body.substr(start));
      return parts;
    }
    parts.push_back(body.substr(start, comma - start));
    start = comma + 1;
  }
}

// ddmm.mmmm (or dddmm.mmmm) as degrees, negated for the given direction letter.
double DegreesOfField(const std::string& field, const std::string& dir, char negative) {
  if (field.empty()) return 0;
  double v = StrToFloat64Def(field, 0);
  double whole = std::trunc(v / 100);
  // The fraction holds minutes / 100, so times 10 / 6 makes it degrees: 3112.3456 gives 31 +
  // 0.123456 * 10 / 6 = 31.20576.
  double degrees = whole + (v / 100 - whole) * 10 / 6;
  if (dir.size() == 1 && (dir[0] == negative || dir[0] == negative + ('a' - 'A'))) degrees = -degrees;
  return Round64(degrees, 9);
}

}  // namespace

int NMEA::ParseText(std::string_view text) {
  IsOK = false;
  std::string s = Trim(text);
  if (s.size() <= 5 || s[0] != '$' || s[s.size() - 3] != '*') return -1;
  NMEAStr = s;
  CRCCode = s.substr(s.size() - 2);
  std::string_view body = std::string_view(s).substr(1, s.size() - 4);
  std::vector<std::string_view> parts = SplitFields(body);
  if (parts.size() < kGgaParts) return -1;
  std::string* fields[kGgaParts] = {&Type,         &UTCStr,      &B,     &DirB,   &L,       &DirL,
                                    &Quality,      &NumberOfSVs, &HDOP,  &Height, &HeightU, &HeightGeoid,
                                    &HeightGeoidU, &DGPSAge,     &SiteNo};
  for (size_t i = 0; i < kGgaParts; ++i) fields[i]->assign(parts[i]);
  // A wrong checksum still returns 0 with the fields filled; only IsOK tells.
  IsOK = CRCCode.size() == 2 && static_cast<uint8_t>(HexToInt(CRCCode) & 0xff) == CRC(body);
  return 0;
}

double NMEA::GetLat() const {
  return DegreesOfField(B, DirB, 'S');
}

double NMEA::GetLng() const {
  return DegreesOfField(L, DirL, 'W');
}

NMEA::Position NMEA::GetPosi() const {
  // Height above the geoid plus the geoid's separation gives the height above the ellipsoid.
  return Position{GetLng(), GetLat(), StrToFloat64Def(Height, 0) + StrToFloat64Def(HeightGeoid, 0)};
}

uint8_t CRC(std::string_view bytes) {
  uint8_t sum = 0;
  for (char c : bytes) sum ^= static_cast<uint8_t>(c);
  return sum;
}

GeodeticPosition Ecef2Pos(double x, double y, double z) {
  const double p2 = x * x + y * y;
  double z0 = z;
  double zk = 0;
  double n = kSemiMajorAxis;
  // s is the sine of the latitude and n the radius of curvature; z0 approaches the z distance from
  // where the ellipsoid's normal meets the axis. With z at 0 the loop is skipped and n stays the
  // semi-major axis.
  while (std::fabs(z0 - zk) > kTolerance) {
    double s = z0 / std::sqrt(p2 + z0 * z0);
    n = kSemiMajorAxis / std::sqrt(1 - kEccentricitySquared * s * s);
    zk = z0;
    z0 = z + n * kEccentricitySquared * s;
  }
  GeodeticPosition out;
  // Close to the axis the division would fail and longitude has no meaning.
  if (p2 > 1e-12) {
    out.lat = std::atan(z0 / std::sqrt(p2));
    out.lng = std::atan2(y, x);
  } else {
    out.lat = z > 0 ? std::numbers::pi / 2 : -std::numbers::pi / 2;
    out.lng = 0;
  }
  out.height = std::sqrt(p2 + z0 * z0) - n;
  return out;
}

GeodeticPosition EcefXyz2PosiLatLngH(double x, double y, double z) {
  if (x == 0 && y == 0) return GeodeticPosition{};
  GeodeticPosition pos = Ecef2Pos(x, y, z);
  pos.lat = pos.lat * 180 / std::numbers::pi;
  pos.lng = pos.lng * 180 / std::numbers::pi;
  pos.height = Round64(pos.height, 5);
  return pos;
}

}  // namespace gnss
