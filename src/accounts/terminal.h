// The mini-program's account page, "/api/web/sys/Terminal" behind the token
// gate: a customer works on the NTRIP accounts he owns (frontend_users rows
// whose FOwnerUserID is his FID, whatever his level): twelve filtered lists,
// a password change, the activation by the stored package, the renewal with
// its bill row (account_renewal.h) and the account message filled from his
// own template. Each request holds one connection of "host" for its length;
// handlers run on the server's threads and share nothing but the database.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "data/sql_builder.h"
#include "foundation/clock.h"
#include "web/route_form.h"

namespace gnss {

inline constexpr std::string_view kTerminalRoute = "/api/web/sys/Terminal";

// The days of a package label of FIp ("1天" 1 ... "5年" 1800, a month 30
// days, a year 360); none for any other text, a bare unit included.
std::optional<int> PackageLabelDays(std::string_view label);

// The days of the package at `index` of that table (0 "1天" ... 8 "5年");
// none past its end.
std::optional<int> PackageDaysAt(size_t index);
// The label of the package at `index` of that table; none past its end.
std::optional<std::string_view> PackageLabelAt(size_t index);

// The base date-time ("Y-M-D h:m:s") plus `count` whole days of 24 hours on
// the wall clock, written in the same form. A count that is no decimal
// integer counts 0; an empty base is the current local time of `clock`. A
// base in any other form, or a result outside the years 0 to 9999, gives the
// base unchanged.
std::string merge_date(std::string_view base, std::string_view count, const Clock& clock = {});

// The statement of list `num` (1 to 12) of the owner's unexpired accounts;
// none for another number.
std::optional<SQLBuilder> TerminalListQuery(int64_t num, std::string_view owner);

// The template with "$id$", then "$pass$", then "$exptime$" replaced, each
// step on the result of the one before.
std::string FillAccountMessage(std::string_view templ, std::string_view id, std::string_view pass,
                               std::string_view exptime);

// The route, behind the token gate. Of the environment it uses the clock
// (the request time: the base of an activation and the date of a renewal's
// bill) and the package prices (what a renewal must pay).
RouteGroup TerminalRoutes();

}  // namespace gnss
