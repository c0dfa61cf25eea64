// "/api/web/sys/ConfDis": brings a configid of a project into being (its
// "DATA-SRC" entry, its data-source and computing configuration rows) and
// hands out its configurations: the project configuration and one station
// configuration per station of the project, answered or published on
// "/cmd/" + configid. Registered without the token gate. Updates of
// "DATA-SRC" are serialised within the process, so concurrent calls never
// lose each other's entries.
#pragma once

#include <string_view>

#include "web/route_form.h"

namespace gnss {

inline constexpr std::string_view kConfDisRoute = "/api/web/sys/ConfDis";

RouteGroup ConfDisRoutes();

}  // namespace gnss
