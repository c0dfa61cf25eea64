// The online-session views behind the token gate: "/api/web/sys/RealTimeDiffAcc"
// lists the connected sessions of the current month whose last report is at
// most two minutes old, with their account's type, for the operators'
// front-end; "/api/web/sys/Map" answers one account row (operation 36) or
// the caller's connected sessions of the month (operation 41) for the
// mini-program's map. A caller of level "9" sees every owner's rows where a
// view allows it. Read-only; handlers run on the server's threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "web/route_form.h"

namespace gnss {

inline constexpr std::string_view kRealTimeDiffAccRoute = "/api/web/sys/RealTimeDiffAcc";
inline constexpr std::string_view kMapRoute = "/api/web/sys/Map";

// The database named by a connection string: the text after its first "/"
// up to the next "/" or "?"; "" when it names none.
std::string DatabaseOfConnString(std::string_view conn_string);

// The position flags that a "num" of RealTimeDiffAcc names, each once, in
// the order of their first place ("4414" gives "41"). FLastPosiFlag is a
// whole number, so the flags are the digits "0" to "9": none for a text
// holding any other character or longer than the ten flags there are.
std::optional<std::string> PositionFlags(std::string_view num);

// Each view's route, behind the token gate. Of the environment they use the
// clock (the local month whose session table is read) and, for Map, the
// session tables' database (kSessionLogDbName when empty).
RouteGroup RealTimeDiffAccRoutes();
RouteGroup MapRoutes();

}  // namespace gnss
