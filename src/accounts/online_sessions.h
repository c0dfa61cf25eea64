// The online-session views behind the token gate: "/api/web/sys/RealTimeDiffAcc"
// lists the connected sessions of the current month whose last report is at
// most two minutes old, with their account's type, for the operators'
// front-end; "/api/web/sys/Map" answers one account row (operation 36) or
// the caller's connected sessions of the month (operation 41) for the
// mini-program's map. A caller of level "9" sees every owner's rows where a
// view allows it. Read-only; handlers run on the server's threads.
#pragma once

#include <string>
#include <string_view>

#include "web/route_form.h"

namespace gnss {

inline constexpr std::string_view kRealTimeDiffAccRoute = "/api/web/sys/RealTimeDiffAcc";
inline constexpr std::string_view kMapRoute = "/api/web/sys/Map";

// The database named by a connection string: the text after its first "/"
// up to the next "/" or "?"; "" when it names none.
std::string DatabaseOfConnString(std::string_view conn_string);

// Each view's route, behind the token gate. Of the environment they use the
// clock (the local month whose session table is read) and, for Map, the
// session tables' database (kSessionLogDbName when empty).
RouteGroup RealTimeDiffAccRoutes();
RouteGroup MapRoutes();

}  // namespace gnss
