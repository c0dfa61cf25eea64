// The route "/api/web/sys/Tokentest": a token route that answers the caller's
// user id, to try a session token or an API key. Mounted at start-up.
#pragma once

#include "foundation/result.h"
#include "web/http_rec.h"
#include "web/route_form.h"
#include "web/sys_user.h"

namespace gnss {

inline constexpr std::string_view kTokentestRoute = "/api/web/sys/Tokentest";

// Answers {"code":0,"phonenumber":<the user's FID>}.
Result<int> OnHttpSysUserTokentest(const SysUserRec* user, HttpRec& rec);
// The route, behind the token gate.
RouteGroup TokentestRoutes();

}  // namespace gnss
