#include "accounts/account_renewal.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <source_location>
#include <string>

#include "accounts/account_texts.h"
#include "accounts/fees.h"
#include "accounts/internal/parse_document.h"
#include "accounts/terminal.h"
#include "data/db_driver.h"
#include "data/super_value.h"
#include "foundation/logger.h"
#include "foundation/plain_log.h"
#include "foundation/value_convert.h"
#include "web/replies.h"

namespace gnss {
namespace {

constexpr std::string_view kDayEnd = " 23:59:58";
// An account without an expiry counts from here.
constexpr std::string_view kNoExpiryBase = "2100-01-01";

// Rolls the request's transaction back on every way out that did not commit.
class RenewalTransaction {
 public:
  explicit RenewalTransaction(DBConn& conn) : conn_(conn) {}
  ~RenewalTransaction() {
    if (open_) (void)conn_.RollBack();  // the failure that ended the renewal is what the client is told
  }
  RenewalTransaction(const RenewalTransaction&) = delete;
  RenewalTransaction& operator=(const RenewalTransaction&) = delete;
  Error Begin() {
    Error err = conn_.BeginTrans();
    open_ = !err;
    return err;
  }
  Error Commit() {
    open_ = false;
    return conn_.Commit();
  }

 private:
  DBConn& conn_;
  bool open_ = false;
};

// The server's text may quote a value it refused: only the error's number
// and state are logged.
RouteFailure StatementFailure(const Error& err, std::source_location made = std::source_location::current()) {
  return DatabaseFailure(std::string(kMsgQueryFailed), Error(DbErrorCodeText(err)), made);
}

}  // namespace

std::optional<int> RenewalDays(std::string_view index) {
  // One digit: the package's place in the label table.
  if (index.size() != 1 || index[0] < '0' || index[0] > '9') return std::nullopt;
  return PackageDaysAt(static_cast<size_t>(index[0] - '0'));
}

std::string RenewalUnit(std::string_view fees, std::string_view original_fees) {
  const int64_t a = StrToInt64Def(fees, 0);
  const int64_t b = StrToInt64Def(original_fees, 0);
  // Sums past int64 are "年" like every sum from 360 on.
  const int64_t s = (a > 0 && b > INT64_MAX - a) || (a < 0 && b < INT64_MIN - a) ? (a > 0 ? 360 : 0) : a + b;
  if (s >= 1 && s <= 29) return "天";
  if (s >= 30 && s <= 359) return "月";
  return "年";
}

std::string RenewalExpiry(std::string_view stored_expiry, int days, std::string_view today) {
  std::string_view date = stored_expiry.substr(0, stored_expiry.find(' '));
  if (date.empty()) date = kNoExpiryBase;
  // Both are "YYYY-MM-DD": text order is date order.
  if (today.size() == date.size() && today > date) date = today;
  const std::string base = std::string(date) + std::string(kDayEnd);
  const std::string moved = merge_date(base, std::to_string(days));
  return moved.substr(0, moved.find(' ')) + std::string(kDayEnd);
}

RouteOutcome RenewTerminalAccount(const SysUserRec& user, const PackagePrices& prices, DAOHelper& dao, HttpRec& rec,
                                  const std::string& data, const std::string& request_time) {
  std::optional<SuperValue> parsed = ParseDocument(rec, data);
  if (!parsed) return NoReply{};
  const SuperValue& d = *parsed;
  const std::string terminal_id = d.StringByName("terminal_id", "");
  const std::string activate_account = d.StringByName("activate_account", "");
  const std::string fees_mode = d.StringByName("fees_mode", "");
  const std::string recharge_duration = d.StringByName("recharge_duration", "");
  const std::string fees = d.StringByName("fees", "");
  const std::string original_fees = d.StringByName("original_fees", "");
  const std::string remarks = d.StringByName("remarks", "");
  const std::string index = d.StringByName("index", "");
  std::optional<SuperValue> charge = ParseDocument(rec, d.StringByName("charge", ""));
  if (!charge) return NoReply{};
  // Parsed as the client's form requires, but its expiry is not the base:
  // a client could send any date and so move the account past what it paid.
  if (!ParseDocument(rec, d.StringByName("current_account_obj", ""))) return NoReply{};
  // The fees go into the running total and the bill: a negative, huge or
  // malformed amount would pay the account's days with nothing.
  if (!ValidFees(fees)) return RouteFailure(std::string(kMsgQueryFailed));
  // The client names the package, its fee and its label: with the
  // operator's prices only the price of a package buys its days, and its
  // bill names the package it was priced as.
  if (prices.set && !PaysForPackage(prices, index, fees, recharge_duration)) {
    PrintStdoutLine(kMsgPriceMismatch);
    return RouteFailure(std::string(kMsgQueryFailed));
  }

  DBConn& conn = *dao.Conn();
  RenewalTransaction tx(conn);
  if (Error err = tx.Begin()) return StatementFailure(err);
  // The row stays locked until the bill is written, so two renewals of one
  // account each count from the expiry the other left.
  auto [row, err] = conn.GetFirstRow(
      "SELECT DATE_FORMAT(FExpireTime, '%Y-%m-%d') FROM frontend_users WHERE FID=? AND FOwnerUserID=? FOR UPDATE",
      {AnyValue(terminal_id), AnyValue(user.FID)});
  if (err) return StatementFailure(err);
  if (!row || row->empty()) return RouteFailure(std::string(kMsgNoAccount));

  const std::optional<int> days = RenewalDays(index);
  if (!days) PrintStdoutLine("下标有问题！！！");
  const std::string today = request_time.substr(0, request_time.find(' '));
  const std::string expiry = RenewalExpiry((*row)[0].AsString(), days.value_or(0), today);
  const std::string unit = RenewalUnit(fees, original_fees);
  for (const std::string* v :
       {&terminal_id, &activate_account, &fees_mode, &unit, &fees, &original_fees, &remarks, &index}) {
    PrintStdoutLine(*v);
  }
  for (std::string_view name : {"day", "month", "year"}) PrintStdoutLine(charge->StringByName(name, ""));

  // A total never set yet (NULL, or empty after an opening that named no
  // fees) starts from 0. The sum is taken in cents, not in floating point
  // (0.1 + 0.2 stays 0.3), and written without trailing zeros, so whole
  // amounts keep their plain form ("30").
  const std::string update =
      "UPDATE frontend_users SET FIp=?, FSimNo=TRIM(TRAILING '.' FROM TRIM(TRAILING '0' FROM CAST("
      "CAST(IFNULL(NULLIF(FSimNo,''),0) AS DECIMAL(20,2)) + CAST(? AS DECIMAL(20,2)) AS CHAR))), FExpireTime=? "
      "WHERE FID=? AND FOwnerUserID=?";
  if (activate_account == "1") {
    PrintStdoutLine(update + " [" + unit + "," + fees + "," + expiry + "," + terminal_id + "," + user.FID + "]");
  }
  // The row is locked and found: the update reaches it, even where it
  // changes nothing (no days and no fees).
  auto [changed, update_err] = conn.ExecSql(
      update, {AnyValue(unit), AnyValue(fees), AnyValue(expiry), AnyValue(terminal_id), AnyValue(user.FID)});
  if (update_err) return StatementFailure(update_err);
  (void)changed;

  SuperValue bill = NewSVObject();
  bill.SetKeyValues("AccountNumber", terminal_id, "activate_account", activate_account, "recharge_duration",
                    recharge_duration, "fees", fees, "remarks", remarks, "Phonenumber", user.FID, "Create_time",
                    request_time.substr(0, request_time.find(' ')));
  dao.Updatetable = "xcx_bill_records";
  auto [inserted, insert_err] = dao.Insert(bill);
  if (insert_err) {
    PrintStdoutLine(DbErrorCodeText(insert_err));
    return RouteFailure(std::string(kMsgInsertFailed));
  }
  if (Error commit_err = tx.Commit()) return StatementFailure(commit_err);
  PrintStdoutLine(std::to_string(inserted.rows) + " " + inserted.sql + " " + insert_err.message() + " " + expiry);
  rec.ResponseJSONValues("code", 0);
  return Answered{};
}

}  // namespace gnss
