// The station switch of the outside services, "/api/web/sys/StartORStopBRDC"
// (no session token; the caller sends the shared key of the sys_config
// record "StartOrStop-brdc-obs" as "token"): a station addressed by its
// mount point is switched on or off and its observation stream on or off.
// The switched station configuration is published to every project of the
// station first, then the row is written. The handler keeps no state and
// runs on its request's thread; the pure parts below are thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "data/super_value.h"
#include "station/config_template.h"
#include "web/route_form.h"

namespace gnss {

inline constexpr std::string_view kStartORStopBRDCRoute = "/api/web/sys/StartORStopBRDC";

// Whether the caller's token is the stored key. The comparison takes the
// same time wherever the texts differ, so the key cannot be guessed byte by
// byte from reply times; an empty stored key matches nothing.
bool SwitchKeyMatches(std::string_view token, std::string_view key);

// The station's stored texts that the switched configuration takes (NULL
// cells read as "").
struct StoredSwitchFlags {
  std::string state;  // FState
  std::string obs;    // FRtcmObsRT
  std::string eph;    // FRtcmEphRT
  std::string posi;   // FUpPosiFlag
};

// The placeholders before "$connstring$", in their filling order: "$id_pull$",
// the three types by "val" (or the stored state when "val" is empty), the
// observation flag by "action" (or the stored flag), the ephemeris and
// position flags by the stored ones. A value that is neither "1" nor "0"
// leaves its placeholders in place (the stored observation flag excepted,
// which goes in whatever it holds).
TemplateValues StationSwitchLeading(std::string_view action, std::string_view val, const StoredSwitchFlags& stored,
                                    const StationTemplateNames& names);
// The station template filled for one project with the switch applied.
std::string StationSwitchConfig(std::string_view template_text, std::string_view action, std::string_view val,
                                const StoredSwitchFlags& stored, const StationTemplateNames& names);

// The configid that serves the project: the "id" of the first "DATA-SRC"
// entry whose "region" is the project, an entry without "region" counting
// as the project "" (the one of a station without projects); none when no
// entry is.
std::optional<std::string> SwitchConfigIdOfProject(const SuperValue& dataSrc, std::string_view project);

// The route, without the token gate (the switch key is its check).
RouteGroup StartORStopBRDCRoutes();

}  // namespace gnss
