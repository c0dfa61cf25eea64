#include "app/app_entry.h"

#include "web/http_start.h"
#include "web/route_table.h"

namespace gnss {

namespace {
constexpr char kListenAddr[] = "127.0.0.1:8080";
constexpr char kWebRoot[] = "webroot/";
}  // namespace

int RunCaster(int, char**) {
  CheckDefaultHttpServeMux();
  StartWebRoot("/", kWebRoot);
  StartHttpServer(kListenAddr, "", "");
  return 0;
}

}  // namespace gnss
