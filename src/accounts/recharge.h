// The token route "/api/web/sys/Recharge": a mini-program customer opens
// NTRIP accounts (one, or a numbered batch) with one bill row each, asks
// for the next free name of a prefix or for a prefix no account uses yet,
// and reads their own user row. Each account's bill and account rows are
// written in one transaction, so a refused name keeps no bill. Handlers run
// on the server's threads and share nothing but the database.
#pragma once

#include <string_view>

#include "foundation/clock.h"
#include "foundation/result.h"
#include "web/http_rec.h"
#include "web/proj_handle.h"
#include "web/sys_user.h"

namespace gnss {

inline constexpr std::string_view kRechargeRoute = "/api/web/sys/Recharge";
inline constexpr std::string_view kMsgTooManyAccounts = "一次最多开通1000个账号！";

// The handler on the process's clock.
Result<int> OnHttpSysUserRecharge(const SysUserRec* user, HttpRec& rec);
// The handler with another clock (the opening time and the bills' date).
ProjHandler RechargeHandler(Clock clock);

// Registers the route with ProjHandleTokenFunc on DefaultHttpHandleMap.
void RegisterHttpWebApiSysFuncsRecharge();

}  // namespace gnss
