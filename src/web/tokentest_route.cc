#include "web/tokentest_route.h"

namespace gnss {

namespace {

const Route kTokentestRoutes[] = {
    {kTokentestRoute, RouteGate::kToken,
     [](RouteCall& c) -> RouteOutcome {
       (void)OnHttpSysUserTokentest(c.user, c.rec);  // it always answers
       return std::nullopt;
     }},
};

}  // namespace

Result<int> OnHttpSysUserTokentest(const SysUserRec* user, HttpRec& rec) {
  rec.ResponseJSONValues("code", 0, "phonenumber", user != nullptr ? user->FID : std::string());
  return {0, Error()};
}

RouteGroup TokentestRoutes() {
  return kTokentestRoutes;
}

}  // namespace gnss
