// A station's position and datum offsets set by the outside services, the
// station addressed by its mount point (no session token):
// "/api/web/sys/UpdateCoordinate" stores the ECEF position of a station that
// is disabled and not yet fixed, with its geodetics, and enables it (an x of
// 0 keeps it disabled); "/api/web/sys/UpdateOffset" stores its three datum
// offsets. Nothing is published. The handlers keep no state and run on their
// request's thread; the pure parts below are thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "data/super_value.h"
#include "web/route_form.h"

namespace gnss {

inline constexpr std::string_view kUpdateCoordinateRoute = "/api/web/sys/UpdateCoordinate";
inline constexpr std::string_view kUpdateOffsetRoute = "/api/web/sys/UpdateOffset";

// A coordinate text as a number: a text that is no decimal number counts 0.
double CoordinateValue(std::string_view text);

// The record that fixes the station's position and enables it with its
// outputs: the coordinate texts as sent, the geodetics computed from them.
SuperValue FixedPositionRecord(std::string_view mountpoint, std::string_view fx, std::string_view fy,
                               std::string_view fz);

// An offset text as stored: every run of blanks one blank, trailing blanks cut.
std::string NormalisedOffset(std::string_view text);

// Both routes, without the token gate.
RouteGroup StationPositionRoutes();

}  // namespace gnss
