#include "app/app_routes.h"

#include <string_view>
#include <unordered_map>
#include <vector>

#include "accounts/account_auth.h"
#include "accounts/bills.h"
#include "accounts/diff_acc_manage.h"
#include "accounts/login_special.h"
#include "accounts/online_sessions.h"
#include "accounts/recharge.h"
#include "accounts/sys_login.h"
#include "accounts/terminal.h"
#include "dbres/db_comm_controller.h"
#include "station/atmosphere_records.h"
#include "station/baseline_intake.h"
#include "station/conf_distribution.h"
#include "station/conf_redistribution.h"
#include "station/config_lists.h"
#include "station/config_records.h"
#include "station/scheduled_jobs.h"
#include "station/station_position.h"
#include "station/station_records.h"
#include "station/station_stats.h"
#include "station/station_switch.h"
#include "station/ws_collector.h"
#include "web/route_form.h"
#include "web/tokentest_route.h"

namespace gnss {

const std::vector<RouteGroup>& AppRouteGroups() {
  static const std::vector<RouteGroup> groups{
      ConfDisRoutes(),          // "/api/web/sys/ConfDis"
      ConfigListRoutes(),       // "/api/web/sys/ConfigList"
      AccountAuthRoutes(),      // "/api/web/sys/AccountAuth"
      BaseSiteRoutes(),         // "BaseSiteAdd", "BaseSiteDel", "BaseSiteUpdate"
      ReConfDisRoutes(),        // "/api/web/sys/ReConfDis", "/api/web/sys/SaveConf"
      RealTimeDiffAccRoutes(),  // "/api/web/sys/RealTimeDiffAcc"
      BatchRecDataRoutes(),     // "/api/web/sys/BatchRecData"
      AtmosphereRoutes(),       // "/api/web/sys/RecAtmosphere"
      BaseLineRoutes(),         // "/api/web/sys/RecBaseLine", "/debug/findbsline"
      AlgorithmConfRoutes(),    // "/api/web/sys/AlgorithmConf", "/api/web/sys/reload"
      StartORStopBRDCRoutes(),  // "/api/web/sys/StartORStopBRDC"
      StationPositionRoutes(),  // "/api/web/sys/UpdateCoordinate", "UpdateOffset"
      DiffAccManageRoutes(),    // the account API by key
      TokentestRoutes(),        // "/api/web/sys/Tokentest"
      LoginSpecialRoutes(),     // "/api/web/sys/loginSpecial"
      RechargeRoutes(),         // "/api/web/sys/Recharge"
      BillRoutes(),             // "/api/web/sys/Bill"
      TerminalRoutes(),         // "/api/web/sys/Terminal"
      MapRoutes(),              // "/api/web/sys/Map"
      SysLoginRoutes(),         // "/api/web/sys/login", "vrslogin", "vrstestlogin"
  };
  return groups;
}

bool AppKeyedBodyPath(std::string_view path) {
  // Each row's path and whether its gate asks for a key or token.
  static const std::unordered_map<std::string_view, bool> rows = [] {
    std::unordered_map<std::string_view, bool> keyed;
    for (RouteGroup group : AppRouteGroups()) {
      for (const Route& route : group) keyed.emplace(route.path, route.gate != RouteGate::kNone);
    }
    return keyed;
  }();
  if (auto it = rows.find(path); it != rows.end()) return it->second;
  if (path.starts_with(kDBCommPrefix)) return DBResBodyKeyed(path.substr(kDBCommPrefix.size()));
  return false;
}

Error RegisterAppRoutes() {
  // The process's own environment: the real clock, the session tables'
  // database and the process's queues.
  if (Error err = MountRoutes(*DefaultHttpHandleMap(), AppRouteGroups())) {
    return err;
  }
  StartWsCollectorService();  // the collector on "/cmd/wsoutput", before the scheduled jobs
  CrontabClean();             // the nightly session cleaning and the per-minute write-back
  return Error();
}

}  // namespace gnss
