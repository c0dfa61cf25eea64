// The application's routes: the route tables of the station network and of
// the users and accounts (the three logins last), mounted in their fixed
// order by one call, then the collector and the scheduled jobs. Called once by the
// start-up sequence on the main thread, before the server listens.
#pragma once

#include <vector>

#include "foundation/result.h"
#include "web/route_form.h"

namespace gnss {

// The route tables of the application, in their mounting order (built
// once, on the first call).
const std::vector<RouteGroup>& AppRouteGroups();

// Every application route, in registration order; an error (nothing of the
// tables mounted) when a path is registered twice.
[[nodiscard]] Error RegisterAppRoutes();

}  // namespace gnss
