// The token route "/api/web/sys/Recharge": a mini-program customer opens
// NTRIP accounts (one, or a numbered batch) with one bill row each, asks
// for the next free name of a prefix or for a prefix no account uses yet,
// and reads their own user row. Each account's bill and account rows are
// written in one transaction, so a refused name keeps no bill. Handlers run
// on the server's threads and share nothing but the database.
#pragma once

#include <string_view>

#include "web/route_form.h"

namespace gnss {

inline constexpr std::string_view kRechargeRoute = "/api/web/sys/Recharge";
inline constexpr std::string_view kMsgTooManyAccounts = "一次最多开通1000个账号！";

// The route, behind the token gate. Of the environment it uses the clock
// (the opening time and the bills' date).
RouteGroup RechargeRoutes();

}  // namespace gnss
