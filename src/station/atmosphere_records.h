// Atmosphere records: each atmosphere message of a baseline is graded per
// satellite system against the thresholds of "BASE-LINE-STATE-CONF" (read
// afresh every time), turned into the 44-member record, queued as a row of
// base_line_history and kept as the baseline's latest record in atmoCache.
// "/api/web/sys/RecAtmosphere" writes seven values of one baseline straight
// into base_line. Thread-safe: atmoCache is a concurrent map whose entries
// are replaced whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/super_value.h"
#include "foundation/sync_map.h"
#include "web/route_form.h"

namespace gnss {

inline constexpr std::string_view kRecAtmosphereRoute = "/api/web/sys/RecAtmosphere";

// Line id → the JSON text of the baseline's latest atmosphere record.
SyncMap<std::string>& atmoCache();

// The text split at every ",", each piece a decimal integer (optional sign,
// digits only) or 0; the empty text gives one 0.
std::vector<int64_t> strarr2intarr(std::string_view text);

// The grading {"CGRE","BDS","GPS","GLO","GAL"} of the message's counts
// against the thresholds content; none when the content is unusable.
std::optional<SuperValue> GradeCounts(const SuperValue& thresholds, const SuperValue& message);
// The grading against the stored thresholds; none when they cannot be read.
std::optional<SuperValue> bsline_eva(const SuperValue& message);

// The 44-member record of a graded message; none when "satellites" is
// neither empty nor JSON once "null" is removed.
std::optional<SuperValue> AtmosphereRecord(const std::string& projectid, const SuperValue& message,
                                           const SuperValue& grading);

// One atmosphere message of the project; the channel names it in warnings.
void storage_atmo(const std::string& projectid, const SuperValue& message, std::string_view channel = "");

// "/api/web/sys/RecAtmosphere", without the token gate.
RouteGroup AtmosphereRoutes();

}  // namespace gnss
