// Baseline intake: the start-up step that subscribes the atmosphere and
// baseline-list channels of every computing configuration on Redis, the
// handling of baseline lists from those channels and from
// "/api/web/sys/RecBaseLine" (a base_line row for every new line id), and the
// newest list kept for "/debug/findbsline". Thread-safe: the newest list is
// swapped whole under a lock, every handling opens and closes its own
// connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "data/super_value.h"
#include "web/route_form.h"

namespace gnss {

inline constexpr std::string_view kRecBaseLineRoute = "/api/web/sys/RecBaseLine";
inline constexpr std::string_view kFindBaseLineRoute = "/debug/findbsline";

// Members of a computing configuration naming its two channels.
inline constexpr std::string_view kAtomChannelKey = "api-atom-post-channel";
inline constexpr std::string_view kLineChannelKey = "api-line-post-channel";

// The project of a channel: the part after its last "_", else the whole name.
std::string ProjectOfChannel(std::string_view channel);

// Subscribes, on one Redis plug-in each, the atmosphere and the baseline-list
// channel of every computing configuration that names both; returns once the
// subscriptions are posted. Run once at start, after LoadDataSrcConf.
void rec_atom_bsline();

// One baseline-list message of the project: publishes the newest list and
// queues a base_line row for every line not yet known.
void storage_bsline(const std::string& projectid, const SuperValue& message);

// A copy of the newest list; none before the first one.
std::optional<SuperValue> NewestBsLines();

// "/api/web/sys/RecBaseLine" and "/debug/findbsline", without the token gate.
RouteGroup BaseLineRoutes();

}  // namespace gnss
