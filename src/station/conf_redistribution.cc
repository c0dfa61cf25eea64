#include "station/conf_redistribution.h"

#include <memory>
#include <string>

#include "data/dao_helper.h"
#include "foundation/logger.h"
#include "station/config_records.h"
#include "station/config_template.h"
#include "station/data_src_conf_dis.h"
#include "station/ws_publish_clt.h"
#include "web/replies.h"

namespace gnss {

namespace {

constexpr char kParamError[] = "区域网关接口调用参数异常!";

RouteFailure ParamFailure() {
  return RouteFailure(kParamError, "DB", "区域网关接口调用参数异常！！");
}

// Whether the database takes the id for the switch key's record id. The id
// is compared under the collation of sys_config's key column (a union with
// that column gives the bound value its collation), so a spelling that the
// table would match, in another case or with trailing blanks, is caught too.
Result<bool> IsSwitchKeyId(DBConn& conn, const std::string& id) {
  std::string sql =
      "select count(*) from (select FID as k from sys_config where 1=0 union all select ?) ids where ids.k='";
  sql += kSwitchKeyId;
  sql += "'";
  const AnyValue args[] = {AnyValue(id)};
  auto [row, err] = conn.GetFirstRow(sql, args);
  if (err) return {false, std::move(err)};
  return {row && !row->empty() && (*row)[0].AsInt64(0) > 0, Error()};
}

RouteOutcome OnHttpSysUserReConfDis(RouteCall& call) {
  HttpRec& rec = call.rec;
  DAOHelper& dao = *call.dao;
  std::string configid = rec.QryAsString("configid");
  std::string caption = rec.QryAsString("caption");
  std::string apptype = rec.QryAsString("apptype");
  if (configid.empty() || caption.empty() || apptype.empty()) return ParamFailure();
  // The switch key guards the station switch of the outside services; it
  // never leaves the database through this route, and no record of its id
  // is registered here.
  auto [is_switch_key, key_err] = IsSwitchKeyId(*dao.Conn(), configid);
  if (key_err) return LookupFailure(key_err);
  if (is_switch_key) return ParamFailure();
  auto [stored, err] = fid_get_config("FConfig", configid);
  if (err) return LookupFailure(err);
  if (stored) {
    rec.SetValues("list", CopySV(*stored), "code", 0);
    rec.ResponseAsJSON();
    return Answered{};
  }
  SuperValue record = NewSVObject();
  record.SetKeyValues("fid", configid, "ftypeid", "VRS", "fcaption", caption, "fconfas", "json", "fconftype", apptype);
  dao.Updatetable = "sys_config";
  auto [written, insert_err] = dao.Insert(record);
  if (insert_err) {
    return RouteFailure(std::string(kMsgInsertFailed), "DB", "查询区域配置接口调用异常：" + insert_err.message());
  }
  rec.ResponseJSONValues("code", 0);
  return Answered{};
}

RouteOutcome OnHttpSysUserSaveConf(RouteCall& call) {
  HttpRec& rec = call.rec;
  DAOHelper& dao = *call.dao;
  std::string fid = rec.QryAsString("fid");
  std::string fconf = rec.QryAsString("fconf");
  const AnyValue key[] = {AnyValue(fid)};
  auto [row, err] = dao.GetFirstRow("select fconftype from sys_config where FID=?", key);
  if (err) return RouteFailure("数据源配置查询异常：" + err.message(), "DB", "数据源配置查询异常：" + err.message());
  if (!row) {
    AppLogger().Warn("未查询到此fid的配置！");
    return RouteFailure("未查询到此fid的配置！");
  }
  std::string conf_type = row->empty() ? std::string() : (*row)[0].AsString("");
  // Published first: the processing services learn of the change even when
  // the save below fails.
  switch (SaveConfPublishOf(conf_type)) {
    case SaveConfPublish::kProjectConfig:
      (void)DateSRCConfDis(fid, fconf);  // its failures are logged; the text is saved all the same
      break;
    case SaveConfPublish::kProjectTopic:
      if (std::shared_ptr<WsHttpClt> client = wsPublishClt()) {
        (void)client->innerPublishMessage(ProjectTopic(fid), AnyValue(fconf));  // fire and forget
      }
      break;
    case SaveConfPublish::kNone:
      break;
  }
  const AnyValue update[] = {AnyValue(fconf), AnyValue(fid)};
  auto [changed, update_err] = dao.Conn()->ExecSql("update sys_config set FConfig=? where FID=?", update);
  if (update_err) return DatabaseFailure("更新失败!" + update_err.message(), update_err);
  rec.ResponseJSONValues("code", 0);
  return Answered{};
}

const Route kReConfDisRoutes[] = {
    {.path = kReConfDisRoute,
     .gate = RouteGate::kInternalKey,
     .work = OnHttpSysUserReConfDis,
     .headers = RouteHeaders::kNone,
     .refusal = kParamError,
     .data_source = kHostSource},
    {.path = kSaveConfRoute, .gate = RouteGate::kOperator, .work = OnHttpSysUserSaveConf, .data_source = kHostSource},
};

}  // namespace

SaveConfPublish SaveConfPublishOf(std::string_view conf_type) {
  if (conf_type == "1" || conf_type == "4") return SaveConfPublish::kProjectConfig;
  if (conf_type == "2" || conf_type == "3") return SaveConfPublish::kProjectTopic;
  return SaveConfPublish::kNone;
}

RouteGroup ReConfDisRoutes() {
  return kReConfDisRoutes;
}

}  // namespace gnss
