// The application's use of the generic DB-resource API under "/api/web/":
// verbs mapped onto the query and update entries, the login gate with its
// few open resources, the owner filter of non-administrators, what callers
// below level "9" may write, the names of the session tables some resources
// read, two 30-second rate limits per caller, the count of failed NTRIP
// password checks, the password digest of system-user records and the owner
// of newly added NTRIP accounts. Only a level-"9" caller chooses a
// resource's data source or database, or reads the database's own text of a
// failure; a browser's preflight is answered with its headers alone. Each
// request runs on its server thread; the rate limits and the count are
// guarded by locks of their own.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "data/dao_helper.h"
#include "foundation/attempt_limit.h"
#include "foundation/clock.h"
#include "foundation/result.h"
#include "foundation/time_value.h"
#include "http/http_server.h"
#include "web/http_rec.h"
#include "web/sys_user.h"

namespace gnss {

inline constexpr std::string_view kDBCommPrefix = "/api/web/";
inline constexpr std::string_view kMsgTooFrequent = "接口调用过于频繁";
inline constexpr std::string_view kMsgOwnerUpdateFailed = "更新账号表时出现了异常!";
inline constexpr std::string_view kMsgSysUserWriteDenied = "无权修改系统用户!";
inline constexpr std::string_view kMsgNtripAccountWriteDenied = "无权修改NTRIP账号!";
inline constexpr std::string_view kMsgBlankPassword = "新密码不能为空!";
// A failure of the database as callers below level "9" read it.
inline constexpr std::string_view kMsgDBResFailure = "数据库操作失败!";
inline constexpr std::string_view kMsgOwnerNotSet = "新增账号缺少账号名(fid), 未设置账号归属!";
inline constexpr std::string_view kMsgAuthTooManyFailures = "认证失败次数过多, 请稍后再试";

struct NtripAuthCheck;

// One request of the API: its resource id and verb, its caller (null when
// none), the texts the application builds for the resource's SQL (answered
// to the engine by the DAOHelper's parameter provider), the resource's
// definition as this request uses it (answered to the engine's lookup), and
// for an NTRIP password check its count of failures.
struct DBCommRequest {
  std::string resid;
  std::string verb;
  SysUserPtr caller;
  std::map<std::string, std::string, std::less<>> params;
  std::optional<SuperValue> def;
  std::shared_ptr<NtripAuthCheck> ntrip_auth;
};

// The handler of the prefix "/api/web/", its body's JSON read within the bounds.
void DBResConfHttpController(ResponseWriter& w, HttpRequest& r, const RequestJsonBounds& bounds = {});
// Whether a request to the resource path (after the prefix) may send a
// body up to "http"."max-body-bytes": every resource of the file behind a
// token or key, not the open ones, which any caller reaches, nor a name
// that no resource has. Thread-safe.
bool DBResBodyKeyed(std::string_view path);
// Verb dispatch for the path after the prefix; (code, error) of the engine.
Result<int> innerDBCommCtroller(std::string_view path, HttpRec& rec);
// The application's pre-check; false when it has answered the request itself.
bool OnBeforeDBCommRequest(HttpRec& rec, DBCommRequest& req);
// The request's OnActionEx hook.
std::pair<bool, AnyValue> onDBCommAction(const std::shared_ptr<DBCommRequest>& req, HttpRec& rec, int64_t action,
                                         const std::vector<AnyValue>& args);
// After a write that changed rows: the owner of a newly added NTRIP account.
std::pair<bool, AnyValue> OnAfterUpdate(DAOHelper& dao, HttpRec& rec, const DBCommRequest& req, int64_t kind);

// The least time between two accepted requests of one rate-limited kind
// and caller (30 s); tests change it.
void ConfigDBCommRateInterval(Duration interval);
// A fresh count of failed NTRIP password checks (10 a minute per account
// and client address, 100 per client address, none by address for requests
// carrying the internal key but 100 of names without an account per caster;
// an account slowed past 100 in a row) reading the clock, an empty one the
// real clock; `max_keys` bounds each of its tables (a test's small ones).
void ConfigNtripAuthLimit(Clock clock, size_t max_keys = AttemptLimit::kMaxKeys);
// The key that the casters' password check ("ntripclt-auth") and the
// resource download ask for; none (the default) is the setting
// "internal-key" of the application configuration. Tests set their own.
void ConfigDBCommInternalKey(std::optional<std::string> key);
// The key in force, "" when none is asked for.
std::string DBCommInternalKey();

}  // namespace gnss
