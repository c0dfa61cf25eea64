// The route "/api/web/sys/Tokentest": a token route that answers the caller's
// user id, to try a session token or an API key. Mounted at start-up.
#pragma once

#include <string_view>

#include "web/route_form.h"

namespace gnss {

inline constexpr std::string_view kTokentestRoute = "/api/web/sys/Tokentest";

// Answers {"code":0,"phonenumber":<the user's FID>}.
RouteOutcome OnHttpSysUserTokentest(RouteCall& call);
// The route, behind the token gate.
RouteGroup TokentestRoutes();

}  // namespace gnss
