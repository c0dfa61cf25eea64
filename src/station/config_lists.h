// The read-only configuration lists (no session token; the processing
// services call them): "/api/web/sys/ConfigList" answers the configuration
// records typed "vrs" or the stored configuration of one record, and
// "/api/web/sys/AlgorithmConf" one configuration with the enabled,
// positioned stations of a project as its "sta". The switch key's record
// is never answered. The handlers keep no state and run on their request's
// thread, each with its own connection.
#pragma once

#include <string>
#include <string_view>

#include "foundation/any_value.h"
#include "web/route_form.h"

namespace gnss {

inline constexpr std::string_view kConfigListRoute = "/api/web/sys/ConfigList";
inline constexpr std::string_view kAlgorithmConfRoute = "/api/web/sys/AlgorithmConf";
// {"code":0} once the templates and the Redis address are loaded again, or
// {"code":-1,"msg":<the load's message>}.
inline constexpr std::string_view kReloadRoute = "/api/web/sys/reload";

// The shaping of one station cell of "/api/web/sys/AlgorithmConf": "fstate"
// becomes the boolean "enabled" (false only for the text "0"); an offset
// holding fewer than two blanks becomes "0 0 0"; other cells pass.
void onAlgorithmConfRow(std::string& name, AnyValue& value);

// "/api/web/sys/ConfigList", without the token gate.
RouteGroup ConfigListRoutes();
// "/api/web/sys/AlgorithmConf" and then "/api/web/sys/reload", both without
// the token gate.
RouteGroup AlgorithmConfRoutes();

}  // namespace gnss
