#include "accounts/bills.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "data/dao_helper.h"
#include "data/row_json.h"
#include "data/super_value.h"
#include "foundation/format.h"
#include "foundation/logger.h"
#include "foundation/panic.h"
#include "foundation/plain_log.h"
#include "foundation/time_value.h"
#include "web/replies.h"

namespace gnss {
namespace {

bool Digits(std::string_view text, size_t from, size_t count, int* value) {
  *value = 0;
  for (size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    *value = *value * 10 + (text[i] - '0');
  }
  return true;
}

void HandleBill(const SysUserRec* user, HttpRec& rec) {
  const std::string num = rec.QryAsStringEx("num", "", false);
  const std::string data_text = rec.QryAsStringEx("data", "", false);
  const std::string owner = user != nullptr ? user->FID : std::string();
  PrintStdoutLine(data_text);
  DAOHelper dao("host");
  dao.MaxPackageRowCount = 3000;
  if (!PrepareOrReply(dao, rec)) return;
  std::string sql;
  std::vector<AnyValue> args;
  if (num == "1") {
    sql = "SELECT * FROM xcx_bill_records WHERE Phonenumber=?";
    args = {AnyValue(owner)};
  } else if (num == "2") {
    auto [data, err] = NewSVFromBuf(data_text);
    if (err || !data.IsObject()) data = NewSVObject();
    const std::string date1 = data.StringByName("date1", "");
    const std::string end = BillEndBound(data.StringByName("date2", ""));
    PrintStdoutLine(end);
    // The lower bound is strict: a renewal's bare date equals date1 and is
    // left out; the upper one is the start of the day after date2.
    sql = "SELECT * FROM xcx_bill_records WHERE Create_time > ? AND Create_time < ? AND Phonenumber=?";
    args = {AnyValue(date1), AnyValue(end), AnyValue(owner)};
  } else {
    return rec.ResponseJSONValues("code", 0);
  }
  auto [found, err] = dao.Conn()->GetRowListWithColumns(sql, args);
  if (err) {
    AppLogger().WarnTypef("SQL", "SQL(%s)执行异常:%s", sql, err.message());
    return AnswerFailure(rec, kMsgQueryFailed);
  }
  if (found.rows.empty()) return AnswerFailure(rec, kMsgNotFound);
  SuperValue list = rec.Resp.ForceArrayByPath("list");
  if (Error copy_err = JsonCopyFromRowsAndColumn2(list, found.rows, found.columns)) {
    AppLogger().Warn(copy_err.message());
  }
  rec.SetValues("code", 0);
  rec.ResponseAsJSON();
}

const Route kBillRoutes[] = {
    {kBillRoute, RouteGate::kToken,
     [](RouteCall& c) -> RouteOutcome {
       HandleBill(c.user, c.rec);
       return std::nullopt;
     }},
};

}  // namespace

std::string BillEndBound(std::string_view date2) {
  int year = 1, month = 1, day = 1;
  int y = 0, m = 0, d = 0;
  if (date2.size() == 10 && date2[4] == '-' && date2[7] == '-' && Digits(date2, 0, 4, &y) && Digits(date2, 5, 2, &m) &&
      Digits(date2, 8, 2, &d) && m >= 1 && m <= 12 && d >= 1 && d <= DaysInMonth(y, m)) {
    year = y, month = m, day = d;
  }
  int64_t next_year = 0;
  unsigned next_month = 0, next_day = 0;
  CivilFromDays(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) + 1, &next_year,
                &next_month, &next_day);
  return Sprintf("%04d-%02d-%02d", next_year, static_cast<int64_t>(next_month), static_cast<int64_t>(next_day));
}

RouteGroup BillRoutes() {
  return kBillRoutes;
}

}  // namespace gnss
