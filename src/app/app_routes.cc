#include "app/app_routes.h"

#include "accounts/account_auth.h"
#include "accounts/diff_acc_manage.h"
#include "accounts/login_special.h"
#include "accounts/online_sessions.h"
#include "accounts/sys_login.h"
#include "station/baseline_intake.h"
#include "station/conf_distribution.h"
#include "station/conf_redistribution.h"
#include "station/config_records.h"
#include "station/scheduled_jobs.h"
#include "station/station_records.h"
#include "web/tokentest_route.h"

namespace gnss {

void RegisterAppRoutes() {
  // The routes of the station network and of the users and accounts take
  // their places in this order as those subsystems are built.
  RegisterHttpWebApiSysFuncsConfDis();          // "/api/web/sys/ConfDis"
  RegisterHttpWebApiSysFuncsAccountAuth();      // route 3 of the registration order
  RegisterHttpWebApiSysFuncsBaseSite();         // "/api/web/sys/BaseSiteAdd", "BaseSiteDel", "BaseSiteUpdate"
  RegisterHttpWebApiSysFuncsReConfDis();        // "/api/web/sys/ReConfDis", "/api/web/sys/SaveConf"
  RegisterHttpWebApiSysFuncsRealTimeDiffAcc();  // "/api/web/sys/RealTimeDiffAcc"
  RegisterHttpWebApiSysFuncsBaseLine();         // "/api/web/sys/RecAtmosphere", "/api/web/sys/RecBaseLine",
                                                // "/debug/findbsline"
  RegisterHttpWebApiSysFuncsReload();           // "/api/web/sys/reload", with the configuration lists' routes
  CrontabClean();                               // the nightly session cleaning and the per-minute write-back
  RegisterHttpWebApiSysFuncsDiffAccManage();    // the account API by key
  RegisterHttpWebApiSysFuncsTokentest();        // route 22
  RegisterHttpWebApiSysFuncsLoginSpecial();     // "/api/web/sys/loginSpecial"
  RegisterHttpWebApiSysFuncsMap();              // "/api/web/sys/Map"
  // The three logins on the default router, after all application routes.
  RegisterHttpWebApiSysFuncs();
}

}  // namespace gnss
