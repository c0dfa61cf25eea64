#include "app/app_entry.h"

#include <string>
#include <vector>

#include "accounts/fees.h"
#include "app/app_routes.h"
#include "app/app_settings.h"
#include "app/process_end.h"
#include "data/app_config.h"
#include "data/command_flags.h"
#include "data/data_source.h"
#include "data/db_conn.h"
#include "data/proj_start.h"
#include "dbres/db_comm_res.h"
#include "foundation/block_counter.h"
#include "foundation/crypto_init.h"
#include "foundation/file_helpers.h"
#include "foundation/logger.h"
#include "foundation/memory_give_back.h"
#include "foundation/no_destructor.h"
#include "foundation/panic.h"
#include "foundation/plain_log.h"
#include "http/route_table.h"
#include "http/websocket_dial.h"
#include "station/baseline_intake.h"
#include "station/config_records.h"
#include "station/ws_publish_clt.h"
#include "web/db_write_queues.h"
#include "web/dbblock_route.h"
#include "web/http_start.h"
#include "web/route_form.h"
#include "web/session_token.h"
#include "ws/ws_http_service.h"

namespace gnss {

namespace {

constexpr int kDBConnTokens = 40;
constexpr char kWebRoot[] = "webroot/";
constexpr char kHubRoute[] = "/ws/mq";

// The topic hub on the default router, made by the package start.
WsHttpService& AppHub() {
  static NoDestructor<std::shared_ptr<WsHttpService>> hub(NewWsHttpService(kHubRoute));
  return **hub;
}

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
  (void)AppHub();
}

// The texts of the array at the path; none when it is missing or no array.
std::vector<std::string> ConfigTexts(const SuperValue& config, std::string_view path) {
  std::vector<std::string> texts;
  std::optional<SuperValue> list = config.ValueByPath(path);
  if (!list || !list->IsArray()) return texts;
  list->Range([&](std::string_view, SuperValue& item) {
    AnyValue value = item.Variant();
    if (value.IsText()) texts.push_back(value.AsText());
    return true;
  });
  return texts;
}

std::string JoinTexts(const std::vector<std::string>& texts) {
  std::string text;
  for (const std::string& part : texts) {
    if (!text.empty()) text += ", ";
    text += part;
  }
  return text;
}

std::string ConfigCandidatesText() {
  return JoinTexts(ConfigFileCandidates(ExtractFileNameWithOutPathAndExt(ExecutablePath()), GetExecuteFileDirectory()));
}

// Without its data sources every database route fails, and the casters'
// reports with them: the start says which file it read and what it holds,
// or why it holds no data source, and then ends (false).
bool LoadDataSources() {
  std::string file;
  auto [count, err] = LoadDataSourceConfigFromAnywhere(&file);
  if (err && file.empty()) {
    AppLogger().Errf("%s 查找过:%s", err.message(), JoinTexts(DataSourceConfigCandidates(GetExecuteFileDirectory())));
    return false;
  }
  if (err) {
    AppLogger().Errf("%s", err.message());  // it names the file
    return false;
  }
  const std::vector<std::string> ids = DataSourceIds();
  if (ids.empty()) {
    AppLogger().Errf("配置文件[%s]中没有数据源", file);
    return false;
  }
  AppLogger().Infof("数据源:%s", JoinTexts(ids));
  return true;
}

// The end of a start whose registration found its path held: a route held
// twice would never be reached.
int RouteRefused(const Error& err) {
  AppLogger().Errf("应用路由注册失败:%s", err.message());
  return kExitStartFailed;
}

}  // namespace

BlockCounter& DBConnBlock() {
  static NoDestructor<BlockCounter> block(kDBConnTokens);
  return *block;
}

int RunCaster(int argc, char** argv) {
  BlockStopSignals();  // before any thread starts: only the watcher takes them
  // Start-up step 3, the command-line flags declared, then the command line
  // read, ahead of step 1: the usage of "-help" and of an unknown option
  // reaches the terminal, not the fatal-dump file.
  CmdFlagPrepareUUIDFile();
  ParseCommandLine(argc, argv);
  // Before any library touches OpenSSL, so workers that end while the
  // process ends still free their per-thread state.
  if (!InitCryptoLibrary()) PlainLog("OpenSSL could not be set up");
  AppPackageStart();

  // Start-up step 1: standard error into the fatal-dump file, the logger
  // from "log.xml".
  StartProj();
  // Start-up step 2: DeferProj runs at every end from here on: EndProcess
  // after the return, or the stop-signal watcher.
  WatchStopSignals();

  // Start-up step 4: the application configuration; without one the
  // process cannot go on.
  std::optional<SuperValue> config = LoadConfigFromAnyWhere();
  if (!config) {
    AppLogger().Errf("没有找到应用配置文件:%s", ConfigCandidatesText());
    return kExitStartFailed;
  }
  // One not of the documented shape ("http" a text, say) would run without
  // a listener or a key and say nothing: the start ends instead.
  if (Error err = CheckAppConfig(*config, AppConfigFile())) {
    AppLogger().Errf("%s", err.message());
    return kExitStartFailed;
  }
  for (const std::string& line : AppSettingComplaints(*config)) AppLogger().Warn(line);
  InitTokenKey();  // the token key setting of the configuration
  // Any address may try internal keys: the operator hears at start of one
  // that is short enough to be found.
  if (std::string line = ShortInternalKeyWarning(AppConfigString(kInternalKeySetting, "")); !line.empty()) {
    AppLogger().Warn(line);
  }
  // A price no customer can pay refuses its package's every opening and
  // renewal: the operator hears of it at start, not from the customers.
  for (const std::string& line : UnpayablePackagePrices(PackagePricesSetting())) AppLogger().Warn(line);
  // The bound of the fatal-dump file, which takes standard error from step 1 on.
  ConfigFatalRecMaxSize(IntSettingOf(*config, kFatalDumpMaxBytesSetting));
  // What the allocator holds free after a burst goes back to the system.
  StartMemoryGiveBack();
  // What may wait to be written to one hub connection; the hub takes
  // connections only once the server runs (step 16).
  AppHub().ConfigSendBudget(static_cast<std::size_t>(IntSettingOf(*config, kWsSendBudgetSetting)));
  // Who may connect to the hub (with "internal-key" set: the key's holders
  // and the pages of "ws-origins"), and the channels its peers may hold.
  // Wrong keys count against an address at the hub and the routes alike.
  AppHub().ConfigAccess(AppConfigString(kInternalKeySetting, ""), ConfigTexts(*config, kWsOriginsSetting),
                        InternalKeyGuard());
  AppHub().ConfigChannelBounds(IntSettingOf(*config, kWsMaxChannelsSetting),
                               IntSettingOf(*config, kWsMaxHubChannelsSetting));

  // How long the DB write queues may drain at a stop signal.
  ConfigStopDrainLimit(kSecond * IntSettingOf(*config, kStopDrainSecondsSetting));
  // How long a statement waits for a table or row lock (the server's own
  // bound for table locks is a day or a year).
  ConfigDbLockWait(kSecond * IntSettingOf(*config, kDbLockWaitSecondsSetting));
  // How long a statement waits for a server that has stopped answering.
  ConfigDbIoTimeout(kSecond * IntSettingOf(*config, kDbIoTimeoutSecondsSetting));

  // Start-up step 5: the data sources of "datasource.config.json"; a file
  // that gives none ends the start, as a service without them would refuse
  // every report while its web root answered.
  if (!LoadDataSources()) return kExitStartFailed;

  // The service's own topic clients (this step's and the collector of step
  // 13) often dial the hub this service serves: they trust its certificate
  // beside the system store, so a self-signed or private-CA one works too.
  if (std::string cert = config->StringByPath("http.ssl-certfile", ""); !cert.empty()) {
    if (Error err = TrustForDials(cert)) AppLogger().Warnf("话题客户端无法信任本服务的证书:%s", err.message());
  }
  // Start-up step 6: the publishing topic client wsPublishClt for "ws-url".
  StartWsCltService();

  // Start-up step 7: the application's route table, mounted at "/".
  CheckDefaultHttpServeMux();
  // Start-up step 8: the limit of open database connections.
  ConfigDBConnBlock(&DBConnBlock());
  // Start-up step 9: the six DB write queues.
  StartDBQueue();
  // Start-up step 10: the status page "/debug/dbblock". This and every later
  // registration passes the paths held before it (the hub's "/ws/mq" first).
  if (Error err = RegisterHttpDebugDBBlock(DBConnBlock())) return RouteRefused(err);

  // Start-up step 11: the station network's configuration templates and
  // Redis address from sys_config; a failed load is logged and the process
  // goes on with the texts it has (the reload route can try again).
  (void)LoadDataSrcConf();
  // Start-up step 12: the station network's Redis subscriptions, on a thread
  // of their own so a slow database or Redis server holds up nothing else.
  GoFunc2(rec_atom_bsline);

  // Start-up step 13: the application routes, in their registration order.
  if (Error err = RegisterAppRoutes()) return RouteRefused(err);

  // Start-up step 14: the static files of "webroot/" under "/".
  if (Error err = StartWebRoot("/", kWebRoot)) return RouteRefused(err);
  // Start-up step 15: "app.res", "/api/sys/res/update" and "/api/web/".
  if (Error err = RegisterDBCommFunc()) return RouteRefused(err);

  // Start-up step 16: the HTTP(S) server, on this thread until it stops.
  // One that cannot listen ends the start as a failure (logged already), so
  // a supervisor that restarts on failure sees it.
  if (RunHttpSvrFromConf(*config, AppKeyedBodyPath).err) return kExitNoListener;
  // Start-up step 17: the return, after which EndProcess runs DeferProj.
  return 0;
}

}  // namespace gnss
