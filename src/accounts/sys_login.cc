#include "accounts/sys_login.h"

#include <charconv>
#include <memory>
#include <utility>

#include "data/app_config.h"
#include "data/data_source.h"
#include "data/db_conn.h"
#include "data/super_value.h"
#include "foundation/attempt_limit.h"
#include "foundation/format.h"
#include "foundation/panic.h"
#include "http/route_table.h"
#include "web/http_rec.h"
#include "web/replies.h"
#include "web/route_form.h"
#include "web/session_token.h"
#include "web/sys_user.h"

namespace gnss {
namespace {

// A CORS preflight asks only which headers a login allows: it is answered
// with them before the body is read, and no login is tried or counted (its
// URL may hold a whole login's parameters).
bool AnsweredPreflight(ResponseWriter& w, const HttpRequest& r) {
  if (!IsPreflight(r)) return false;
  AnswerPreflight(w, true);
  return true;
}

// The common start of the three handlers after the preflight: CORS headers,
// the record, the body decoded (a body that is no JSON is an empty object;
// one that cannot be read leaves the URL query, and the server answers that
// failure itself).
std::unique_ptr<HttpRec> StartLogin(ResponseWriter& w, HttpRequest& r) {
  AllowCrossAccessSet(&w);
  std::unique_ptr<HttpRec> rec = NewHttpRec(&w, &r);
  (void)rec->DecodeRequestBodyAsJSON();
  return rec;
}

void AnswerRefusal(HttpRec& rec, const std::string& msg) {
  rec.ResponseJSONValues("code", -1, "msg", msg, "errcode", kErrCodeLoginRefused);
}

// `gate_key`: the key a request must carry (none when empty); `internal_key`:
// the one that marks a request of the casters' gateway, which many clients
// share one address through, so its failures count by user and address only.
void PasswordLogin(ResponseWriter& w, HttpRequest& r, std::string_view gate_key, std::string_view internal_key) {
  if (AnsweredPreflight(w, r)) return;
  std::unique_ptr<HttpRec> rec = StartLogin(w, r);
  // A request without the internal key, where one is asked for, gets the
  // empty response: no login is tried, and none counted.
  if (!InternalKeyAccepted(*rec, gate_key)) return;
  const bool by_address = internal_key.empty() || !InternalKeyAccepted(*rec, internal_key);
  const std::string username = rec->QryAsStringEx("username", "", false);
  const std::string password = rec->QryAsStringEx("password", "", false);
  const std::string host = ClientHostOf(r.remote_addr);
  std::shared_ptr<LoginLimits> limits = loginLimits();
  if (by_address && !limits->AddressAllowed(host)) {
    AnswerRefusal(*rec, std::string(kMsgLoginTooManyFailures));
    return;
  }
  // The database takes other spellings of an id (letter case, trailing
  // blanks, accents) for the same row: the user's failures count under the
  // row's own id, so that no spelling starts a count of its own.
  SysUserPtr user = CheckGetUser(username);
  const std::string counted = CountedUserName(username, user->FID);
  if (!limits->PasswordAllowed(counted, host)) {
    AnswerRefusal(*rec, std::string(kMsgLoginTooManyFailures));
    return;
  }
  if (Error err = CheckUserPass(*user, username, password)) {
    limits->PasswordFailed(counted, host, by_address);
    AnswerRefusal(*rec, err.message());
    return;
  }
  auto [conn, conn_err] = GetDBConn(std::string(kUserDataSource));
  if (conn_err) {
    AnswerFailure(*rec, conn_err.message());
    return;
  }
  const AnyValue args[] = {AnyValue(username)};
  auto [row, err] = conn->GetFirstRow("select flevel from sys_users where fid=?", args);
  (void)conn->Close();  // a read-only lookup: nothing to keep
  if (err) {
    AnswerFailure(*rec, err.message());
    return;
  }
  if (!row) {
    // The row went away while the user cache still held it.
    AnswerRefusal(*rec, Sprintf("用户[%s]不存在", username));
    return;
  }
  const std::string level = row->empty() ? std::string() : (*row)[0].AsString("");
  SuperValue data;
  data.SetKeyValue("token", AnyValue(MakeToken(username, Time::Now().Add(kLoginTokenLife))));
  rec->Resp.SetKeyValue("code", AnyValue(0));
  rec->Resp.SetKeyValue("data", data);
  rec->Resp.SetKeyValue("level", AnyValue(level));
  rec->ResponseAsJSON();
}

}  // namespace

Duration LoginGrantPeriod() {
  const std::string text = AppConfigString(kLoginGrantSetting, "");
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || seconds <= 0 || seconds > 86400) {
    seconds = kDefaultLoginGrantSeconds;
  }
  return kSecond * seconds;
}

void OnHttpSysUserLogin(ResponseWriter& w, HttpRequest& r) {
  PanicHandler([&] {
    if (AnsweredPreflight(w, r)) return;
    std::unique_ptr<HttpRec> rec = StartLogin(w, r);
    const std::string phone = rec->QryAsStringEx("strUserID", "", false);
    const std::string host = ClientHostOf(r.remote_addr);
    std::shared_ptr<LoginLimits> limits = loginLimits();
    if (!limits->PhoneAllowed(host)) {
      AnswerRefusal(*rec, std::string(kMsgLoginTooManyFailures));
      return;
    }
    if (phone.empty() || !verifiedPhones().Take(phone, host, Time::Now(), LoginGrantPeriod())) {
      limits->PhoneRefused(host);
      AnswerRefusal(*rec, std::string(kMsgPhoneNotVerified));
      return;
    }
    rec->ResponseJSONValues("code", 0, "token", MakeToken(phone, Time::Now().Add(kLoginTokenLife)));
  });
}

void OnHttpSysVrsUserLogin(ResponseWriter& w, HttpRequest& r) {
  OnHttpSysVrsUserLogin(w, r, "");
}

void OnHttpSysVrsUserLogin(ResponseWriter& w, HttpRequest& r, std::string_view internal_key) {
  // The operators' own login asks for no key.
  PanicHandler([&] { PasswordLogin(w, r, /*gate_key=*/"", internal_key); });
}

void OnHttpSysVrsTestUserLogin(ResponseWriter& w, HttpRequest& r, std::string_view internal_key) {
  PanicHandler([&] { PasswordLogin(w, r, internal_key, internal_key); });
}

void RegisterHttpWebApiSysFuncs(ServeMux& mux, const std::optional<std::string>& internal_key) {
  // Read once here: the configuration is loaded before the routes are registered.
  std::string key = InternalKeyOf(internal_key);
  mux.Handle(std::string(kSysLoginRoute), OnHttpSysUserLogin);
  mux.Handle(std::string(kSysVrsLoginRoute),
             [key](ResponseWriter& w, HttpRequest& r) { OnHttpSysVrsUserLogin(w, r, key); });
  mux.Handle(std::string(kSysVrsTestLoginRoute),
             [key = std::move(key)](ResponseWriter& w, HttpRequest& r) { OnHttpSysVrsTestUserLogin(w, r, key); });
}

void RegisterHttpWebApiSysFuncs() {
  RegisterHttpWebApiSysFuncs(DefaultServeMux(), std::nullopt);
}

}  // namespace gnss
