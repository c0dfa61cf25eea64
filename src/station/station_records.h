// The reference stations of the network (table caster_ntripsvr) and the
// push of their station configurations: "/api/web/sys/BaseSiteAdd",
// "/api/web/sys/BaseSiteDel" and "/api/web/sys/BaseSiteUpdate" behind the
// operators' gate. Every change is first published as a station configuration on
// "/cmd/project/" + project for each project of the station, then written.
// The handlers keep no state and run on their request's thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "data/super_value.h"
#include "station/config_template.h"
#include "web/route_form.h"

namespace gnss {

// The stations' table.
inline constexpr char kStationTable[] = "caster_ntripsvr";

inline constexpr std::string_view kBaseSiteAddRoute = "/api/web/sys/BaseSiteAdd";
inline constexpr std::string_view kBaseSiteDelRoute = "/api/web/sys/BaseSiteDel";
inline constexpr std::string_view kBaseSiteUpdateRoute = "/api/web/sys/BaseSiteUpdate";

// Which configuration a project of the station gets.
enum class StationPush {
  kAdd,     // the station was added: types by its switch
  kDelete,  // the station was deleted: types "NONE"
  kLeft,    // the station left the project: types "NONE"
  kIn,      // the station is (still or newly) in the project: types by its switch
};

// The request's switch and flag texts; a flag is on when its text is "1".
struct StationFlagTexts {
  std::string state;  // "fstate"
  std::string obs;    // "frtcmobsrt"
  std::string eph;    // "frtcmephrt"
  std::string posi;   // "fupposiflag"
};

// The projects of an FRegion text: every "#" removed, split at every ","
// (items not trimmed; an empty text gives one empty item).
std::vector<std::string> StationProjects(std::string_view fregion);

// The station template filled for one project with the placeholders of the
// push kind in that kind's order, then the rest from "$connstring$" on.
std::string StationPushConfig(std::string_view template_text, StationPush push, const StationFlagTexts& flags,
                              const StationTemplateNames& names);

// The three routes, behind the operators' gate: only a level-"9" caller
// changes the station network.
RouteGroup BaseSiteRoutes();

}  // namespace gnss
