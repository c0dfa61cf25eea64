// The logins that hand out session tokens: "/api/web/sys/login" for a
// mini-program customer whose phone number a mini-program login has just
// verified, and the password logins "/api/web/sys/vrslogin" and
// "/api/web/sys/vrstestlogin" of the operators. They sit on the default
// router without the request pipeline: each sets its CORS headers, decodes
// its body and answers by itself. No token is needed on them.
// Handlers run on the server's threads; verifiedPhones is thread-safe.
#pragma once
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "foundation/time_value.h"
#include "http/http_server.h"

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

// Phone numbers that a mini-program login verified, each with the instant of
// its verification. An entry is good for one token: taking it removes it, so
// one verified login never yields a second token.
class VerifiedPhones {
 public:
  void Record(const std::string& phone, const Time& at);
  // True, and the entry gone, when the phone was verified less than `grant`
  // before now; an entry that is too old is dropped as well.
  bool Take(const std::string& phone, const Time& now, Duration grant);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, Time> entries_;
};

VerifiedPhones& verifiedPhones();

// The grant period from the application configuration: a positive whole
// number of seconds, else the default.
Duration LoginGrantPeriod();

void OnHttpSysUserLogin(ResponseWriter& w, HttpRequest& r);
void OnHttpSysVrsUserLogin(ResponseWriter& w, HttpRequest& r);
void OnHttpSysVrsTestUserLogin(ResponseWriter& w, HttpRequest& r);

// Registers the three routes, in this order, on the default router.
void RegisterHttpWebApiSysFuncs();

}  // namespace gnss
