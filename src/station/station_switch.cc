#include "station/station_switch.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/dao_helper.h"
#include "data/kept_conns.h"
#include "foundation/attempt_limit.h"
#include "foundation/logger.h"
#include "foundation/no_destructor.h"
#include "foundation/text_tools.h"
#include "station/config_records.h"
#include "station/station_records.h"
#include "station/ws_publish_clt.h"
#include "web/replies.h"

namespace gnss {

namespace {

constexpr char kMsgNoIdOrToken[] = "缺少源节点名称或token!";
constexpr char kMsgNoActionNorVal[] = "参数action和参数val不能同时为空!";
constexpr char kMsgKeyLookup[] = "数据库查询key异常!";
constexpr char kMsgWrongKey[] = "please input correct key!";
constexpr char kMsgNoProjectEntry[] = "DATA-SRC匹配所属项目失败!";
constexpr char kMsgWriteFailed[] = "更新源节点时出现了异常!";

// The wrong switch keys per client address.
KeyGuard& SwitchKeyGuard() {
  static NoDestructor<KeyGuard> guard("基站开关key");
  return *guard;
}

// The stored switch key; none when the record is missing, unreadable or no
// JSON. A record without "key" gives the empty key. Read on a kept
// connection: every request with a token reads it, so a guess must not make
// the process dial the database.
std::optional<std::string> StoredSwitchKey() {
  const AnyValue args[] = {AnyValue(kSwitchKeyId)};
  KeptRead found = FirstRowOnKeptConn(kHostSource, "select FConfig from sys_config where FID=?", args);
  if (found.open_err) {
    AppLogger().WarnTypef("DB", "连接数据库时出现了异常：%s", found.open_err.message());
    return std::nullopt;
  }
  if (found.err) {
    AppLogger().WarnTypef("DB", "数据库查询异常：%s", found.err.message());
    return std::nullopt;
  }
  if (!found.row || found.row->empty()) return std::nullopt;
  auto [content, err] = NewSVFromBuf((*found.row)[0].AsString(""));
  if (err) return std::nullopt;
  if (!content.IsObject()) return std::string();
  return content.StringByName("key", "");
}

std::string CellText(const SqlRow& row, size_t i) {
  return i < row.size() ? row[i].AsString("") : std::string();
}

// Publishes the station's switched configuration to each of its projects in
// order; the failure once a project cannot be served, so that nothing is
// written.
std::optional<RouteFailure> PublishToProjects(const std::string& id, const std::string& action, const std::string& val,
                                              const std::string& fregion, const std::string& connstring,
                                              const StoredSwitchFlags& stored) {
  for (const std::string& project : StationProjects(fregion)) {
    // Read anew for every project: an entry added meanwhile is used at once.
    auto [dataSrc, err] = fid_get_config("FConfig", kDataSrcId);
    if (err) return LookupFailure(err);
    if (!dataSrc) return RouteFailure(std::string(kMsgNoDataSrc));
    std::optional<std::string> configid = SwitchConfigIdOfProject(*dataSrc, project);
    if (!configid || configid->empty()) return RouteFailure(kMsgNoProjectEntry);
    // Each project takes the template as it stands at its turn.
    const std::string template_text = stationTemplate();
    PublishStationConfig({*configid, project, id, connstring}, [&](const StationTemplateNames& names) {
      return StationSwitchConfig(template_text, action, val, stored, names);
    });
  }
  return std::nullopt;
}

// Sets one column of the station's row to the request's text; the failure
// when the write failed.
std::optional<RouteFailure> WriteColumn(DAOHelper& dao, const char* sql, const std::string& value,
                                        const std::string& id) {
  const AnyValue args[] = {AnyValue(value), AnyValue(id)};
  auto [rows, err] = dao.Conn()->ExecSql(sql, args);
  if (err) return RouteFailure(kMsgWriteFailed, "DB", "更新源节点时出现了异常：" + err.message());
  return std::nullopt;
}

// The switch once the key was accepted, on a prepared connection of "host".
RouteOutcome SwitchStation(RouteCall& call) {
  HttpRec& rec = call.rec;
  DAOHelper& dao = *call.dao;
  const std::string id = rec.QryAsString("id");
  const std::string action = rec.QryAsString("action");
  const std::string val = rec.QryAsString("val");
  SqlRow row =
      getFirstrow("FRegion,FConnString,FRtcmEphRT,FUpPosiFlag,FState,FRtcmObsRT", "caster_ntripsvr", "FMountPoint", id);
  if (row.empty()) return RouteFailure(std::string(kMsgNoSuchStation));
  StoredSwitchFlags stored{CellText(row, 4), CellText(row, 5), CellText(row, 2), CellText(row, 3)};
  if (std::optional<RouteFailure> failure =
          PublishToProjects(id, action, val, CellText(row, 0), CellText(row, 1), stored)) {
    return *failure;
  }
  if (!action.empty()) {
    if (std::optional<RouteFailure> failure =
            WriteColumn(dao, "update caster_ntripsvr set FRtcmObsRT=? where FMountPoint=?", action, id)) {
      return *failure;
    }
  }
  if (!val.empty()) {
    if (std::optional<RouteFailure> failure =
            WriteColumn(dao, "update caster_ntripsvr set FState=? where FMountPoint=?", val, id)) {
      return *failure;
    }
  }
  rec.ResponseJSONValues("code", 0, "msg", "success!");
  return Answered{};
}

RouteOutcome OnHttpSysUserStartORStopBRDC(RouteCall& call) {
  HttpRec& rec = call.rec;
  const std::string id = rec.QryAsString("id");
  const std::string action = rec.QryAsString("action");
  const std::string val = rec.QryAsString("val");
  const std::string token = rec.QryAsString("token");
  if (id.empty() || token.empty()) return RouteFailure(kMsgNoIdOrToken);
  if (action.empty() && val.empty()) return RouteFailure(kMsgNoActionNorVal);
  const std::string host = ClientHostOf(rec);
  if (!SwitchKeyGuard().Allowed(host)) return RouteFailure(std::string(kMsgKeyTooManyFailures));
  std::optional<std::string> key = StoredSwitchKey();
  if (!key) return RouteFailure(kMsgKeyLookup);
  if (!SwitchKeyMatches(token, *key)) {
    SwitchKeyGuard().Failed(host);
    return RouteFailure(kMsgWrongKey);
  }
  return OnConnection(kHostSource, call, SwitchStation);
}

// "1" or "0" as they are; none for any other text.
std::optional<std::string> Flag(std::string_view text) {
  if (text == "1" || text == "0") return std::string(text);
  return std::nullopt;
}

}  // namespace

bool SwitchKeyMatches(std::string_view token, std::string_view key) {
  return !key.empty() && ConstantTimeEquals(token, key);
}

std::optional<std::string> SwitchConfigIdOfProject(const SuperValue& dataSrc, std::string_view project) {
  return ConfigIdOfRegion(dataSrc, project);
}

TemplateValues StationSwitchLeading(std::string_view action, std::string_view val, const StoredSwitchFlags& stored,
                                    const StationTemplateNames& names) {
  TemplateValues leading{StationIdPullValue(names)};
  const std::string_view state = val.empty() ? std::string_view(stored.state) : val;
  if (state == "1" || state == "0") {
    TemplateValues types = StationTypeValues(state == "1");
    leading.insert(leading.end(), types.begin(), types.end());
  }
  if (action.empty()) {
    leading.emplace_back("$obsflag$", stored.obs);
  } else if (std::optional<std::string> obs = Flag(action)) {
    leading.emplace_back("$obsflag$", *obs);
  }
  if (std::optional<std::string> eph = Flag(stored.eph)) leading.emplace_back("$ephflag$", *eph);
  if (std::optional<std::string> posi = Flag(stored.posi)) leading.emplace_back("$rtcmposiflag$", *posi);
  return leading;
}

std::string StationSwitchConfig(std::string_view template_text, std::string_view action, std::string_view val,
                                const StoredSwitchFlags& stored, const StationTemplateNames& names) {
  return FillStationTemplate(template_text, StationSwitchLeading(action, val, stored, names), names);
}

namespace {

const Route kStartORStopBRDCRoutes[] = {
    {.path = kStartORStopBRDCRoute,
     .gate = RouteGate::kInternalKey,
     .work = OnHttpSysUserStartORStopBRDC,
     .headers = RouteHeaders::kNone,
     .refusal = kMsgNoIdOrToken},
};

}  // namespace

RouteGroup StartORStopBRDCRoutes() {
  return kStartORStopBRDCRoutes;
}

}  // namespace gnss
