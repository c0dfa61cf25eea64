/*
 * Serves a configuration request in one of two ways, chosen by whether sys_config already holds a
 * text for the configid. OnHttpSysUserConfDis checks the names, then DistributeOrCreate looks the
 * text up while holding the mutex. Without a text, AppendDataSrcEntry registers the configid and
 * CreateConfig inserts its rows and answers the project configuration. With one, DistributeConfig
 * takes the ports from it, reads the project's stations and combines both kinds of configuration.
 * The mutex covers the lookup and the "DATA-SRC" update, not the row inserts or the distribution.
 */
#include "station/conf_distribution.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "data/dao_helper.h"
#include "data/row_json.h"
#include "foundation/bytes_builder.h"
#include "foundation/logger.h"
#include "foundation/no_destructor.h"
#include "foundation/text_tools.h"
#include "station/config_records.h"
#include "station/config_template.h"
#include "station/station_records.h"
#include "station/ws_publish_clt.h"
#include "web/replies.h"

namespace gnss {

namespace {

constexpr char kConfigQuery[] = "select FConfig from sys_config where FID=?";
constexpr char kStationsQuery[] = "select * from caster_ntripsvr where FRegion like ?";
constexpr char kMsgMissingParams[] = "接口调用缺少必要参数!";

// Held from the reading of "DATA-SRC" to its writing back.
std::mutex& DataSrcMutex() {
  // Never destroyed, so a request still running while the process ends can lock it.
  static NoDestructor<std::mutex> mutex;
  return *mutex;
}

SuperValue EmptyArray() {
  auto [array, err] = NewSVFromBuf("[]");
  return array;
}

// The text parsed as a JSON array, or an empty array.
SuperValue ArrayOf(const std::string& text) {
  auto [value, err] = NewSVFromBuf(text);
  if (err || !value.IsArray()) return EmptyArray();
  return value;
}

// The configid's configuration row of sys_config, member by member.
SuperValue ConfigRecord(const std::string& fid, const AnyValue& content, const std::string& caption,
                        const std::string& conf_type) {
  SuperValue record = NewSVObject();
  record.SetKeyValues("fid", fid, "fsn", "0", "ftypeid", "VRS", "fappid", fid);
  record.SetKeyValue("fconfig", content);
  record.SetKeyValues("fcaption", caption, "fconfas", "json", "fconftype", conf_type);
  return record;
}

// num has to be "init_conf" for the call to go on. fconf is only tested for being empty: its text
// is not used, it selects publishing instead of answering.
struct ConfDisRequest {
  std::string project;
  std::string configid;
  std::string caption;
  std::string num;
  std::string apptype;
  std::string fconf;
};

// The new entry appended to "DATA-SRC" and stored back; the failure when it
// cannot be stored.
std::optional<RouteFailure> AppendDataSrcEntry(DAOHelper& dao, const std::optional<SuperValue>& dataSrc,
                                               const ConfDisRequest& q) {
  SuperValue entry = NewSVObject();
  entry.SetKeyValues("id", q.configid, "typeid", "vrs", "algid", q.configid + "-ALG", "confAs", "json", "caption",
                     q.caption, "region", q.project);
  SuperValue content = dataSrc ? CopySV(*dataSrc) : NewSVObject();
  // Missing or non-object content starts as an empty object, so the entry always has somewhere to
  // go.
  if (!content.IsObject()) content = NewSVObject();
  std::optional<SuperValue> list = content.ValueByName("list");
  if (!list || !list->IsArray()) {
    content.SetKeyValue("list", EmptyArray());
    // Fetched again after being set: the append below must reach the member inside content, since
    // content is what gets written back.
    list = content.ValueByName("list");
  }
  list->ArrayAppendValue(entry);
  const AnyValue args[] = {AnyValue(content.ToString())};
  auto [changed, err] = dao.Conn()->ExecSql("update sys_config set FConfig=? where FID='DATA-SRC'", args);
  if (err) {
    return RouteFailure(std::string(kMsgQueryFailed), "DB", "更新数据源配置异常：" + err.message());
  }
  // Only a warning: the caller goes on to insert the configuration rows even though "DATA-SRC" has
  // no row to update.
  if (changed == 0) AppLogger().Warn("未查询到DATA-SRC配置，数据源" + q.configid + "未登记到DATA-SRC！");
  return std::nullopt;
}

void CreateConfig(DAOHelper& dao, HttpRec& rec, const ConfDisRequest& q) {
  // Stored as a text: an object member would be written in its unescaped
  // form, which a caption holding a quote or a backslash turns into no JSON.
  const std::string content_text = DataSourceContentText(q.caption);
  dao.Updatetable = "sys_config";
  dao.Keyfields = "fid";
  // For configid "A1" this inserts "A1" with the content and the requested type, then "A1-ALG"
  // with an empty text and type "0". That is the type rec_atom_bsline selects at start, and it
  // skips a row whose text is still empty.
  for (const SuperValue& record :
       {ConfigRecord(q.configid, AnyValue(content_text), q.caption, q.apptype),
        ConfigRecord(q.configid + "-ALG", AnyValue(std::string()), q.configid + "运算配置", "0")}) {
    auto [written, err] = dao.InsertEx(&record, "", nullptr, nullptr);
    // The reply carries only code -1; the error text goes to the log, and a failed first insert
    // means the second is not tried.
    if (err) {
      rec.SetValues("code", -1);
      AppLogger().Warn(err.message());
      rec.ResponseAsJSON();
      return;
    }
  }
  // The ports as a later call reads them back from the stored text.
  auto [content, content_err] = NewSVFromBuf(content_text);
  std::string project_config = FillProjectTemplate(projectTemplate(), q.configid, q.project,
                                                   content_err ? "" : content.StringByName("obs-port", ""),
                                                   content_err ? "" : content.StringByName("eph-port", ""));
  rec.SetValues("list", ArrayOf(ConfigPayload(project_config)), "code", 0);
  rec.ResponseAsJSON();
}

RouteOutcome DistributeConfig(DAOHelper& dao, HttpRec& rec, const ConfDisRequest& q, const std::string& stored) {
  std::string obs_port;
  std::string eph_port;
  auto [conf, conf_err] = NewSVFromBuf(stored);
  if (!conf_err && conf.IsObject()) {
    obs_port = conf.StringByName("obs-port", "");
    eph_port = conf.StringByName("eph-port", "");
  }
  // The "#" marks keep names apart: project "P1" gives "%#P1#%", which matches a region holding
  // "#P1#" but not "#P10#".
  const AnyValue pattern[] = {AnyValue("%#" + q.project + "#%")};
  auto [rows, err] = dao.Conn()->GetRowListWithColumns(kStationsQuery, pattern);
  if (err) return QueryFailure(kStationsQuery, err);
  std::vector<std::string> columns = rows.columns;
  // The rows are read below by lower-case names, while "select *" returns the names in the table's
  // own spelling.
  for (std::string& name : columns) name = LowerAscii(name);
  // Without stations this is an object, so the loop below does not run.
  SuperValue list = rows.rows.empty() ? NewSVObject() : EmptyArray();
  if (!rows.rows.empty()) (void)JsonCopyFromRowsAndColumn2(list, rows.rows, columns);  // the columns come with the rows

  const std::string station_template = stationTemplate();
  std::string stations;
  for (int64_t i = 0; i < list.Length() && list.IsArray(); ++i) {
    SuperValue row = *list.ValueByIndex(i);
    StationFlagTexts flags{row.StringByName("fstate", ""), row.StringByName("frtcmobsrt", ""),
                           row.StringByName("frtcmephrt", ""), row.StringByName("fupposiflag", "")};
    StationTemplateNames names{q.configid, q.project, row.StringByName("fmountpoint", ""),
                               row.StringByName("fconnstring", "")};
    stations += StationPushConfig(station_template, StationPush::kAdd, flags, names);
    // The comma after the last station is stripped below, as it would make the combined text
    // invalid JSON.
    stations += ",";
  }
  std::string project_config = FillProjectTemplate(projectTemplate(), q.configid, q.project, obs_port, eph_port);
  while (!stations.empty() && stations.back() == ',') stations.pop_back();
  // When publishing, the reply's list holds the station rows as read, not the built
  // configurations.
  if (!q.fconf.empty()) {
    // Fire and forget: without a link the configuration is not kept.
    (void)PublishConfigPayload(ConfigIdTopic(q.configid), ConfigPayload(project_config));
  } else {
    // With two stations the text is [project,station1,station2]; with none it is [project].
    std::string combined = stations.empty() ? "[" + project_config + "]" : "[" + project_config + "," + stations + "]";
    auto [parsed, parse_err] = NewSVFromBuf(combined);
    if (!parse_err && parsed.IsArray()) {
      list = parsed;
    } else if (rows.rows.empty()) {
      // If the combined text does not parse, the station rows read above stay as the answer;
      // without rows the placeholder object becomes an empty array, so the caller still gets a
      // list.
      list = EmptyArray();
    }
  }
  rec.SetValues("list", list, "code", 0);
  rec.ResponseAsJSON();
  return Answered{};
}

// Filled by position: the order here must follow the members of ConfDisRequest, or values land in
// the wrong one without a compile error, as all are strings.
ConfDisRequest ConfDisRequestOf(HttpRec& rec) {
  return {rec.QryAsString("project"), rec.QryAsString("configid"), rec.QryAsString("caption"),
          rec.QryAsString("num"),     rec.QryAsString("apptype"),  rec.QryAsString("fconf")};
}

// The distribution once the request named its configuration, on a prepared
// connection of "host".
RouteOutcome DistributeOrCreate(RouteCall& call) {
  HttpRec& rec = call.rec;
  DAOHelper& dao = *call.dao;
  const ConfDisRequest q = ConfDisRequestOf(rec);
  if (q.num != "init_conf") return RouteFailure("调用参数异常！！");
  std::string stored;
  {
    // A unique_lock because the creation path releases it early, before the inserts and the reply.
    std::unique_lock<std::mutex> lock(DataSrcMutex());
    auto [dataSrc, err] = fid_get_config("FConfig", kDataSrcId);
    if (err) return LookupFailure(err);
    const AnyValue key[] = {AnyValue(q.configid)};
    auto [row, query_err] = dao.GetFirstRow(kConfigQuery, key);
    if (query_err) return QueryFailure(kConfigQuery, query_err);
    if (row && !row->empty()) stored = (*row)[0].AsString("");
    // No row and a row with an empty text both lead to creation.
    if (stored.empty()) {
      if (std::optional<RouteFailure> failure = AppendDataSrcEntry(dao, dataSrc, q)) return *failure;
      lock.unlock();
      CreateConfig(dao, rec, q);
      return Answered{};
    }
  }
  return DistributeConfig(dao, rec, q, stored);
}

RouteOutcome OnHttpSysUserConfDis(RouteCall& call) {
  const ConfDisRequest q = ConfDisRequestOf(call.rec);
  if (q.project.empty() || q.configid.empty() || q.caption.empty()) return RouteFailure(kMsgMissingParams);
  // Checked before a connection is taken: a request without its names holds none.
  return OnConnection(kHostSource, call, DistributeOrCreate);
}

// No data_source is named here, since the handler takes the connection itself through
// OnConnection.
const Route kConfDisRoutes[] = {
    {.path = kConfDisRoute,
     .gate = RouteGate::kInternalKey,
     .work = OnHttpSysUserConfDis,
     .headers = RouteHeaders::kNone,
     .refusal = kMsgMissingParams},
};

}  // namespace

std::string DataSourceContentText(std::string_view caption) {
  // The ports are fixed for a new configuration; later calls use whatever the stored text then
  // holds.
  return BuildJSONString("caption", caption, "obs-port", 7001, "eph-port", 7002);
}

RouteGroup ConfDisRoutes() {
  return kConfDisRoutes;
}

}  // namespace gnss
