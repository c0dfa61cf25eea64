#include "app/app_routes.h"

#include "accounts/account_auth.h"
#include "accounts/login_special.h"
#include "accounts/sys_login.h"
#include "station/conf_redistribution.h"
#include "station/config_records.h"
#include "web/tokentest_route.h"

namespace gnss {

void RegisterAppRoutes() {
  // The routes of the station network and of the users and accounts take
  // their places in this order as those subsystems are built.
  RegisterHttpWebApiSysFuncsAccountAuth();  // route 3 of the registration order
  RegisterHttpWebApiSysFuncsReConfDis();    // "/api/web/sys/ReConfDis", "/api/web/sys/SaveConf"
  RegisterHttpWebApiSysFuncsReload();       // "/api/web/sys/reload", with the configuration lists' routes
  RegisterHttpWebApiSysFuncsTokentest();    // route 22
  // "/api/web/sys/loginSpecial"; then the three logins on the default router,
  // after all application routes.
  RegisterHttpWebApiSysFuncsLoginSpecial();
  RegisterHttpWebApiSysFuncs();
}

}  // namespace gnss
