// The renewal of an NTRIP account by a package on the account page
// ("num_judge" 3, "num" 34 of "/api/web/sys/Terminal"): the stored expiry
// moves on by the package's days to 23:59:58, FIp becomes the bare unit the
// fees pay for, the fees are added to the running total in FSimNo, and one
// bill row is written; the account update and its bill are one transaction.
// An expired account counts from today; fees must be a plain amount, and
// when the operator sets prices the price of the package, under its label.
// Runs on the request's thread and connection; nothing is kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "data/app_config.h"
#include "data/dao_helper.h"
#include "web/http_rec.h"
#include "web/route_form.h"
#include "web/sys_user.h"

namespace gnss {

// The days of a package index "0" to "8" (1, 7, 30, 90, 180, 360, 720, 1080,
// 1800); none for any other text.
std::optional<int> RenewalDays(std::string_view index);

// The unit the fees pay for: the sum of both as decimal integers (0 when no
// number) 1 to 29 is "天", 30 to 359 "月", anything else "年".
std::string RenewalUnit(std::string_view fees, std::string_view original_fees);

// The new expiry from the stored one (a date-time or a date; empty stands
// for 2100-01-01) and today's local date ("Y-M-D"): the date `days` after the
// later of the two dates, at 23:59:58. An expired account is renewed from
// today, so the days paid for are days it can use.
std::string RenewalExpiry(std::string_view stored_expiry, int days, std::string_view today);

// The operation on the request's prepared connection: `data` the request's
// "data", `request_time` "Y-M-D h:m:s" (its date is the bill's date).
// With prices set, fees that are not the price of the index, or a
// "recharge_duration" that is not its label, are refused before anything is
// written. Answered on success; no reply for a "data" that does not parse;
// else the failure to answer, the transaction rolled back by then.
RouteOutcome RenewTerminalAccount(const SysUserRec& user, const PackagePrices& prices, DAOHelper& dao, HttpRec& rec,
                                  const std::string& data, const std::string& request_time);

}  // namespace gnss
