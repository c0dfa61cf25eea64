#include "accounts/recharge.h"

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "accounts/account_texts.h"
#include "accounts/fees.h"
#include "accounts/random_text.h"
#include "accounts/recharge_names.h"
#include "data/dao_helper.h"
#include "data/data_source.h"
#include "data/db_driver.h"
#include "data/row_json.h"
#include "data/super_value.h"
#include "foundation/logger.h"
#include "foundation/plain_log.h"
#include "foundation/time_helpers.h"
#include "web/replies.h"

namespace gnss {
namespace {

constexpr std::string_view kMsgNoPassword = "生成密码时出现了异常!";
constexpr std::string_view kAccountTable = "frontend_users";
constexpr std::string_view kBillTable = "xcx_bill_records";
// The window of an account that waits for a later activation.
constexpr std::string_view kInactiveStart = "2000-01-01 00:00:00";
constexpr std::string_view kInactiveExpiry = "2100-01-01 00:00:00";
constexpr size_t kRandomPrefixChars = 4;

// The members of "data", each as text ("" when missing).
struct OpeningRequest {
  std::string terminal_id;
  std::string password;
  std::string batch_num;
  int64_t activate_account = 0;
  std::string fees_mode;
  std::string recharge_duration;
  std::string fees;
  std::string remarks;
  std::string index;
};

OpeningRequest ReadOpeningRequest(HttpRec& rec, const std::string& data_text) {
  auto [data, err] = rec.ReadJsonText(data_text);
  if (err || !data.IsObject()) data = NewSVObject();
  OpeningRequest req;
  req.terminal_id = data.StringByName("terminal_id", "");
  req.password = data.StringByName("password", "");
  req.batch_num = data.StringByName("batch_num", "");
  req.activate_account = WholeNumberOrZero(data.StringByName("activate_account", ""));
  req.fees_mode = data.StringByName("fees_mode", "");
  req.recharge_duration = data.StringByName("recharge_duration", "");
  req.fees = data.StringByName("fees", "");
  req.remarks = data.StringByName("remarks", "");
  req.index = data.StringByName("index", "");
  return req;
}

struct ValidityWindow {
  std::string start;
  std::string expiry;
};

// Active accounts run from now for the package's hours (one reading of the
// clock for both ends); others wait for an activation.
ValidityWindow WindowOf(const OpeningRequest& req, const Time& now) {
  if (req.activate_account != 1) return {std::string(kInactiveStart), std::string(kInactiveExpiry)};
  return {DateTimeString(now), DateTimeString(now.Add(kHour * OpeningPeriodHours(req.index)))};
}

// All-digit rests first, then by length without leading zeros, then by
// their digits: the first row holds the numerically greatest rest.
constexpr std::string_view kLastNumberSql =
    "SELECT rest FROM (SELECT SUBSTRING(FID, CHAR_LENGTH(?) + 1) AS rest FROM frontend_users WHERE FID LIKE ? ESCAPE "
    "'!') t "
    "ORDER BY rest REGEXP '^[0-9]+$' DESC, CHAR_LENGTH(TRIM(LEADING '0' FROM rest)) DESC, "
    "TRIM(LEADING '0' FROM rest) DESC LIMIT 1";

// The last number of a prefix over every owner's accounts: the greatest
// value of the digits after the prefix, compared as numbers (after T9 comes
// T10). A name whose rest holds other characters counts as 0, the prefix
// itself too. None when no name begins with the prefix. A failure is the
// error of kLastNumberSql.
Result<LastNumber> FindLastNumber(DBConn& conn, const std::string& prefix) {
  auto [row, err] = conn.GetFirstRow(kLastNumberSql, {AnyValue(prefix), AnyValue(PrefixLikePattern(prefix))});
  if (err) return {std::nullopt, err};
  if (!row || row->empty()) return Ok<LastNumber>(std::nullopt);
  return Ok<LastNumber>(NumberOfRest((*row)[0].AsString()));
}

// The members of the record that are columns of the table (names compared
// without case), so a table without one of them still takes the row.
SuperValue OnlyColumns(const SuperValue& rec, const std::vector<std::string>& columns) {
  SuperValue kept = NewSVObject();
  rec.Range([&](std::string_view key, SuperValue& value) {
    for (const std::string& c : columns) {
      if (c.size() != key.size()) continue;
      bool same = true;
      for (size_t i = 0; i < c.size() && same; ++i) {
        same = (c[i] | 0x20) == (key[i] | 0x20);
      }
      if (same) {
        kept.SetKeyValue(key, value.Variant());
        break;
      }
    }
    return true;
  });
  return kept;
}

// One opening in progress: the values every account of the request shares.
struct Opening {
  const OpeningRequest& req;
  const std::string& owner;
  const ValidityWindow& window;
  std::string now;  // the bills' and rows' date of this request
  std::vector<std::string> bill_columns;
  std::vector<std::string> account_columns;
};

SuperValue BillRow(const Opening& op, const std::string& name, const std::string& password) {
  SuperValue bill = NewSVObject();
  bill.SetKeyValue("AccountNumber", AnyValue(name));
  bill.SetKeyValue("password", AnyValue(password));
  bill.SetKeyValue("batch_num", AnyValue(op.req.batch_num));
  bill.SetKeyValue("activate_account", AnyValue(op.req.activate_account));
  bill.SetKeyValue("recharge_duration", AnyValue(op.req.recharge_duration));
  bill.SetKeyValue("fees", AnyValue(op.req.fees));
  bill.SetKeyValue("remarks", AnyValue(op.req.remarks));
  bill.SetKeyValue("Phonenumber", AnyValue(op.owner));
  bill.SetKeyValue("Create_time", AnyValue(op.now));
  bill.SetKeyValue("Opening_time", AnyValue(op.window.start));
  bill.SetKeyValue("Expire_time", AnyValue(op.window.expiry));
  return OnlyColumns(bill, op.bill_columns);
}

SuperValue AccountRow(const Opening& op, const std::string& name, const std::string& password) {
  SuperValue acc = NewSVObject();
  acc.SetKeyValue("FID", AnyValue(name));
  acc.SetKeyValue("FPass", AnyValue(password));
  acc.SetKeyValue("FState", AnyValue(op.req.activate_account));
  acc.SetKeyValue("FChargeCap", AnyValue(op.req.fees_mode));
  acc.SetKeyValue("FIp", AnyValue(op.req.recharge_duration));
  acc.SetKeyValue("FSimNo", AnyValue(op.req.fees));
  acc.SetKeyValue("FRemark", AnyValue(op.req.remarks));
  acc.SetKeyValue("FOwnerUserID", AnyValue(op.owner));
  acc.SetKeyValue("FDate", AnyValue(op.now));
  acc.SetKeyValue("FStartTime", AnyValue(op.window.start));
  acc.SetKeyValue("FExpireTime", AnyValue(op.window.expiry));
  acc.SetKeyValue("FMaxOnline", AnyValue(int64_t{1}));
  acc.SetKeyValue("FServiceList", AnyValue(std::string("*")));
  acc.SetKeyValue("FUpbuildUserID", AnyValue(op.owner));
  acc.SetKeyValue("FLastUptime", AnyValue(op.now));
  return OnlyColumns(acc, op.account_columns);
}

Error InsertInto(DAOHelper& dao, std::string_view table, const SuperValue& row) {
  dao.Updatetable = std::string(table);
  auto [done, err] = dao.Insert(row);
  if (err) return err;
  PrintStdoutLine(std::string(table) + " 插入行数: " + std::to_string(done.rows));
  return Error::None();
}

// The bill and the account of one name in one transaction: both rows stand,
// or neither does (a name already taken keeps no bill).
Error OpenAccount(DAOHelper& dao, const Opening& op, const std::string& name, const std::string& password) {
  DBConn& conn = *dao.Conn();
  if (Error err = conn.BeginTrans()) return err;
  Error err = InsertInto(dao, kBillTable, BillRow(op, name, password));
  if (!err) err = InsertInto(dao, kAccountTable, AccountRow(op, name, password));
  if (!err) err = conn.Commit();
  if (err) {
    if (conn.InTrans()) {
      if (Error rb = conn.RollBack()) AppLogger().Warn(rb.message());
    }
    return err;
  }
  return Error::None();
}

// The operator's password as given, else one drawn for the account.
Result<std::string> PasswordFor(const OpeningRequest& req, size_t generated_length) {
  if (!req.password.empty()) return Ok(req.password);
  return GeneratedPassword(generated_length);
}

RouteOutcome RechargeOpening(RouteCall& call, const std::string& owner, const OpeningRequest& req,
                             const ValidityWindow& window) {
  HttpRec& rec = call.rec;
  DAOHelper& dao = *call.dao;
  const bool single = req.batch_num == "1";
  const int64_t count = single ? 1 : WholeNumberOrZero(req.batch_num);
  if (count > kMaxAccountsPerOpening) return RouteFailure(std::string(kMsgTooManyAccounts));
  // The fees are stored as the account's paid total and its bill: only a
  // plain amount, or none at all (an opening that names no fees), is kept.
  if (!req.fees.empty() && !ValidFees(req.fees)) return RouteFailure(std::string(kMsgInsertFailed));
  if (PackagePrices prices = PackagePricesOf(call.env);
      prices.set && !PaysForPackage(prices, req.index, req.fees, req.recharge_duration)) {
    PrintStdoutLine(kMsgPriceMismatch);
    return RouteFailure(std::string(kMsgInsertFailed));
  }
  DBConn& conn = *dao.Conn();
  auto [last, err] = FindLastNumber(conn, req.terminal_id);
  if (err) return QueryFailure(kLastNumberSql, err);
  PrintStdoutLine(last ? "前缀已有编号: " + std::to_string(*last) : std::string("前缀尚无编号"));
  Opening op{req, owner, window, DateTimeString(ClockNow(call.env.clock).Local()), {}, {}};
  PrintStdoutLine("当前时间: " + op.now);
  if (count <= 0) {
    rec.ResponseJSONValues("code", 0);
    return Answered{};
  }

  // The column lists once per request; the rows are filtered by them, so
  // the helper need not read them again for every insert.
  auto [bill_columns, bill_err] = conn.GetColumnsByTable(kBillTable);
  auto [account_columns, account_err] = conn.GetColumnsByTable(kAccountTable);
  if (bill_err || account_err) {
    AppLogger().Warn(bill_err ? bill_err.message() : account_err.message());
    return RouteFailure(std::string(kMsgInsertFailed));
  }
  op.bill_columns = std::move(bill_columns);
  op.account_columns = std::move(account_columns);
  dao.TableColumns = std::vector<std::string>{};

  const std::vector<std::string> names = single ? std::vector<std::string>{SingleAccountName(req.terminal_id, last)}
                                                : BatchAccountNames(req.terminal_id, last, count);
  const auto password_length = static_cast<size_t>(AppConfigInt(kPasswordLengthSetting));
  for (const std::string& name : names) {
    auto [password, pass_err] = PasswordFor(req, password_length);
    if (pass_err) {
      AppLogger().Warn(pass_err.message());
      return RouteFailure(std::string(kMsgNoPassword));
    }
    if (Error open_err = OpenAccount(dao, op, name, password)) {
      // The server's text may quote the password it refused.
      AppLogger().Warn(DbErrorCodeText(open_err));
      return RouteFailure(std::string(kMsgInsertFailed));
    }
  }
  rec.ResponseJSONValues("code", 0);
  return Answered{};
}

RouteOutcome RechargeSuggestion(RouteCall& call, const OpeningRequest& req, const std::string& isnone) {
  HttpRec& rec = call.rec;
  DBConn& conn = *call.dao->Conn();
  if (isnone == "0") {
    auto [last, err] = FindLastNumber(conn, req.terminal_id);
    if (err) return QueryFailure(kLastNumberSql, err);
    rec.ResponseJSONValues("code", 4, "msg", SuggestedAccountName(req.terminal_id, last));
    return Answered{};
  }
  if (isnone != "1") {
    rec.ResponseJSONValues("code", 0);
    return Answered{};
  }
  static constexpr std::string_view kSql = "SELECT 1 FROM frontend_users WHERE FID LIKE ? LIMIT 1";
  while (true) {
    auto [prefix, draw_err] = GetRandomString(kRandomPrefixChars);
    if (draw_err) {
      AppLogger().Warn(draw_err.message());
      return RouteFailure(std::string(kMsgQueryFailed));
    }
    auto [row, err] = conn.GetFirstRow(kSql, {AnyValue(PrefixLikePattern(prefix))});
    if (err) return QueryFailure(kSql, err);
    if (!row) {
      rec.ResponseJSONValues("code", 4, "msg", prefix);
      return Answered{};
    }
  }
}

RouteOutcome RechargeUserRow(RouteCall& call, const std::string& owner) {
  HttpRec& rec = call.rec;
  static constexpr std::string_view kSql = "SELECT * FROM sys_users WHERE FID=?";
  auto [found, err] = call.dao->Conn()->GetRowListWithColumns(kSql, {AnyValue(owner)});
  if (err) return QueryFailure(kSql, err);
  SuperValue list = rec.Resp.ForceArrayByPath("list");
  // The password never leaves the server.
  TPreProcessRecCB without_pass = [](SuperValue&, std::string& name, AnyValue&, const SqlRow&, bool& skip) {
    skip = name == "fpass";
  };
  if (!found.rows.empty()) {
    found.rows.resize(1);
    if (Error copy_err = JsonCopyFromRowsAndColumnWithCb3(list, found.rows, found.columns, without_pass)) {
      AppLogger().Warn(copy_err.message());
    }
  }
  rec.SetValues("code", 0);
  rec.ResponseAsJSON();
  return Answered{};
}

// On a prepared connection of "host".
RouteOutcome OnHttpSysUserRecharge(RouteCall& call) {
  HttpRec& rec = call.rec;
  const std::string num = rec.QryAsString("num");
  const std::string data_text = rec.QryAsString("data");
  const std::string isnone = rec.QryAsString("isnone");
  const std::string owner = call.user != nullptr ? call.user->FID : std::string();
  const OpeningRequest req = ReadOpeningRequest(rec, data_text);
  const ValidityWindow window = WindowOf(req, ClockNow(call.env.clock).Local());
  PrintStdoutLine("Recharge num: " + num);
  if (num == "1" && !data_text.empty()) return RechargeOpening(call, owner, req, window);
  if (num == "2") return RechargeSuggestion(call, req, isnone);
  if (num == "40") return RechargeUserRow(call, owner);
  rec.ResponseJSONValues("code", 0);
  return Answered{};
}

const Route kRechargeRoutes[] = {
    {.path = kRechargeRoute, .gate = RouteGate::kToken, .work = OnHttpSysUserRecharge, .data_source = kHostSource},
};

}  // namespace

RouteGroup RechargeRoutes() {
  return kRechargeRoutes;
}

}  // namespace gnss
