// The application's routes: the route tables of the station network and of
// the users and accounts (the three logins last), mounted in their fixed
// order by one call, then the collector and the scheduled jobs. Called once by the
// start-up sequence on the main thread, before the server listens.
#pragma once

#include <string_view>
#include <vector>

#include "foundation/result.h"
#include "web/route_form.h"

namespace gnss {

// The route tables of the application, in their mounting order (built
// once, on the first call).
const std::vector<RouteGroup>& AppRouteGroups();

// Whether a request to the path may send a body up to "http"."max-body-bytes":
// a row of the tables whose gate asks for a key or token (token, operator,
// internal-key), or a DB resource behind one (DBResBodyKeyed). Every other
// path (the rows of gate none, the open DB resources, the web root, an
// unknown path) takes "http"."max-open-body-bytes", so a caller without key
// or token sends no more than that. Thread-safe.
bool AppKeyedBodyPath(std::string_view path);

// Every application route, in registration order; an error (nothing of the
// tables mounted) when a path is registered twice.
[[nodiscard]] Error RegisterAppRoutes();

}  // namespace gnss
