#include "station/config_lists.h"

#include <optional>
#include <string>

#include "data/dao_helper.h"
#include "data/row_json.h"
#include "foundation/logger.h"
#include "foundation/plain_log.h"
#include "foundation/value_convert.h"
#include "station/config_records.h"
#include "web/replies.h"

namespace gnss {

namespace {

// Lists only the rows typed exactly "vrs": the column's collation would
// also take "VRS" and "Vrs".
constexpr char kConfListSql[] =
    "select FID, FTypeID, FAppID, fcaption, fconfas from sys_config where BINARY FTypeID='vrs'";

// The switch key guards the station switch of the outside services and
// never leaves the database through these routes: its row is excluded under
// the column's own collation, so no spelling that the table takes for its
// id (another letter case, trailing blanks) reaches it.
const std::string& ConfigOfIdSql() {
  static const std::string sql =
      "select FConfig from sys_config where FID=? and FID<>'" + std::string(kSwitchKeyId) + "'";
  return sql;
}

constexpr char kStationsSql[] =
    "select fantnam as antnam, fantnamh as antnamh, fdatafmt as datafmt, fid as id, flastuptime as lastuptime, "
    "fmountpoint as mountpoint, fntripsvrtype as ntripsvrtype, fntripsvrtypeconfig as ntripsvrtypeconfig, "
    "foffsetcgcs2000 as offset_cgcs2000_2000, foffsetitrf2008 as offset_itrf2008_2016, "
    "foffsetitrf2014 as offset_itrf2014_2020, foffsetwgs84 as offset_wgs84_2005, fposiheight as posiheight, "
    "fposilat as posilat, fposilng as posilng, fposix as posix, fposiy as posiy, fposiz as posiz, "
    "fsubnet as subnet, fupposiflag as upposiflag, fstate "
    "from caster_ntripsvr where FRegion like ? and FState='1' and FPosiX<>0";

// The stored text of the record, the switch key's excepted; none for no row.
Result<std::optional<std::string>> ConfigText(DAOHelper& dao, const std::string& id) {
  const AnyValue args[] = {AnyValue(id)};
  auto [row, err] = dao.GetFirstRow(ConfigOfIdSql(), args);
  if (err) return {std::nullopt, std::move(err)};
  if (!row) return {std::nullopt, Error()};
  return {row->empty() ? std::string() : (*row)[0].AsString(""), Error()};
}

RouteOutcome ConfList(DAOHelper& dao, HttpRec& rec) {
  auto [result, err] = dao.Conn()->GetRowListWithColumns(kConfListSql);
  if (err) return QueryFailure(kConfListSql, err);
  if (result.rows.empty()) {
    ReplyEmptyList(rec);
    return Answered{};
  }
  SuperValue list = rec.Resp.ForceArrayByPath("list");
  (void)JsonCopyFromRowsAndColumn2(list, result.rows, result.columns);  // the columns are the statement's own
  rec.SetValues("code", 0);
  rec.ResponseAsJSON();
  return Answered{};
}

RouteOutcome ChooseConf(DAOHelper& dao, HttpRec& rec) {
  const std::string confid = rec.QryAsString("confid");
  auto [text, err] = ConfigText(dao, confid);
  if (err) return QueryFailure(ConfigOfIdSql(), err);
  if (!text || text->empty()) {
    PrintStdoutLine("没有");
    return RouteFailure(std::string(kMsgNotFound));
  }
  auto [parsed, parse_err] = NewSVFromBuf(*text);
  if (parse_err) {
    rec.SetValues("list", *text, "code", 0);
  } else {
    rec.SetValues("list", parsed, "code", 0);
  }
  rec.ResponseAsJSON();
  return Answered{};
}

RouteOutcome OnHttpSysUserConfigList(RouteCall& call) {
  const std::string num = call.rec.QryAsString("num");
  if (num == "conf_list") return ConfList(*call.dao, call.rec);
  if (num == "choose_conf") return ChooseConf(*call.dao, call.rec);
  call.rec.ResponseJSONValues("code", 0);
  return Answered{};
}

RouteOutcome OnHttpSysUserAlgorithmConf(RouteCall& call) {
  HttpRec& rec = call.rec;
  DAOHelper& dao = *call.dao;
  const std::string id = rec.QryAsString("id");
  const std::string region = rec.QryAsString("region");
  auto [text, err] = ConfigText(dao, id);
  if (err) return LookupFailure(err);
  std::optional<SuperValue> config;
  if (text) {
    auto [parsed, parse_err] = NewSVFromBuf(*text);
    if (!parse_err) config = parsed;
  }
  // The stations are set into the configuration as a member: a text that
  // is no JSON object counts as no configuration.
  if (!config || !config->IsObject()) return RouteFailure("未查询到FID为" + id + "的配置!");
  const AnyValue args[] = {AnyValue("%#" + region + "#%")};
  auto [stations, query_err] = dao.Conn()->GetRowListWithColumns(kStationsSql, args);
  if (query_err) return QueryFailure(kStationsSql, query_err);
  if (stations.rows.empty()) {
    rec.ResponseJSONValues("code", 16, "msg", "未查询到所属项目为" + region + "且已激活的源节点！");
    return Answered{};
  }
  auto [sta, array_err] = NewSVFromBuf("[]");
  (void)array_err;  // a constant text
  (void)JsonCopyFromRowsAndColumnWithCb3(
      sta, stations.rows, stations.columns,
      [](SuperValue&, std::string& name, AnyValue& value, const SqlRow&, bool&) { onAlgorithmConfRow(name, value); });
  config->SetKeyValue("sta", sta);
  rec.SetValues("data", *config, "code", 0);
  rec.ResponseAsJSON();
  return Answered{};
}

}  // namespace

void onAlgorithmConfRow(std::string& name, AnyValue& value) {
  if (name == "fstate") {
    name = "enabled";
    value = AnyValue(GetStrValue(value, "") != "0");
    return;
  }
  if (name == "offset_cgcs2000_2000" || name == "offset_itrf2008_2016" || name == "offset_itrf2014_2020" ||
      name == "offset_wgs84_2005") {
    const std::string text = GetStrValue(value, "");
    size_t blanks = 0;
    for (char c : text) blanks += c == ' ' ? 1 : 0;
    if (blanks < 2) value = AnyValue(std::string("0 0 0"));
  }
}

namespace {

RouteOutcome OnHttpSysUserReload(RouteCall& call) {
  StepResult loaded = LoadDataSrcConf();
  if (!loaded.ok) return RouteFailure(loaded.message);
  call.rec.SetValues("code", 0);
  call.rec.ResponseAsJSON();
  return Answered{};
}

// These three have no parameter error of their own: a request without the
// key gets no reply.
const Route kConfigListRoutes[] = {
    {.path = kConfigListRoute,
     .gate = RouteGate::kInternalKey,
     .work = OnHttpSysUserConfigList,
     .headers = RouteHeaders::kNone,
     .data_source = kHostSource},
};

const Route kAlgorithmConfRoutes[] = {
    {.path = kAlgorithmConfRoute,
     .gate = RouteGate::kInternalKey,
     .work = OnHttpSysUserAlgorithmConf,
     .headers = RouteHeaders::kNone,
     .data_source = kHostSource},
    {.path = kReloadRoute,
     .gate = RouteGate::kInternalKey,
     .work = OnHttpSysUserReload,
     .headers = RouteHeaders::kNone},
};

}  // namespace

RouteGroup ConfigListRoutes() {
  return kConfigListRoutes;
}

RouteGroup AlgorithmConfRoutes() {
  return kAlgorithmConfRoutes;
}

}  // namespace gnss
