/*
 * Lists the signed-in user's own bill rows, matched by that user's FID in Phonenumber. The
 * parameter num picks the query: 1 takes all rows, 2 a range of dates read from the JSON in data.
 * Both run through one query call with bound arguments, and the rows found become the answer.
 * BillEndBound turns the last wanted date into the exclusive upper bound that the range needs.
 */
#include "accounts/bills.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "data/dao_helper.h"
#include "data/data_source.h"
#include "data/super_value.h"
#include "foundation/format.h"
#include "foundation/panic.h"
#include "foundation/plain_log.h"
#include "foundation/time_value.h"
#include "web/replies.h"

namespace gnss {
namespace {

// On a prepared connection of "host".
RouteOutcome OnHttpSysUserBill(RouteCall& call) {
  HttpRec& rec = call.rec;
  const std::string num = rec.QryAsString("num");
  const std::string data_text = rec.QryAsString("data");
  const std::string owner = call.user != nullptr ? call.user->FID : std::string();
  PrintStdoutLine(data_text);
  std::string sql;
  std::vector<AnyValue> args;
  if (num == "1") {
    sql = "SELECT * FROM xcx_bill_records WHERE Phonenumber=?";
    args = {AnyValue(owner)};
  } else if (num == "2") {
    // A data that does not parse or is no object counts as one without dates: date1 is then empty
    // and the end bound 0001-01-02, and no parse error is answered.
    auto [data, err] = rec.ReadJsonText(data_text);
    if (err || !data.IsObject()) data = NewSVObject();
    const std::string date1 = data.StringByName("date1", "");
    const std::string end = BillEndBound(data.StringByName("date2", ""));
    PrintStdoutLine(end);
    // The lower bound is strict: a renewal's bare date equals date1 and is
    // left out; the upper one is the start of the day after date2.
    sql = "SELECT * FROM xcx_bill_records WHERE Create_time > ? AND Create_time < ? AND Phonenumber=?";
    args = {AnyValue(date1), AnyValue(end), AnyValue(owner)};
  } else {
    // Any other num is answered as a success without a query.
    rec.ResponseJSONValues("code", 0);
    return Answered{};
  }
  auto [found, err] = call.dao->Conn()->GetRowListWithColumns(sql, args);
  if (err) return QueryFailure(sql, err);
  if (found.rows.empty()) return RouteFailure(std::string(kMsgNotFound));
  AnswerRowList(rec, found);
  return Answered{};
}

const Route kBillRoutes[] = {
    {.path = kBillRoute, .gate = RouteGate::kToken, .work = OnHttpSysUserBill, .data_source = kHostSource},
};

}  // namespace

std::string BillEndBound(std::string_view date2) {
  // Any other text counts as 0001-01-01.
  const CivilDateTime date = ReadCivilDate(date2).value_or(CivilDateTime{});
  int64_t next_year = 0;
  unsigned next_month = 0, next_day = 0;
  // Adding one to the day number lets the calendar functions carry over month ends and leap years:
  // 2024-02-28 gives 2024-02-29.
  CivilFromDays(DaysFromCivil(date.year, date.month, date.day) + 1, &next_year, &next_month, &next_day);
  return Sprintf("%04d-%02d-%02d", next_year, static_cast<int64_t>(next_month), static_cast<int64_t>(next_day));
}

RouteGroup BillRoutes() {
  return kBillRoutes;
}

}  // namespace gnss
