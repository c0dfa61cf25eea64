// The route "/api/web/sys/Tokentest": a token route that answers the caller's
// user id, to try a session token or an API key. Registered at start-up.
#pragma once

#include "foundation/result.h"
#include "web/http_rec.h"
#include "web/sys_user.h"

namespace gnss {

inline constexpr std::string_view kTokentestRoute = "/api/web/sys/Tokentest";

// Answers {"code":0,"phonenumber":<the user's FID>}.
Result<int> OnHttpSysUserTokentest(const SysUserRec* user, HttpRec& rec);
// Registers the route with ProjHandleTokenFunc on DefaultHttpHandleMap.
void RegisterHttpWebApiSysFuncsTokentest();

}  // namespace gnss
