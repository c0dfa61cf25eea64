// The logins that hand out session tokens: "/api/web/sys/login" for a
// mini-program customer whose phone number a mini-program login has just
// verified, and the password logins "/api/web/sys/vrslogin" and
// "/api/web/sys/vrstestlogin" of the operators: rows of the route form with
// its CORS headers, mounted with the application's other routes. No token is
// needed on them; "vrstestlogin" sits behind the internal-key gate, whose
// refused request gets the empty response.
// A token for a phone number goes only to the client address that verified
// it, and callers that fail or guess too often are refused for a while
// (login_guard.h): a user from the address that failed, or the address.
// The works run on the server's threads.
#pragma once
#include <string>
#include <string_view>

#include "accounts/login_guard.h"
#include "data/app_config.h"
#include "foundation/time_value.h"
#include "web/route_form.h"

namespace gnss {

inline constexpr std::string_view kSysLoginRoute = "/api/web/sys/login";
inline constexpr std::string_view kSysVrsLoginRoute = "/api/web/sys/vrslogin";
inline constexpr std::string_view kSysVrsTestLoginRoute = "/api/web/sys/vrstestlogin";
// Member of the application configuration: how long a verified phone number
// may be turned into a token, in seconds (1 to a day, 60 unless set).
inline constexpr IntSetting kLoginGrantSetting{"login-grant-seconds", 60, 1, 86400};
inline constexpr std::string_view kMsgPhoneNotVerified = "手机号未验证或验证已过期";
inline constexpr int kErrCodeLoginRefused = 10001;
// Tokens of both logins last this long.
inline constexpr Duration kLoginTokenLife = kHour * 24 * 30;

// The grant period of the application configuration.
Duration LoginGrantPeriod();

// The works of the three routes. The password logins count a failure of a
// request carrying the environment's internal key (the casters' gateway,
// many clients behind one address) against the user and address only.
RouteOutcome OnHttpSysUserLogin(RouteCall& call);
RouteOutcome OnHttpSysVrsUserLogin(RouteCall& call);
RouteOutcome OnHttpSysVrsTestUserLogin(RouteCall& call);

// "/api/web/sys/login", "/api/web/sys/vrslogin" and "/api/web/sys/vrstestlogin",
// in this order.
RouteGroup SysLoginRoutes();

}  // namespace gnss
