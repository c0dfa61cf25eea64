// The token route "/api/web/sys/Recharge": a mini-program customer opens
// NTRIP accounts (one, or a numbered batch) with one bill row each, asks
// for the next free name of a prefix or for a prefix no account uses yet,
// and reads their own user row. Each account's bill and account rows are
// written in one transaction, so a refused name keeps no bill. Handlers run
// on the server's threads and share nothing but the database.
#pragma once

#include <string_view>

#include "data/app_config.h"
#include "web/route_form.h"

namespace gnss {

inline constexpr std::string_view kRechargeRoute = "/api/web/sys/Recharge";
inline constexpr std::string_view kMsgTooManyAccounts = "一次最多开通1000个账号！";
// The length of the password an account opened without one is given
// (GeneratedPassword): 10 characters of 57 make about 58 bits, far past what
// any bound on guesses lets through; 4 gives the four digits of before. At
// most the 64 characters that FPass and the bill's password hold.
inline constexpr IntSetting kPasswordLengthSetting{"account-password-length", 10, 4, 64};

// The route, behind the token gate. Of the environment it uses the clock
// (the opening time and the bills' date); the length of generated passwords
// is the setting kPasswordLengthSetting, read at each opening.
RouteGroup RechargeRoutes();

}  // namespace gnss
