#include "web/tokentest_route.h"

#include "foundation/panic.h"
#include "web/proj_handle.h"

namespace gnss {

Result<int> OnHttpSysUserTokentest(const SysUserRec* user, HttpRec& rec) {
  PanicHandler([&] {
    rec.ResponseJSONValues("code", 0, "phonenumber", user != nullptr ? user->FID : std::string());
  });
  return {0, Error()};
}

void RegisterHttpWebApiSysFuncsTokentest() {
  ProjHandleTokenFunc(std::string(kTokentestRoute), OnHttpSysUserTokentest);
}

}  // namespace gnss
