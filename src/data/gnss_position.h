// GNSS position helpers: the NMEA 0183 GGA sentence record with its checksum
// test, and the conversion of Earth-centred, Earth-fixed coordinates on the
// WGS-84 ellipsoid into latitude, longitude and ellipsoidal height.
// Pure computation; an NMEA record has one owner, the functions are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/value_convert.h"  // Round64, the rounding of these helpers

namespace gnss {

// One GGA sentence; every field is the text as it stands in the sentence.
struct NMEA {
  std::string Type;          // sentence address: GPGGA, GNGGA, ...
  std::string UTCStr;        // hhmmss.ss
  std::string B;             // latitude, ddmm.mmmm
  std::string DirB;          // N or S
  std::string L;             // longitude, dddmm.mmmm
  std::string DirL;          // E or W
  std::string Quality;       // fix quality
  std::string NumberOfSVs;   // satellites in use
  std::string HDOP;          // horizontal dilution of precision
  std::string Height;        // altitude above mean sea level
  std::string HeightU;       // its unit
  std::string HeightGeoid;   // geoid separation
  std::string HeightGeoidU;  // its unit
  std::string DGPSAge;       // age of the differential data
  std::string SiteNo;        // differential reference station id
  std::string CRCCode;       // the two characters after "*"
  std::string NMEAStr;       // the whole sentence, trimmed
  bool IsOK = false;         // GGA shape and a matching checksum

  // 0 when the trimmed text has the GGA shape ("$", at least 15 fields, "*"
  // and two characters at the end), whether or not the checksum matches
  // (IsOK tells); -1 otherwise, with no field but IsOK changed when the outer
  // shape is wrong.
  int ParseText(std::string_view text);

  // Degrees, north positive; 0 when B is empty or no number.
  double GetLat() const;
  // Degrees, east positive; 0 when L is empty or no number.
  double GetLng() const;

  struct Position {
    double lng = 0;
    double lat = 0;
    double height = 0;  // Height + HeightGeoid, the ellipsoidal height
  };
  Position GetPosi() const;
};

// The NMEA 0183 checksum: the exclusive or of all bytes (0 for none).
uint8_t CRC(std::string_view bytes);

struct GeodeticPosition {
  double lat = 0;     // degrees, or radians from Ecef2Pos
  double lng = 0;     // degrees, or radians from Ecef2Pos
  double height = 0;  // metres above the ellipsoid
};

// Latitude and longitude in radians and the height, not rounded; a point on
// the polar axis gives latitude +-pi/2 (by the sign of z) and longitude 0.
GeodeticPosition Ecef2Pos(double x, double y, double z);
// Latitude and longitude in degrees, the height rounded to 5 decimals; a point
// with x and y both 0 gives (0, 0, 0).
GeodeticPosition EcefXyz2PosiLatLngH(double x, double y, double z);

}  // namespace gnss
