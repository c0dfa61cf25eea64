// The logins that hand out session tokens: "/api/web/sys/login" for a
// mini-program customer whose phone number a mini-program login has just
// verified, and the password logins "/api/web/sys/vrslogin" and
// "/api/web/sys/vrstestlogin" of the operators. They sit on the default
// router without the request pipeline: each answers a CORS preflight with
// its CORS headers alone, and otherwise sets them, decodes its body and
// answers by itself. No token is needed on them; "vrstestlogin" takes only
// requests carrying the internal key when the operator sets one.
// A token for a phone number goes only to the client address that verified
// it, and callers that fail or guess too often are refused for a while
// (login_guard.h): a user from the address that failed, or the address. Handlers run on the server's threads.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "accounts/login_guard.h"
#include "foundation/time_value.h"
#include "http/http_server.h"
#include "http/route_table.h"

namespace gnss {

inline constexpr std::string_view kSysLoginRoute = "/api/web/sys/login";
inline constexpr std::string_view kSysVrsLoginRoute = "/api/web/sys/vrslogin";
inline constexpr std::string_view kSysVrsTestLoginRoute = "/api/web/sys/vrstestlogin";
// Member of the application configuration: how long a verified phone number
// may be turned into a token, in seconds.
inline constexpr std::string_view kLoginGrantSetting = "login-grant-seconds";
inline constexpr int64_t kDefaultLoginGrantSeconds = 60;
inline constexpr std::string_view kMsgPhoneNotVerified = "手机号未验证或验证已过期";
inline constexpr int kErrCodeLoginRefused = 10001;
// Tokens of both logins last this long.
inline constexpr Duration kLoginTokenLife = kHour * 24 * 30;

// The grant period from the application configuration: a positive whole
// number of seconds, else the default.
Duration LoginGrantPeriod();

void OnHttpSysUserLogin(ResponseWriter& w, HttpRequest& r);
void OnHttpSysVrsUserLogin(ResponseWriter& w, HttpRequest& r);
// The same where the internal key is set: a request carrying it (the
// casters' gateway) counts no failure against its client address.
void OnHttpSysVrsUserLogin(ResponseWriter& w, HttpRequest& r, std::string_view internal_key);
// The password login again, for the testing tools: a request without the
// internal key gets the empty response (status 200) while the key is not
// empty, and one with it counts no failure against its client address.
void OnHttpSysVrsTestUserLogin(ResponseWriter& w, HttpRequest& r, std::string_view internal_key);

// Registers the three routes, in this order, on the router. The internal
// key of the password logins: the injected one when set, else the setting
// "internal-key" of the application configuration, read now.
void RegisterHttpWebApiSysFuncs(ServeMux& mux, const std::optional<std::string>& internal_key);
// The same on the default router with the configuration's key.
void RegisterHttpWebApiSysFuncs();

}  // namespace gnss
