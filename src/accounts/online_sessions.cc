#include "accounts/online_sessions.h"

#include <utility>
#include <vector>

#include "accounts/account_texts.h"
#include "data/dao_helper.h"
#include "data/data_source.h"
#include "data/row_json.h"
#include "data/super_value.h"
#include "foundation/logger.h"
#include "web/replies.h"
#include "web/shard_name.h"

namespace gnss {
namespace {

bool Prepare(DAOHelper& dao, HttpRec& rec) {
  dao.MaxPackageRowCount = 3000;
  return PrepareOrReply(dao, rec);
}

std::string Quoted(std::string_view name) {
  // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on a
  // literal added to a temporary string.
  std::string quoted = "`";
  quoted.append(name).push_back('`');
  return quoted;
}

// The byte as a one-character text: the character of that code point.
std::string CharOfByte(unsigned char b) {
  if (b < 0x80) return std::string(1, static_cast<char>(b));
  std::string out;
  out += static_cast<char>(0xC0 | (b >> 6));
  out += static_cast<char>(0x80 | (b & 0x3F));
  return out;
}

// Copies the rows into a new array member "list" of the reply.
void PutList(HttpRec& rec, const RowsWithColumns& found) {
  SuperValue list = rec.Resp.ForceArrayByPath("list");
  if (Error err = JsonCopyFromRowsAndColumn2(list, found.rows, found.columns)) AppLogger().Warn(err.message());
}

void HandleRealTimeDiffAcc(const RouteEnv& env, const SysUserRec* user, HttpRec& rec) {
  const CivilTime now = ClockNow(env.clock).Local().Civil();
  const std::string num = rec.QryAsStringEx("num", "", false);
  const std::string ftype = rec.QryAsStringEx("ftype", "", false);
  DAOHelper dao("gnss");
  if (!Prepare(dao, rec)) return;
  const std::string host_db = DatabaseOfConnString(GetConnString("host"));
  const std::string gnss_db = DatabaseOfConnString(GetConnString("gnss"));
  // The join needs both names; without one the deployment is incomplete.
  if (host_db.empty() || gnss_db.empty()) {
    AppLogger().WarnTypef("DB", "重载数据库配置时出现了异常：%s", "数据源的连接串中没有数据库名");
    return AnswerFailure(rec, kMsgPrepareDBFailed);
  }
  if (num.empty()) return rec.ResponseJSONValues("code", 0, "msg", std::string(kMsgNotFound));
  std::vector<AnyValue> args;
  std::string flags;
  for (unsigned char b : num) {
    if (!flags.empty()) flags += " OR ";
    flags += "b.FLastPosiFlag=?";
    args.emplace_back(CharOfByte(b));
  }
  std::string sql = "SELECT b.*, a.FType FROM " + Quoted(host_db) + ".`frontend_users` a JOIN " + Quoted(gnss_db) +
                    "." + Quoted(SessionTableName(now.year, now.month)) + " b ON a.FID = b.FUserId WHERE (" + flags +
                    ")";
  if (!ftype.empty()) {
    sql += " AND a.FType=?";
    args.emplace_back(ftype);
  }
  sql += " AND b.FState='0'";
  if (user == nullptr || user->OrgID != "9") {
    sql += " AND b.FOwnerUserID=?";
    args.emplace_back(user != nullptr ? user->FID : std::string());
  }
  // Session times are stored 8 hours ahead of the database clock.
  sql += " AND ABS(TIMESTAMPDIFF(second, current_timestamp(),b.FLastTime) - 28800) < 120";
  auto [found, err] = dao.Conn()->GetRowListWithColumns(sql, args);
  if (err) {
    AppLogger().WarnTypef("SQL", "SQL(%s)执行异常:%s", sql, err.message());
    return AnswerFailure(rec, kMsgQueryFailed);
  }
  if (found.rows.empty()) return AnswerFailure(rec, kMsgNotFound);
  PutList(rec, found);
  rec.SetValues("code", 0);
  rec.ResponseAsJSON();
}

void HandleMapAccount(const SysUserRec* user, DAOHelper& host, HttpRec& rec) {
  std::string current_id;
  auto [data, parse_err] = NewSVFromBuf(rec.QryAsStringEx("data", "", false));
  if (!parse_err && data.IsObject()) current_id = data.StringByName("current_id", "");
  std::string sql = "SELECT * FROM frontend_users WHERE FID=?";
  std::vector<AnyValue> args = {AnyValue(current_id)};
  if (user == nullptr || user->OrgID != "9") {
    sql += " AND FOwnerUserID=?";
    args.emplace_back(user != nullptr ? user->FID : std::string());
  }
  sql += " LIMIT 1";
  auto [found, err] = host.Conn()->GetRowListWithColumns(sql, args);
  if (err) {
    AppLogger().WarnTypef("SQL", "SQL(%s)执行异常:%s", sql, err.message());
    return AnswerFailure(rec, kMsgQueryFailed);
  }
  if (found.rows.empty()) return rec.ResponseJSONValues("code", 16, "msg", std::string(kMsgNotFound));
  PutList(rec, found);
  rec.SetValues("code", 0);
  rec.ResponseAsJSON();
}

void HandleMapSessions(const RouteEnv& env, const CivilTime& now, const SysUserRec* user, HttpRec& rec) {
  DAOHelper data("data", env.session_db.empty() ? std::string(kSessionLogDbName) : env.session_db);
  if (!Prepare(data, rec)) return;
  const std::string sql =
      "SELECT * FROM " + Quoted(SessionTableName(now.year, now.month)) + " WHERE FOwnerUserID=? AND FState='0'";
  auto [found, err] = data.Conn()->GetRowListWithColumns(sql, {AnyValue(user != nullptr ? user->FID : std::string())});
  if (err) {
    AppLogger().WarnTypef("SQL", "SQL(%s)执行异常:%s", sql, err.message());
    return AnswerFailure(rec, kMsgQueryFailed);
  }
  if (found.rows.empty()) {
    rec.Resp.ForceByPath("list");
  } else {
    PutList(rec, found);
  }
  rec.SetValues("code", 0);
  rec.ResponseAsJSON();
}

void HandleMap(const RouteEnv& env, const SysUserRec* user, HttpRec& rec) {
  const CivilTime now = ClockNow(env.clock).Local().Civil();
  const int64_t num = rec.QryAsInt("num", 0);
  DAOHelper host("host");
  if (!Prepare(host, rec)) return;
  if (num == 36) return HandleMapAccount(user, host, rec);
  if (num == 41) return HandleMapSessions(env, now, user, rec);
  rec.ResponseJSONValues("code", 0);
}

const Route kRealTimeDiffAccRoutes[] = {
    {kRealTimeDiffAccRoute, RouteGate::kToken,
     [](RouteCall& c) -> RouteOutcome {
       HandleRealTimeDiffAcc(c.env, c.user, c.rec);
       return std::nullopt;
     }},
};

const Route kMapRoutes[] = {
    {kMapRoute, RouteGate::kToken,
     [](RouteCall& c) -> RouteOutcome {
       HandleMap(c.env, c.user, c.rec);
       return std::nullopt;
     }},
};

}  // namespace

std::string DatabaseOfConnString(std::string_view conn_string) {
  const size_t slash = conn_string.find('/');
  if (slash == std::string_view::npos) return "";
  std::string_view rest = conn_string.substr(slash + 1);
  return std::string(rest.substr(0, rest.find_first_of("/?")));
}

RouteGroup RealTimeDiffAccRoutes() {
  return kRealTimeDiffAccRoutes;
}

RouteGroup MapRoutes() {
  return kMapRoutes;
}

}  // namespace gnss
