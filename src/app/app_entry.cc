#include "app/app_entry.h"

#include <string>
#include <vector>

#include "app/app_routes.h"
#include "app/process_end.h"
#include "data/app_config.h"
#include "data/command_flags.h"
#include "data/data_source.h"
#include "data/db_conn.h"
#include "data/proj_start.h"
#include "dbres/db_comm_res.h"
#include "foundation/block_counter.h"
#include "foundation/file_helpers.h"
#include "foundation/logger.h"
#include "foundation/no_destructor.h"
#include "http/route_table.h"
#include "station/ws_publish_clt.h"
#include "web/db_write_queues.h"
#include "web/dbblock_route.h"
#include "web/http_start.h"
#include "web/session_token.h"
#include "ws/ws_http_service.h"

namespace gnss {

namespace {

constexpr int kDBConnTokens = 40;
constexpr char kWebRoot[] = "webroot/";
constexpr char kHubRoute[] = "/ws/mq";

// The application's package start: the process-wide objects that exist
// before the process start.
void AppPackageStart() {
  // The six DB write queues, unconfigured until StartDBQueue.
  (void)mainDbExecQueue();
  (void)logsDbExecQueue();
  (void)logDbQueue();
  (void)mainDbQueue();
  (void)zevirivDbQueue();
  (void)zevirivDbExecQueue();
  (void)tokenEpoch();
  // The topic hub on the default router.
  static NoDestructor<std::shared_ptr<WsHttpService>> hub(NewWsHttpService(kHubRoute));
  (void)hub;
}

std::string ConfigCandidatesText() {
  std::string text;
  for (const std::string& path :
       ConfigFileCandidates(ExtractFileNameWithOutPathAndExt(ExecutablePath()), GetExecuteFileDirectory())) {
    if (!text.empty()) text += ", ";
    text += path;
  }
  return text;
}

}  // namespace

BlockCounter& DBConnBlock() {
  static NoDestructor<BlockCounter> block(kDBConnTokens);
  return *block;
}

int RunCaster(int argc, char** argv) {
  BlockStopSignals();  // before any thread starts: only the watcher takes them
  AppPackageStart();

  StartProj();  // 1
  // 2: DeferProj runs at every end from here on: EndProcess after the return,
  // or the stop-signal watcher.
  WatchStopSignals();

  CmdFlagPrepareUUIDFile();  // 3
  ParseCommandLine(argc, argv);

  std::optional<SuperValue> config = LoadConfigFromAnyWhere();  // 4
  if (!config) {
    AppLogger().Errf("没有找到应用配置文件:%s", ConfigCandidatesText());
    return 1;
  }
  InitTokenKey();  // the token key setting of the configuration

  (void)LoadDataSourceConfigFromAnywhere();  // 5: a missing source fails at its first use

  StartWsCltService();  // 6: wsPublishClt for "ws-url"

  CheckDefaultHttpServeMux();        // 7
  ConfigDBConnBlock(&DBConnBlock());  // 8
  StartDBQueue();                     // 9
  RegisterHttpDebugDBBlock(DBConnBlock());  // 10

  RegisterAppRoutes();  // 13

  StartWebRoot("/", kWebRoot);  // 14
  RegisterDBCommFunc();         // 15: "app.res", "/api/sys/res/update", "/api/web/"

  StartHttpSvrFromConfEx(*config);  // 16
  return 0;                         // 17
}

}  // namespace gnss
