#include "dbres/db_comm_controller.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>

#include "data/sql_literal.h"
#include "dbres/db_res.h"
#include "dbres/db_res_query.h"
#include "dbres/db_res_update.h"
#include "foundation/logger.h"
#include "foundation/no_destructor.h"
#include "foundation/panic.h"
#include "foundation/text_tools.h"
#include "web/proj_handle.h"
#include "web/replies.h"
#include "web/shard_name.h"

namespace gnss {
namespace {

// Resources served without a token.
constexpr std::array<std::string_view, 5> kOpenResources = {"Region-Conf-list", "Belong-Subnet-conf", "vrs-FAntnam",
                                                            "ntripclt-auth", "gw-session-heart"};

// One process-wide time of the last accepted request of a kind.
class RateGate {
 public:
  // True (and the time taken) when the interval has passed since the last
  // accepted request; refusals leave the time as it was.
  bool Pass(Duration interval) {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    if (last_ && now - *last_ < interval) return false;
    last_ = now;
    return true;
  }

 private:
  std::mutex mu_;  // guards last_
  std::optional<std::chrono::steady_clock::time_point> last_;
};

RateGate& SiteMsgGate() {
  static NoDestructor<RateGate> gate;
  return *gate;
}
RateGate& BaselineOtherGate() {
  static NoDestructor<RateGate> gate;
  return *gate;
}
std::atomic<int64_t> g_rate_interval_ns{30LL * 1000 * 1000 * 1000};

bool IsOpen(std::string_view resid) {
  for (std::string_view name : kOpenResources) {
    if (resid == name) return true;
  }
  return false;
}

// Sets an application text; the client's member of that name in "args" goes.
void SetParam(HttpRec& rec, DBCommRequest& req, const std::string& name, std::string text) {
  req.params[name] = std::move(text);
  if (rec.Req) {
    if (auto args = rec.Req->ValueByName("args")) args->RemoveKey(name);
  }
}

// "year-month-day hour:minute:second" with a four-digit year and two-digit
// fields: its year and month as written; anything else January of year 1.
std::pair<int, int> YearMonthOf(std::string_view text) {
  auto digits = [&](size_t at, size_t n, int* out) {
    if (at + n > text.size()) return false;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      v = v * 10 + (text[i] - '0');
    }
    *out = v;
    return true;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  bool ok = text.size() == 19 && digits(0, 4, &y) && text[4] == '-' && digits(5, 2, &mo) && text[7] == '-' &&
            digits(8, 2, &d) && text[10] == ' ' && digits(11, 2, &h) && text[13] == ':' && digits(14, 2, &mi) &&
            text[16] == ':' && digits(17, 2, &s);
  ok = ok && mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h <= 23 && mi <= 59 && s <= 59;
  if (!ok) return {1, 1};
  return {y, mo};
}

// " FOwnerUserID = '<FID>' AND ", or nothing for a level-"9" caller.
std::string OwnerFilter(const SysUserRec& caller) {
  if (caller.OrgID == "9") return "";
  return " FOwnerUserID = " + ToSQLVal(AnyValue(caller.FID)) + " AND ";
}

void LineFilter(HttpRec& rec, DBCommRequest& req) {
  if (rec.QryAsStringEx("args.linesys", "", false).empty()) {
    rec.Req->ForceByPath("args").SetKeyValue("linesys", AnyValue("CGRE"));
  }
  std::string line = rec.QryAsStringEx("args.flineid", "", false);
  SetParam(rec, req, "flineidpro", line.empty() ? "" : " and flineid = " + ToSQLVal(AnyValue(line)));
  std::string project = rec.QryAsStringEx("args.fprojectid", "", false);
  SetParam(rec, req, "fprojectidpro", project.empty() ? "" : " and fprojectid = " + ToSQLVal(AnyValue(project)));
}

bool IsWriteVerb(std::string_view verb) {
  return verb == "add" || verb == "update" || verb == "exupdate" || verb == "del";
}

bool RateLimited(HttpRec& rec, RateGate& gate) {
  if (gate.Pass(Duration(g_rate_interval_ns.load()))) return false;
  rec.ResponseJSONValues("code", -1, "msg", kMsgTooFrequent);
  return true;
}

// Rule d: the password is stored as its digest; the request is shown on
// standard output without it. The engine later lets a URL "data.fpass"
// override the body's record, so the URL's text is the one digested, and the
// parameter is taken out of the URL: otherwise it would be written in clear.
void DigestPassword(HttpRec& rec) {
  constexpr std::string_view kUrlPass = "data.fpass";
  std::string pass;
  if (rec.ReqR != nullptr && rec.ReqR->HasQueryKey(kUrlPass)) {
    pass = rec.ReqR->QueryValue(kUrlPass);
    rec.ReqR->RemoveQueryKey(kUrlPass);
  } else {
    pass = rec.QryAsStringEx(kUrlPass, "", false);
  }
  SuperValue data = rec.Req->ForceByPath("data");
  if (pass.empty()) {
    // No password given: the stored one stays as it is.
    data.RemoveKey("fpass");
  } else {
    data.SetKeyValue("fpass", AnyValue(MD5(pass)));
  }
  auto [shown, err] = NewSVFromBuf(rec.Req->AsJSONBytes(false));
  if (err) return;
  if (auto d = shown.ValueByName("data")) d->RemoveKey("fpass");
  std::string line = shown.String();
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void ConfigDBCommRateInterval(Duration interval) {
  g_rate_interval_ns.store(interval.count());
}

void DBResConfHttpController(ResponseWriter& w, HttpRequest& r) {
  PanicHandlerWithDebugString(r.path, [&] {
    std::unique_ptr<HttpRec> rec = NewHttpRec(&w, &r);
    AllowCrossAccessSet(&w);
    // A body that fails to arrive is answered by the server itself (400, 413
    // or 503): the request is not handled.
    if (rec->CheckDecodeBody()) return;
    std::string_view path = r.path;
    if (path.starts_with(kDBCommPrefix)) path.remove_prefix(kDBCommPrefix.size());
    auto [code, err] = innerDBCommCtroller(path, *rec);
    if (code != 0) ReplyFailure(*rec, code, err.message());
  });
}

Result<int> innerDBCommCtroller(std::string_view path, HttpRec& rec) {
  if (!rec.Req) rec.Req = NewSVObject();
  if (rec.QryAsStringEx("__datasource", "", false).empty()) rec.Req->SetKeyValue("__datasource", AnyValue("host"));
  if (path.starts_with('/')) path.remove_prefix(1);
  size_t slash = path.find('/');
  if (slash == std::string_view::npos || slash == 0) return {0, Error::None()};
  auto req = std::make_shared<DBCommRequest>();
  req->resid = std::string(path.substr(0, slash));
  std::string_view rest = path.substr(slash + 1);
  if (rest.starts_with('/')) rest.remove_prefix(1);
  req->verb = std::string(rest.substr(0, rest.find('/')));
  if (req->verb.empty()) req->verb = "list";
  rec.Req->SetKeyValue("__resid", AnyValue(req->resid));

  // A signed token of an id without a user row names no caller.
  if (rec.ReqR != nullptr) {
    auto [user, err] = CheckGetUserFromR(*rec.ReqR);
    if (!err && user && !user->FID.empty()) req->caller = user;
  }
  if (!OnBeforeDBCommRequest(rec, *req)) return {0, Error::None()};
  rec.OnActionEx = [req, &rec](int64_t action, const std::vector<AnyValue>& args) {
    return onDBCommAction(req, rec, action, args);
  };

  const std::string& verb = req->verb;
  if (verb == "list") {
    if (req->caller) rec.Req->ForceByPath("args").SetKeyValue("fuserid", AnyValue(req->caller->FID));
    return OnHttpDBCommQry(rec);
  }
  if (verb == "get") {
    rec.Req->SetKeyValue("__single", AnyValue("data"));
    return OnHttpDBCommQry(rec);
  }
  int64_t kind = -1;
  if (verb == "add") kind = 2;
  if (verb == "update") kind = 1;
  if (verb == "exupdate") kind = 0;
  if (verb == "del") kind = 3;
  if (kind < 0) return OnHttpDBCommQry(rec);
  rec.Req->SetKeyValue("__type", AnyValue(kind));
  return innerInvokeDBCommUpdateRes(rec, 0);
}

bool OnBeforeDBCommRequest(HttpRec& rec, DBCommRequest& req) {
  if (!IsOpen(req.resid) && !req.caller) {
    ReplyLoginAgain(rec);
    return false;
  }
  const std::string& id = req.resid;
  bool list = req.verb == "list";
  auto need_caller = [&]() {
    if (req.caller) return true;
    ReplyTokenBad(rec);
    return false;
  };
  if (list && (id == "realtime-acc-find" || id == "realtime-acc-find-fuserid")) {
    if (!need_caller()) return false;
    SetParam(rec, req, "fuseridstr", OwnerFilter(*req.caller));
    SetParam(rec, req, "table", SessionTableName(Time::Now()));
  } else if (list && id == "history-tablelist") {
    if (!need_caller()) return false;
    SetParam(rec, req, "fuseridstr", OwnerFilter(*req.caller));
    auto [year, month] = YearMonthOf(rec.QryAsStringEx("args.starttime", "", false));
    SetParam(rec, req, "table", SessionTableName(year, month));
  } else if (list && id == "session-find") {
    if (!need_caller()) return false;
    SetParam(rec, req, "fuseridstr", OwnerFilter(*req.caller));
    auto [year, month] = YearMonthOf(rec.QryAsStringEx("args.flogtime", "", false));
    SetParam(rec, req, "table",
             SessionShardNameOf(SessionTableName(year, month), rec.QryAsStringEx("args.accid", "", false)));
  } else if (id == "find-user" && IsWriteVerb(req.verb)) {
    // System users are the service's operators and its customers alike, each
    // with a session token: a write here could raise any of them to level
    // "9" or set another's password, so only a level-"9" caller may write.
    if (!req.caller || req.caller->OrgID != "9") {
      rec.ResponseJSONValues("code", -1, "msg", kMsgSysUserWriteDenied);
      return false;
    }
    if (req.verb == "add" || req.verb == "update") DigestPassword(rec);
  } else if (list && id == "base_show_baseline") {
    LineFilter(rec, req);
  } else if (list && id == "site_msg") {
    if (RateLimited(rec, SiteMsgGate())) return false;
    std::string fid = rec.QryAsStringEx("args.fid", "", false);
    SetParam(rec, req, "findid", fid.empty() ? "" : " WHERE id like " + ToSQLVal(AnyValue("%" + fid + "%")));
  } else if (list && id == "baseline_other") {
    if (RateLimited(rec, BaselineOtherGate())) return false;
    LineFilter(rec, req);
  }
  return true;
}

std::pair<bool, AnyValue> onDBCommAction(const std::shared_ptr<DBCommRequest>& req, HttpRec& rec, int64_t action,
                                         const std::vector<AnyValue>& args) {
  if (action == ActionDAOCreated && !args.empty()) {
    if (DAOHelper* dao = DAOHelperOf(args[0])) {
      dao->OnGetParamFunc = [req](std::string_view name) -> std::pair<bool, AnyValue> {
        auto it = req->params.find(name);
        if (it == req->params.end()) return {false, AnyValue()};
        return {true, AnyValue(it->second)};
      };
    }
    return {false, AnyValue()};
  }
  if (action == ActionAfterUpdate && args.size() >= 3) {
    if (DAOHelper* dao = DAOHelperOf(args[0])) {
      return OnAfterUpdate(*dao, rec, *req, args[2].IsSignedInteger() ? args[2].AsSigned() : 0);
    }
  }
  return {false, AnyValue()};
}

std::pair<bool, AnyValue> OnAfterUpdate(DAOHelper& dao, HttpRec& rec, const DBCommRequest& req, int64_t kind) {
  (void)kind;
  if (req.resid != "diff_account_manage" || req.verb != "add") return {true, AnyValue(int64_t{0})};
  std::string account = rec.QryAsStringEx("data.fid", "", false);
  if (account.empty() || !req.caller) {
    AppLogger().WarnTypef("DB", "新增账号缺少账号名或调用者, 未设置账号归属");
    return {true, AnyValue(int64_t{0})};
  }
  // The engine's own connection: with "trans" the added row is not yet
  // committed, and a second connection would wait on its lock.
  if (Error err = dao.PrepareDBConn()) {
    AppLogger().Warn("DB", "重载数据库配置时出现了异常：%s", err.message());
    ReplyPrepareDBFailed(rec);
    return {false, AnyValue(int64_t{0})};
  }
  auto [rows, err] = dao.Conn()->ExecSql("UPDATE frontend_users SET FOwnerUserID=? WHERE FID=?",
                                         {AnyValue(req.caller->FID), AnyValue(account)});
  (void)rows;
  if (err) {
    AppLogger().Warn("DB", "更新账号表时出现了异常：%s", err.message());
    if (dao.Conn()->InTrans()) {
      // The failure rolls the added account back with it: say so rather
      // than let the engine report the insert.
      rec.ResponseJSONValues("code", -1, "msg", kMsgOwnerUpdateFailed);
      return {true, AnyValue(int64_t{1})};
    }
    return {false, AnyValue(int64_t{0})};
  }
  return {true, AnyValue(int64_t{0})};
}

}  // namespace gnss
