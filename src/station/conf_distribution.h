// "/api/web/sys/ConfDis": brings a configid of a project into being (its
// "DATA-SRC" entry, its data-source and computing configuration rows) and
// hands out its configurations: the project configuration and one station
// configuration per station of the project, answered or published on
// "/cmd/" + configid. Registered without the token gate. Updates of
// "DATA-SRC" are serialised within the process, so concurrent calls never
// lose each other's entries.
#pragma once

#include <string>
#include <string_view>

#include "web/route_form.h"

namespace gnss {

inline constexpr std::string_view kConfDisRoute = "/api/web/sys/ConfDis";

// The content stored for a new data-source configuration: the compact JSON
// text of {"caption":<caption>,"obs-port":7001,"eph-port":7002}, the caption
// escaped (UTF-8 kept), so that any caption reads back as the same JSON.
std::string DataSourceContentText(std::string_view caption);

RouteGroup ConfDisRoutes();

}  // namespace gnss
