#include "accounts/sys_login.h"

#include <memory>

#include "data/app_config.h"
#include "data/data_source.h"
#include "data/super_value.h"
#include "foundation/format.h"
#include "web/http_rec.h"
#include "web/replies.h"
#include "web/route_form.h"
#include "web/session_token.h"
#include "web/sys_user.h"

namespace gnss {
namespace {

void AnswerRefusal(HttpRec& rec, const std::string& msg) {
  rec.ResponseJSONValues("code", -1, "msg", msg, "errcode", kErrCodeLoginRefused);
}

constexpr std::string_view kLevelSql = "select flevel from sys_users where fid=?";

// `by_address`: false for a request of the casters' gateway, which many
// clients share one address through: its failures count by user (with the
// gateway's address) and, for names without a user, on the gateway's count
// of such names, and its address becomes no user's own.
RouteOutcome PasswordLogin(RouteCall& call, bool by_address) {
  HttpRec& rec = call.rec;
  const std::string username = rec.QryAsString("username");
  const std::string password = rec.QryAsString("password");
  const std::string host = ClientHostOf(rec);
  std::shared_ptr<LoginLimits> limits = loginLimits();
  if (by_address && !limits->AddressAllowed(host)) {
    AnswerRefusal(rec, std::string(kMsgLoginTooManyFailures));
    return Answered{};
  }
  // The database takes other spellings of an id (letter case, trailing
  // blanks, accents) for the same row: the user's failures count under the
  // row's own id, so that no spelling starts a count of its own.
  SysUserPtr user = CheckGetUser(username);
  const std::string counted = CountedUserName(username, user->FID);
  const bool known = !user->FID.empty();
  if (!limits->PasswordAllowed(counted, known, host, by_address)) {
    AnswerRefusal(rec, std::string(kMsgLoginTooManyFailures));
    return Answered{};
  }
  if (Error err = CheckUserPass(*user, username, password)) {
    limits->PasswordFailed(counted, known, host, by_address);
    AnswerRefusal(rec, err.message());
    return Answered{};
  }
  limits->PasswordPassed(counted, host, by_address);
  // The connection is taken only for a password that passed: a guesser
  // holds none.
  return OnConnection(kHostSource, call, [&](RouteCall& on) -> RouteOutcome {
    const AnyValue args[] = {AnyValue(username)};
    auto [row, err] = on.dao->GetFirstRow(kLevelSql, args);
    if (err) return QueryFailure(kLevelSql, err);
    if (!row) {
      // The row went away while the user cache still held it.
      AnswerRefusal(rec, Sprintf(kFmtNoSuchUser, username));
      return Answered{};
    }
    const std::string level = row->empty() ? std::string() : (*row)[0].AsString("");
    SuperValue data;
    data.SetKeyValue("token", AnyValue(MakeToken(username, user->Pass, ClockNow(on.env.clock).Add(kLoginTokenLife))));
    rec.Resp.SetKeyValue("code", AnyValue(0));
    rec.Resp.SetKeyValue("data", data);
    rec.Resp.SetKeyValue("level", AnyValue(level));
    rec.ResponseAsJSON();
    return Answered{};
  });
}

const Route kSysLoginRoutes[] = {
    {.path = kSysLoginRoute, .gate = RouteGate::kNone, .work = OnHttpSysUserLogin},
    {.path = kSysVrsLoginRoute, .gate = RouteGate::kNone, .work = OnHttpSysVrsUserLogin},
    // A request without the key gets the empty response: no login is tried,
    // and none counted.
    {.path = kSysVrsTestLoginRoute, .gate = RouteGate::kInternalKey, .work = OnHttpSysVrsTestUserLogin},
};

}  // namespace

Duration LoginGrantPeriod() {
  return kSecond * AppConfigInt(kLoginGrantSetting);
}

RouteOutcome OnHttpSysUserLogin(RouteCall& call) {
  HttpRec& rec = call.rec;
  const std::string phone = rec.QryAsString("strUserID");
  const std::string host = ClientHostOf(rec);
  std::shared_ptr<LoginLimits> limits = loginLimits();
  if (!limits->PhoneAllowed(host)) {
    AnswerRefusal(rec, std::string(kMsgLoginTooManyFailures));
    return Answered{};
  }
  const Time now = ClockNow(call.env.clock);
  if (phone.empty() || !verifiedPhones().Take(phone, host, now, LoginGrantPeriod())) {
    limits->PhoneRefused(host);
    AnswerRefusal(rec, std::string(kMsgPhoneNotVerified));
    return Answered{};
  }
  rec.ResponseJSONValues("code", 0, "token", MakeToken(phone, now.Add(kLoginTokenLife)));
  return Answered{};
}

RouteOutcome OnHttpSysVrsUserLogin(RouteCall& call) {
  // The operators' own login asks for no key; the key only marks the gateway.
  const std::string key = InternalKeyOf(call.env.internal_key);
  return PasswordLogin(call, /*by_address=*/key.empty() || !InternalKeyAccepted(call.rec, key));
}

RouteOutcome OnHttpSysVrsTestUserLogin(RouteCall& call) {
  // Past the gate, a request carries the key whenever one is set.
  return PasswordLogin(call, /*by_address=*/InternalKeyOf(call.env.internal_key).empty());
}

RouteGroup SysLoginRoutes() {
  return kSysLoginRoutes;
}

}  // namespace gnss
