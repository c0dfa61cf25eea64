#include "accounts/terminal.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <source_location>
#include <string>
#include <utility>

#include "accounts/account_renewal.h"
#include "accounts/account_texts.h"
#include "accounts/internal/parse_document.h"
#include "data/dao_helper.h"
#include "data/data_source.h"
#include "data/db_driver.h"
#include "data/super_value.h"
#include "foundation/plain_log.h"
#include "foundation/text_tools.h"
#include "foundation/time_helpers.h"
#include "foundation/time_value.h"
#include "foundation/value_convert.h"
#include "web/replies.h"

namespace gnss {
namespace {

constexpr std::string_view kMsgBadRequestNum = "Requestnum请求数异常！";

struct PackageLabel {
  std::string_view label;
  int days;
};
constexpr std::array<PackageLabel, 9> kPackageLabels = {{
    {"1天", 1},
    {"7天", 7},
    {"1个月", 30},
    {"3个月", 90},
    {"6个月", 180},
    {"1年", 360},
    {"2年", 720},
    {"3年", 1080},
    {"5年", 1800},
}};

// A failed write is answered as a failed statement: the client learns that
// nothing was changed instead of reading an empty reply as success.
RouteFailure WriteFailure(const Error& err, std::source_location made = std::source_location::current()) {
  return DatabaseFailure(std::string(kMsgQueryFailed), err, made);
}

RouteOutcome TerminalList(RouteCall& call, const std::string& owner, int64_t num) {
  HttpRec& rec = call.rec;
  std::optional<SQLBuilder> query = TerminalListQuery(num, owner);
  if (!query) {
    return RouteFailure(std::string(kMsgBadRequestNum), "Requestnum",
                        "Requestnum(" + std::to_string(num) + ")异常:列表编号应为1到12");
  }
  auto [found, err] = call.dao->Conn()->GetRowListWithColumns(query->String(), query->Params());
  if (err) return QueryFailure(query->String(), err);
  if (found.rows.empty()) {
    rec.ResponseJSONValues("code", 16, "msg", std::string(kMsgNotFound));
    return Answered{};
  }
  AnswerRowList(rec, found);
  return Answered{};
}

// True when the owner has an account of that name.
Result<bool> OwnsAccount(DAOHelper& dao, const std::string& owner, const std::string& id) {
  auto [row, err] = dao.Conn()->GetFirstRow("SELECT 1 FROM frontend_users WHERE FID=? AND FOwnerUserID=?",
                                            {AnyValue(id), AnyValue(owner)});
  if (err) return {false, err};
  return {row.has_value(), Error()};
}

RouteOutcome TerminalPassword(RouteCall& call, const std::string& owner, const std::string& new_pass,
                              const std::string& current_id) {
  DAOHelper& dao = *call.dao;
  if (new_pass.empty()) return RouteFailure(std::string(kMsgNoAccountOrPassword));
  auto [changed, err] = dao.Conn()->ExecSql("UPDATE frontend_users SET FPass=? WHERE FID=? AND FOwnerUserID=?",
                                            {AnyValue(new_pass), AnyValue(current_id), AnyValue(owner)});
  if (err) {
    // The server's text may quote the value it refused: the password stays
    // out of the log, the error's number and state go in.
    return WriteFailure(Error(DbErrorCodeText(err)));
  }
  if (changed == 0) {
    // The server counts changed rows only: the same password again changes
    // none, yet the account is there.
    auto [owned, owned_err] = OwnsAccount(dao, owner, current_id);
    if (owned_err) return WriteFailure(owned_err);
    if (!owned) return RouteFailure(std::string(kMsgNoAccount));
  }
  call.rec.ResponseJSONValues("code", 0);
  return Answered{};
}

RouteOutcome TerminalActivation(RouteCall& call, const std::string& owner, const std::string& data,
                                const std::string& current_id, const std::string& current_account_obj,
                                const std::string& request_time) {
  DAOHelper& dao = *call.dao;
  std::optional<SuperValue> parsed = ParseDocument(call.rec, data);
  if (!parsed) return NoReply{};
  std::optional<SuperValue> charge = ParseDocument(call.rec, parsed->StringByName("charge", ""));
  if (!charge) return NoReply{};
  PrintStdoutLine(charge->StringByName("day", "") + " " + charge->StringByName("month", "") + " " +
                  charge->StringByName("year", ""));
  if (!ParseDocument(call.rec, current_account_obj)) return NoReply{};
  // The package and the state are the stored ones: the client's copy of the
  // account could name a longer package, or re-activate an active account
  // to move its expiry on without paying.
  auto [row, err] = dao.Conn()->GetFirstRow("SELECT FIp, FState FROM frontend_users WHERE FID=? AND FOwnerUserID=?",
                                            {AnyValue(current_id), AnyValue(owner)});
  if (err) return WriteFailure(err);
  if (!row || row->size() < 2) return RouteFailure(std::string(kMsgNoAccount));
  if ((*row)[1].AsInt64(0) == 1) return RouteFailure(std::string(kMsgAccountActive));
  const std::string label = (*row)[0].AsString();
  const std::optional<int> days = PackageLabelDays(label);
  PrintStdoutLine(days ? label : std::string("未知!!"));
  const std::string expiry = merge_date(request_time, std::to_string(days.value_or(0)));
  // Of two activations at the same time only one finds the account inactive.
  auto [changed, update_err] = dao.Conn()->ExecSql(
      "UPDATE frontend_users SET FState=1, FExpireTime=? "
      "WHERE FID=? AND FOwnerUserID=? AND (FState IS NULL OR FState<>1)",
      {AnyValue(expiry), AnyValue(current_id), AnyValue(owner)});
  if (update_err) return WriteFailure(update_err);
  if (changed == 0) return RouteFailure(std::string(kMsgAccountActive));
  call.rec.ResponseJSONValues("code", 0);
  return Answered{};
}

RouteOutcome TerminalAccountMessage(RouteCall& call, const std::string& owner, const std::string& current_account_obj) {
  HttpRec& rec = call.rec;
  std::optional<SuperValue> account = ParseDocument(call.rec, current_account_obj);
  if (!account) return NoReply{};
  const std::string fid = account->StringByName("fid", "");
  const std::string fpass = account->StringByName("fpass", "");
  const std::string fexpiretime = account->StringByName("fexpiretime", "");
  std::string shown;
  for (std::string_view name :
       {"fstate", "fees_mode", "fip", "fsimno", "fremark", "fowneruserid", "fstarttime", "fdate", "renewal_record"}) {
    if (!shown.empty()) shown += ' ';
    shown += account->StringByName(name, "");
  }
  PrintStdoutLine(shown);
  // No row, a NULL template or a failed query all give the empty message.
  std::string templ;
  auto [found, err] = call.dao->Conn()->GetRowListWithColumns("SELECT * FROM sys_users WHERE FID=?", {AnyValue(owner)});
  if (!err && !found.rows.empty()) {
    const SqlRow& first = found.rows.front();
    for (size_t i = 0; i < found.columns.size() && i < first.size(); ++i) {
      if (EqualIgnoreCase(found.columns[i], "ftempletext")) templ = first[i].AsString();
    }
  }
  rec.SetValues("code", 0);
  SuperValue list = rec.Resp.ForceByPath("list");
  list.SetKeyValue("copy_msg_1", FillAccountMessage(templ, fid, fpass, fexpiretime));
  rec.ResponseAsJSON();
  return Answered{};
}

// The request of a caller with a row, on a prepared connection of "host".
RouteOutcome TerminalOfOwner(RouteCall& call) {
  HttpRec& rec = call.rec;
  const int64_t num_judge = rec.QryAsInt("num_judge", 0);
  const int64_t num = rec.QryAsInt("num", 0);
  const std::string data = rec.QryAsString("data");
  const std::string current_id = rec.QryAsString("current_id");
  const std::string current_account_obj = rec.QryAsString("current_account_obj");
  const std::string& owner = call.user->FID;
  const std::string request_time = DateTimeString(ClockNow(call.env.clock).Local());
  if (num_judge == 1) return TerminalList(call, owner, num);
  if (num_judge == 2 && num == 32) return TerminalPassword(call, owner, data, current_id);
  if (num_judge == 2 && num == 33) {
    return TerminalActivation(call, owner, data, current_id, current_account_obj, request_time);
  }
  if (num_judge == 3 && num == 34) {
    return RenewTerminalAccount(*call.user, PackagePricesOf(call.env), *call.dao, rec, data, request_time);
  }
  if (num_judge == 3 && num == 35) return TerminalAccountMessage(call, owner, current_account_obj);
  rec.ResponseJSONValues("code", 0);
  return Answered{};
}

RouteOutcome OnHttpSysUserTerminal(RouteCall& call) {
  // The gate hands every request a user with a row; without one no owner
  // could confine the statements.
  if (call.user == nullptr || call.user->FID.empty()) return RouteFailure(std::string(kMsgTokenUserUnknown));
  return OnConnection(kHostSource, call, TerminalOfOwner);
}

const Route kTerminalRoutes[] = {
    {.path = kTerminalRoute, .gate = RouteGate::kToken, .work = OnHttpSysUserTerminal},
};

}  // namespace

std::optional<int> PackageLabelDays(std::string_view label) {
  for (const PackageLabel& p : kPackageLabels) {
    if (p.label == label) return p.days;
  }
  return std::nullopt;
}

std::optional<int> PackageDaysAt(size_t index) {
  if (index >= kPackageLabels.size()) return std::nullopt;
  return kPackageLabels[index].days;
}

std::optional<std::string_view> PackageLabelAt(size_t index) {
  if (index >= kPackageLabels.size()) return std::nullopt;
  return kPackageLabels[index].label;
}

std::string merge_date(std::string_view base, std::string_view count, const Clock& clock) {
  const int64_t n = StrToInt64Def(count, 0);
  const std::string from = base.empty() ? DateTimeString(ClockNow(clock).Local()) : std::string(base);
  const std::optional<CivilDateTime> start = ReadCivilDateTime(from);
  if (!start) return from;
  // Beyond the years 0 to 9999 the form cannot hold the result.
  constexpr int64_t kMaxDays = 3660000;
  if (n > kMaxDays || n < -kMaxDays) return from;
  int64_t y;
  unsigned m, d;
  CivilFromDays(DaysFromCivil(start->year, start->month, start->day) + n, &y, &m, &d);
  if (y < 0 || y > 9999) return from;
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(y), static_cast<int>(m),
                static_cast<int>(d), start->hour, start->minute, start->second);
  return out;
}

std::optional<SQLBuilder> TerminalListQuery(int64_t num, std::string_view owner) {
  if (num < 1 || num > 12) return std::nullopt;
  // 1 all, 2 and 3 by state; from 4 on by unit (天, 月, 年), in threes: any
  // state, active, not active.
  int state = -1;
  std::string_view unit;
  if (num == 2) state = 1;
  if (num == 3) state = 0;
  if (num >= 4) {
    static constexpr std::string_view kUnits[] = {"天", "月", "年"};
    unit = kUnits[(num - 4) % 3];
    const int64_t group = (num - 4) / 3;
    if (group == 1) state = 1;
    if (group == 2) state = 0;
  }
  SQLBuilder b;
  b.SelectFields("*").From("frontend_users").Where().EqualParam("FOwnerUserID", AnyValue(std::string(owner)));
  b.And().AddAny("FExpireTime > NOW()");
  if (state >= 0) b.And().Add(state == 1 ? "FState=1" : "FState=0");
  if (!unit.empty()) {
    // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on a
    // literal added to a temporary string.
    std::string pattern = "%";
    pattern.append(unit);
    b.And().AddParam("FIp LIKE ?", {AnyValue(std::move(pattern))});
  }
  return b;
}

std::string FillAccountMessage(std::string_view templ, std::string_view id, std::string_view pass,
                               std::string_view exptime) {
  std::string text = ReplaceAll(templ, "$id$", id);
  text = ReplaceAll(text, "$pass$", pass);
  return ReplaceAll(text, "$exptime$", exptime);
}

RouteGroup TerminalRoutes() {
  return kTerminalRoutes;
}

}  // namespace gnss
