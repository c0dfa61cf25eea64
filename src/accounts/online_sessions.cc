/*
 * Serves two token-gated routes that look up live sessions and the accounts behind them. Each
 * handler takes the current user from the call, builds one SQL statement, and passes its rows to
 * AnswerRowList. Database and table names go into the statement as quoted text, while request
 * values and user ids are bound as arguments. Session tables are chosen by the local year and
 * month of the environment's clock.
 */
#include "accounts/online_sessions.h"

#include <utility>
#include <vector>

#include "accounts/account_texts.h"
#include "data/dao_helper.h"
#include "data/data_source.h"
#include "data/super_value.h"
#include "foundation/text_tools.h"
#include "web/replies.h"
#include "web/shard_name.h"

namespace gnss {
namespace {

// The name is put in as it stands, with no doubling of a backquote inside it, so callers pass only
// configured database names and SessionTableName results, never request text.
std::string Quoted(std::string_view name) {
  // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on a
  // literal added to a temporary string.
  std::string quoted = "`";
  quoted.append(name).push_back('`');
  return quoted;
}

// On a prepared connection of "gnss".
RouteOutcome OnHttpSysUserRealTimeDiffAcc(RouteCall& call) {
  HttpRec& rec = call.rec;
  const SysUserRec* user = call.user;
  const CivilTime now = ClockNow(call.env.clock).Local().Civil();
  const std::string num = rec.QryAsString("num");
  const std::string ftype = rec.QryAsString("ftype");
  const std::string host_db = DatabaseOfConnString(GetConnString("host"));
  const std::string gnss_db = DatabaseOfConnString(GetConnString("gnss"));
  // The join needs both names; without one the deployment is incomplete.
  if (host_db.empty() || gnss_db.empty()) {
    return DatabaseFailure(std::string(kMsgPrepareDBFailed), Error("数据源的连接串中没有数据库名"));
  }
  // Answered before the terms are built, since no flags would leave an empty pair of parentheses
  // in the WHERE clause.
  if (num.empty()) {
    rec.ResponseJSONValues("code", 0, "msg", std::string(kMsgNotFound));
    return Answered{};
  }
  // One term per flag, not per byte: a peer's text of any length would make
  // a statement (and a log line) as long.
  const std::optional<std::string> flags = PositionFlags(num);
  if (!flags) return RouteFailure(std::string(kMsgParamMissing));
  std::vector<AnyValue> args;
  std::string terms;
  // A num of "1141" gives the flags "14", hence two terms joined by OR and the arguments "1" and
  // "4".
  for (char flag : *flags) {
    if (!terms.empty()) terms += " OR ";
    terms += "b.FLastPosiFlag=?";
    args.emplace_back(std::string(1, flag));
  }
  // The parentheses matter: AND binds tighter than OR, so without them the later conditions would
  // restrict only the last flag. Arguments are appended in the order of their placeholders: flags,
  // then type, then owner.
  std::string sql = "SELECT b.*, a.FType FROM " + Quoted(host_db) + ".`frontend_users` a JOIN " + Quoted(gnss_db) +
                    "." + Quoted(SessionTableName(now.year, now.month)) + " b ON a.FID = b.FUserId WHERE (" + terms +
                    ")";
  if (!ftype.empty()) {
    sql += " AND a.FType=?";
    args.emplace_back(ftype);
  }
  sql += " AND b.FState='0'";
  // Only OrgID "9" sees sessions of all owners; a call without a user still gets the owner
  // condition, with an empty id.
  if (user == nullptr || user->OrgID != "9") {
    sql += " AND b.FOwnerUserID=?";
    args.emplace_back(user != nullptr ? user->FID : std::string());
  }
  // Session times are stored 8 hours ahead of the database clock.
  sql += " AND ABS(TIMESTAMPDIFF(second, current_timestamp(),b.FLastTime) - 28800) < 120";
  // The time condition is strict: an FLastTime 28700 seconds ahead differs by 100 and passes, one
  // 28680 ahead differs by 120 and does not.
  auto [found, err] = call.dao->Conn()->GetRowListWithColumns(sql, args);
  if (err) return QueryFailure(sql, err);
  if (found.rows.empty()) return RouteFailure(std::string(kMsgNotFound));
  AnswerRowList(rec, found);
  return Answered{};
}

RouteOutcome MapAccount(RouteCall& call) {
  HttpRec& rec = call.rec;
  const SysUserRec* user = call.user;
  std::string current_id;
  auto [data, parse_err] = rec.ReadJsonText(rec.QryAsString("data"));
  // Text that does not parse, or is not an object, is not refused: the id stays empty and the
  // query runs with it.
  if (!parse_err && data.IsObject()) current_id = data.StringByName("current_id", "");
  std::string sql = "SELECT * FROM frontend_users WHERE FID=?";
  std::vector<AnyValue> args = {AnyValue(current_id)};
  if (user == nullptr || user->OrgID != "9") {
    sql += " AND FOwnerUserID=?";
    args.emplace_back(user != nullptr ? user->FID : std::string());
  }
  sql += " LIMIT 1";
  auto [found, err] = call.dao->Conn()->GetRowListWithColumns(sql, args);
  if (err) return QueryFailure(sql, err);
  if (found.rows.empty()) {
    rec.ResponseJSONValues("code", 16, "msg", std::string(kMsgNotFound));
    return Answered{};
  }
  AnswerRowList(rec, found);
  return Answered{};
}

// On the session database of data source "data", which the environment may
// name otherwise, so it is opened here rather than by the row.
RouteOutcome MapSessions(RouteCall& call, const CivilTime& now) {
  HttpRec& rec = call.rec;
  const SysUserRec* user = call.user;
  DAOHelper data(kSessionLogSource, call.env.session_db.empty() ? std::string(kSessionLogDbName) : call.env.session_db);
  if (std::optional<RouteFailure> failure = PrepareDBConnFailure(data)) return *failure;
  const std::string sql =
      "SELECT * FROM " + Quoted(SessionTableName(now.year, now.month)) + " WHERE FOwnerUserID=? AND FState='0'";
  // The owner condition holds for every user here, with no exception for OrgID "9".
  auto [found, err] = data.Conn()->GetRowListWithColumns(sql, {AnyValue(user != nullptr ? user->FID : std::string())});
  if (err) return QueryFailure(sql, err);
  if (found.rows.empty()) {
    // No sessions is a success with code 0, unlike the code 16 MapAccount gives for an account not
    // found.
    rec.Resp.ForceByPath("list");
    rec.ResponseJSONValues("code", 0);
    return Answered{};
  }
  AnswerRowList(rec, found);
  return Answered{};
}

// On a prepared connection of "host".
RouteOutcome OnHttpSysUserMap(RouteCall& call) {
  const CivilTime now = ClockNow(call.env.clock).Local().Civil();
  const int64_t num = call.rec.QryAsInt("num", 0);
  // Any other num, including a missing one read as 0, gets code 0 without a query.
  if (num == 36) return MapAccount(call);
  if (num == 41) return MapSessions(call, now);
  call.rec.ResponseJSONValues("code", 0);
  return Answered{};
}

const Route kRealTimeDiffAccRoutes[] = {
    {.path = kRealTimeDiffAccRoute,
     .gate = RouteGate::kToken,
     .work = OnHttpSysUserRealTimeDiffAcc,
     .data_source = kGnssSource},
};

const Route kMapRoutes[] = {
    {.path = kMapRoute, .gate = RouteGate::kToken, .work = OnHttpSysUserMap, .data_source = kHostSource},
};

}  // namespace

// Returns the distinct digits in order of first appearance, so "3313" gives "31". Length is
// checked before repeats are dropped, so eleven equal digits are refused; empty text gives an
// empty string, not nullopt.
std::optional<std::string> PositionFlags(std::string_view num) {
  constexpr size_t kFlags = 10;
  if (num.size() > kFlags) return std::nullopt;
  std::string flags;
  for (char c : num) {
    if (!IsAsciiDigit(c)) return std::nullopt;
    if (flags.find(c) == std::string::npos) flags.push_back(c);
  }
  return flags;
}

// Takes what follows the first slash, up to the next slash or question mark:
// "tcp(db:3306)/gnss?charset=utf8" gives "gnss". Without a slash the result is empty, which the
// caller reports as a database failure.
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
