#include "app/app_routes.h"

#include "accounts/account_auth.h"
#include "accounts/bills.h"
#include "accounts/diff_acc_manage.h"
#include "accounts/login_special.h"
#include "accounts/online_sessions.h"
#include "accounts/recharge.h"
#include "accounts/sys_login.h"
#include "accounts/terminal.h"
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
#include "web/tokentest_route.h"

namespace gnss {

void RegisterAppRoutes() {
  // The routes of the station network and of the users and accounts take
  // their places in this order as those subsystems are built.
  RegisterHttpWebApiSysFuncsConfDis();          // "/api/web/sys/ConfDis"
  RegisterHttpWebApiSysFuncsConfigList();       // "/api/web/sys/ConfigList"
  RegisterHttpWebApiSysFuncsAccountAuth();      // route 3 of the registration order
  RegisterHttpWebApiSysFuncsBaseSite();         // "/api/web/sys/BaseSiteAdd", "BaseSiteDel", "BaseSiteUpdate"
  RegisterHttpWebApiSysFuncsReConfDis();        // "/api/web/sys/ReConfDis", "/api/web/sys/SaveConf"
  RegisterHttpWebApiSysFuncsRealTimeDiffAcc();  // "/api/web/sys/RealTimeDiffAcc"
  RegisterHttpWebApiSysFuncsBatchRecData();     // "/api/web/sys/BatchRecData"
  RegisterHttpWebApiSysFuncsBaseLine();         // "/api/web/sys/RecAtmosphere", "/api/web/sys/RecBaseLine",
                                                // "/debug/findbsline"
  RegisterHttpWebApiSysFuncsAlgorithmConf();    // "/api/web/sys/AlgorithmConf", "/api/web/sys/reload"
  RegisterHttpWebApiSysFuncsStartORStopBRDC();  // "/api/web/sys/StartORStopBRDC"
  StartWsCollectorService();                    // the collector on "/cmd/wsoutput", before the scheduled jobs
  CrontabClean();                               // the nightly session cleaning and the per-minute write-back
  RegisterHttpWebApiSysFuncsStationPosition();  // "/api/web/sys/UpdateCoordinate", "/api/web/sys/UpdateOffset"
  RegisterHttpWebApiSysFuncsDiffAccManage();    // the account API by key
  RegisterHttpWebApiSysFuncsTokentest();        // route 22
  RegisterHttpWebApiSysFuncsLoginSpecial();     // "/api/web/sys/loginSpecial"
  RegisterHttpWebApiSysFuncsRecharge();         // "/api/web/sys/Recharge"
  RegisterHttpWebApiSysFuncsBill();             // "/api/web/sys/Bill"
  RegisterHttpWebApiSysFuncsTerminal();         // "/api/web/sys/Terminal"
  RegisterHttpWebApiSysFuncsMap();              // "/api/web/sys/Map"
  // The three logins on the default router, after all application routes.
  RegisterHttpWebApiSysFuncs();
}

}  // namespace gnss
