// The account API by key: "/api/web/sys/DiffAccList", "/api/web/sys/DiffAccChPass"
// and "/api/web/sys/DiffAccActivation". A system user's software manages
// that user's NTRIP accounts (frontend_users) with an API key of users_key
// in the parameter "key" instead of a session token; the handlers check the
// key themselves, and every statement on an account names its owner too.
// Handlers run on the server's threads and share nothing but the database.
#pragma once

#include <string>
#include <string_view>

#include "foundation/time_value.h"
#include "web/route_form.h"

namespace gnss {

inline constexpr std::string_view kDiffAccListRoute = "/api/web/sys/DiffAccList";
inline constexpr std::string_view kDiffAccChPassRoute = "/api/web/sys/DiffAccChPass";
inline constexpr std::string_view kDiffAccActivationRoute = "/api/web/sys/DiffAccActivation";

// The expiry of an account activated at `now` with the package label: its
// first byte as a count (0 when no digit), the unit the first of "天",
// "月", "年" found in the rest; calendar steps, the days a target month
// lacks carried into the next one; `now` itself without a unit.
Time ActivationExpiry(const Time& now, std::string_view package_label);

// The three routes, in that order, without token (the key is their check).
// Of the environment the activation uses the clock (its local time).
RouteGroup DiffAccManageRoutes();

}  // namespace gnss
