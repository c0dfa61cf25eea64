/*
 * Pairs one path with the token gate and a handler that echoes the caller's id.
 */
#include "web/tokentest_route.h"

#include <string>

namespace gnss {

namespace {

const Route kTokentestRoutes[] = {
    {.path = kTokentestRoute, .gate = RouteGate::kToken, .work = OnHttpSysUserTokentest},
};

}  // namespace

RouteOutcome OnHttpSysUserTokentest(RouteCall& call) {
  // A null user still answers code 0, with an empty phonenumber.
  call.rec.ResponseJSONValues("code", 0, "phonenumber", call.user != nullptr ? call.user->FID : std::string());
  return Answered{};
}

RouteGroup TokentestRoutes() {
  return kTokentestRoutes;
}

}  // namespace gnss
