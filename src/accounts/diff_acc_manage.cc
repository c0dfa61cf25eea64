#include "accounts/diff_acc_manage.h"

#include <cstdio>
#include <optional>
#include <utility>

#include "accounts/account_texts.h"
#include "data/dao_helper.h"
#include "data/data_source.h"
#include "data/db_driver.h"
#include "foundation/attempt_limit.h"
#include "foundation/logger.h"
#include "foundation/plain_log.h"
#include "foundation/text_tools.h"
#include "foundation/time_helpers.h"
#include "station/config_records.h"
#include "web/replies.h"
#include "web/sys_user.h"

namespace gnss {
namespace {

constexpr std::string_view kMsgNoKey = "请输入正确的key!!!";
// The list's own wording of the same refusal.
constexpr std::string_view kMsgKeyUnknownList = "未查到此key对应的用户或key已经失效!";

// The step shared by the three routes once their parameters passed: the
// owner of a key that is still valid by the database's clock, into `owner`.
// The key is looked up on kept connections and a wrong one counts against
// the client address, so guessing keys costs the database nothing new and
// stops at the limit; the route's own connection on "host" is taken only
// after.
std::optional<RouteFailure> ResolveOwner(HttpRec& rec, const std::string& key, std::string_view unknown_msg,
                                         std::string& owner) {
  const std::string host = ClientHostOf(rec);
  KeyGuard& guard = ApiKeyGuard();
  if (!guard.Allowed(host)) return RouteFailure(std::string(kMsgKeyTooManyFailures));
  ApiKeyOwner found = FindApiKeyOwner(key);  // its failures are logged there
  switch (found.found) {
    case ApiKeyOwner::kOwner:
      break;
    case ApiKeyOwner::kNoConnection:
      return RouteFailure(std::string(kMsgPrepareDBFailed));
    case ApiKeyOwner::kQueryFailed:
      return RouteFailure(std::string(kMsgKeyQueryFailed));
    case ApiKeyOwner::kUnknown:
      guard.Failed(host);
      return RouteFailure(std::string(unknown_msg));
  }
  owner = std::move(found.user);
  return std::nullopt;
}

RouteOutcome DiffAccListOfOwner(RouteCall& call, const std::string& owner) {
  HttpRec& rec = call.rec;
  const std::string sql =
      "SELECT FID, FPass, FStartTime, FExpireTime, FState, FIp FROM frontend_users WHERE FOwnerUserID=?";
  auto [found, err] = call.dao->Conn()->GetRowListWithColumns(sql, {AnyValue(owner)});
  if (err) return QueryFailure(sql, err);
  if (found.rows.empty()) {
    AppLogger().Warn("未查询到此用户的账号!");
    return RouteFailure("未查询到此用户的账号！");
  }
  AnswerRowList(rec, found);
  return Answered{};
}

RouteOutcome OnHttpSysUserDiffAccList(RouteCall& call) {
  const std::string key = call.rec.QryAsString("key");
  if (key.empty()) return RouteFailure(std::string(kMsgNoKey));
  std::string owner;
  if (std::optional<RouteFailure> failure = ResolveOwner(call.rec, key, kMsgKeyUnknownList, owner)) return *failure;
  return OnConnection(kHostSource, call, [&owner](RouteCall& c) { return DiffAccListOfOwner(c, owner); });
}

RouteOutcome DiffAccChPassOfOwner(RouteCall& call, const std::string& owner) {
  HttpRec& rec = call.rec;
  const std::string newpass = rec.QryAsString("newpass");
  const std::string accid = rec.QryAsString("accid");
  auto [row, err] =
      call.dao->Conn()->GetFirstRow("SELECT FID, FChangePassNum FROM frontend_users WHERE FID=? AND FOwnerUserID=?",
                                    {AnyValue(accid), AnyValue(owner)});
  if (err) return RouteFailure("账号表查询异常!", "DB", "账号表查询异常：" + err.message());
  if (!row || row->size() < 2) return RouteFailure(std::string(kMsgNoAccount), "DB", std::string(kMsgNoAccount));
  const std::string limit_msg = accid + ",此账号修改密码次数已达上限!";
  if ((*row)[1].AsInt64(0) + 1 >= 4) return RouteFailure(limit_msg);
  // The count is checked and raised by the statement itself, so two changes
  // at the same time cannot both pass the limit; the owner is named again so
  // the statement alone decides which row it may touch.
  auto [changed, update_err] = call.dao->Conn()->ExecSql(
      "UPDATE frontend_users SET FPass=?, FChangePassNum=IFNULL(FChangePassNum,0)+1 "
      "WHERE FID=? AND FOwnerUserID=? AND IFNULL(FChangePassNum,0)<3",
      {AnyValue(newpass), AnyValue(accid), AnyValue(owner)});
  if (update_err) {
    // The server's text may quote the password it refused.
    return RouteFailure("更新密码时出现了异常!", "DB", "更新密码时出现了异常：" + DbErrorCodeText(update_err));
  }
  if (changed == 0) return RouteFailure(limit_msg);
  rec.ResponseJSONValues("code", 0);
  return Answered{};
}

RouteOutcome OnHttpSysUserDiffAccChPass(RouteCall& call) {
  HttpRec& rec = call.rec;
  const std::string key = rec.QryAsString("key");
  if (key.empty()) return RouteFailure(std::string(kMsgNoKey));
  const std::string newpass = rec.QryAsString("newpass");
  const std::string accid = rec.QryAsString("accid");
  // A password of blanks is none: the database compares it equal to the
  // empty one, and no receiver could log in with it.
  if (Trim(newpass).empty() || accid.empty()) return RouteFailure(std::string(kMsgNoAccountOrPassword));
  std::string owner;
  if (std::optional<RouteFailure> failure = ResolveOwner(rec, key, kErrKeyNotFound, owner)) return *failure;
  return OnConnection(kHostSource, call, [&owner](RouteCall& c) { return DiffAccChPassOfOwner(c, owner); });
}

RouteOutcome DiffAccActivationOfOwner(RouteCall& call, const std::string& owner) {
  HttpRec& rec = call.rec;
  const std::string accid = rec.QryAsString("accid");
  PrintStdoutLine(owner);
  // The two-key lookup splits its values at commas: a name holding one
  // would be read as another account.
  if (accid.find(',') != std::string::npos || owner.find(',') != std::string::npos) {
    return RouteFailure(std::string(kMsgNoAccount));
  }
  const SqlRow row = getFirstrow("FIp,FState", "frontend_users", "FOwnerUserID,FID", owner + "," + accid);
  if (row.size() < 2) return RouteFailure(std::string(kMsgNoAccount));
  if (row[1].AsString() == "1") return RouteFailure(std::string(kMsgAccountActive));
  const Time now = ClockNow(call.env.clock).Local();
  const std::string start = DateTimeString(now);
  const std::string expiry = DateTimeString(ActivationExpiry(now, row[0].AsString()));
  // Only a row of this owner that is not yet active: of two activations at
  // the same time one is refused instead of restarting the period.
  const std::string sql =
      "UPDATE frontend_users SET FState=1, FExpireTime=?, FStartTime=? "
      "WHERE FID=? AND FOwnerUserID=? AND NOT (IFNULL(FState,0) <=> 1)";
  auto [changed, err] =
      call.dao->Conn()->ExecSql(sql, {AnyValue(expiry), AnyValue(start), AnyValue(accid), AnyValue(owner)});
  if (err) {
    AppLogger().WarnTypef("DB", "激活账号时出现了异常：%s", DbErrorCodeText(err));
    AppLogger().Warnf("更新语句：%s", sql);
    return RouteFailure("激活账号时出现了异常!");
  }
  if (changed == 0) return RouteFailure(std::string(kMsgAccountActive));
  rec.ResponseJSONValues("code", 0);
  return Answered{};
}

RouteOutcome OnHttpSysUserDiffAccActivation(RouteCall& call) {
  HttpRec& rec = call.rec;
  const std::string key = rec.QryAsString("key");
  if (key.empty()) return RouteFailure(std::string(kMsgNoKey));
  if (rec.QryAsString("accid").empty()) return RouteFailure("缺少账号!!!");
  std::string owner;
  if (std::optional<RouteFailure> failure = ResolveOwner(rec, key, kErrKeyNotFound, owner)) return *failure;
  return OnConnection(kHostSource, call, [&owner](RouteCall& c) { return DiffAccActivationOfOwner(c, owner); });
}

const Route kDiffAccManageRoutes[] = {
    {.path = kDiffAccListRoute, .gate = RouteGate::kNone, .work = OnHttpSysUserDiffAccList},
    {.path = kDiffAccChPassRoute, .gate = RouteGate::kNone, .work = OnHttpSysUserDiffAccChPass},
    {.path = kDiffAccActivationRoute, .gate = RouteGate::kNone, .work = OnHttpSysUserDiffAccActivation},
};

}  // namespace

Time ActivationExpiry(const Time& now, std::string_view package_label) {
  int count = 0;
  std::string_view rest;
  if (!package_label.empty()) {
    const char first = package_label.front();
    if (first >= '0' && first <= '9') count = first - '0';
    rest = package_label.substr(1);
  }
  const CivilTime c = now.Civil();
  int year = c.year;
  int month = c.month;
  int day = c.day;
  if (rest.find("天") != std::string_view::npos) {
    day += count;
  } else if (rest.find("月") != std::string_view::npos) {
    month += count;
  } else if (rest.find("年") != std::string_view::npos) {
    year += count;
  } else {
    return now;
  }
  return Time::FromCivil(year, month, day, c.hour, c.minute, c.second, c.nanosecond, now.EffectiveZone());
}

RouteGroup DiffAccManageRoutes() {
  return kDiffAccManageRoutes;
}

}  // namespace gnss
