// The token route "/api/web/sys/Bill": a mini-program customer lists their
// own bill rows of xcx_bill_records, all of them or those created within a
// range of dates. Read-only; handlers run on the server's threads.
#pragma once

#include <string>
#include <string_view>

#include "web/route_form.h"

namespace gnss {

inline constexpr std::string_view kBillRoute = "/api/web/sys/Bill";

// The upper bound of a range ending on `date2` ("2006-01-02"): the day
// after it in the same form ("2024-12-31" gives "2025-01-01"). A text that
// is no such date (four-digit year, two-digit month and a day of that
// month) counts as 0001-01-01 and gives "0001-01-02".
std::string BillEndBound(std::string_view date2);

// The route, behind the token gate.
RouteGroup BillRoutes();

}  // namespace gnss
