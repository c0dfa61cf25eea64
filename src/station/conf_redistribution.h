// The routes on one data-source configuration record of sys_config:
// "/api/web/sys/ReConfDis" (no token; the processing services call it)
// answers the stored configuration of a configid or registers an empty
// record for it, and "/api/web/sys/SaveConf" (operators only) publishes an edited
// configuration by the record's type and then saves it. The handlers run on
// the thread serving their request, each with its own connection.
#pragma once

#include <string_view>

#include "web/route_form.h"

namespace gnss {

inline constexpr std::string_view kReConfDisRoute = "/api/web/sys/ReConfDis";
inline constexpr std::string_view kSaveConfRoute = "/api/web/sys/SaveConf";

// What SaveConf publishes for a configuration type before saving.
enum class SaveConfPublish {
  kNone,           // any other type: nothing
  kProjectConfig,  // "1", "4": the project configuration rebuilt and published
  kProjectTopic,   // "2", "3": the text unchanged on "/cmd/project/" + fid
};
SaveConfPublish SaveConfPublishOf(std::string_view conf_type);

// "/api/web/sys/ReConfDis" without token: {"list":<stored configuration>,
// "code":0}, or {"code":0} after registering an empty record, or
// {"code":-1,"msg":...}. The switch key's record is never answered: its id
// is a parameter error. "/api/web/sys/SaveConf" behind the operators' gate:
// {"code":0} once saved, or {"code":-1,"msg":...}.
RouteGroup ReConfDisRoutes();

}  // namespace gnss
