#include "station/config_lists.h"

#include <cstdio>
#include <optional>
#include <string>

#include "data/dao_helper.h"
#include "data/row_json.h"
#include "foundation/logger.h"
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

constexpr char kMsgLookupError[] = "查询区域配置方法调用异常!";

void WarnQuery(std::string_view sql, const Error& err) {
  AppLogger().WarnTypef("SQL", "SQL(%s)执行异常:%s", sql, err.message());
}

// The stored text of the record, the switch key's excepted; none for no row.
Result<std::optional<std::string>> ConfigText(DAOHelper& dao, const std::string& id) {
  const AnyValue args[] = {AnyValue(id)};
  auto [row, err] = dao.GetFirstRow(ConfigOfIdSql(), args);
  if (err) return {std::nullopt, std::move(err)};
  if (!row) return {std::nullopt, Error()};
  return {row->empty() ? std::string() : (*row)[0].AsString(""), Error()};
}

void ConfList(DAOHelper& dao, HttpRec& rec) {
  auto [result, err] = dao.Conn()->GetRowListWithColumns(kConfListSql);
  if (err) {
    WarnQuery(kConfListSql, err);
    ReplyQueryFailed(rec);
    return;
  }
  if (result.rows.empty()) {
    ReplyEmptyList(rec);
    return;
  }
  SuperValue list = rec.Resp.ForceArrayByPath("list");
  (void)JsonCopyFromRowsAndColumn2(list, result.rows, result.columns);  // the columns are the statement's own
  rec.SetValues("code", 0);
  rec.ResponseAsJSON();
}

void ChooseConf(DAOHelper& dao, HttpRec& rec) {
  const std::string confid = rec.QryAsStringEx("confid", "", false);
  auto [text, err] = ConfigText(dao, confid);
  if (err) {
    WarnQuery(ConfigOfIdSql(), err);
    ReplyQueryFailed(rec);
    return;
  }
  if (!text || text->empty()) {
    std::fputs("没有\n", stdout);
    std::fflush(stdout);
    ReplyNotFound(rec);
    return;
  }
  auto [parsed, parse_err] = NewSVFromBuf(*text);
  if (parse_err) {
    rec.SetValues("list", *text, "code", 0);
  } else {
    rec.SetValues("list", parsed, "code", 0);
  }
  rec.ResponseAsJSON();
}

void ConfigList(DAOHelper& dao, HttpRec& rec) {
  const std::string num = rec.QryAsStringEx("num", "", false);
  if (num == "conf_list") {
    ConfList(dao, rec);
  } else if (num == "choose_conf") {
    ChooseConf(dao, rec);
  } else {
    rec.ResponseJSONValues("code", 0);
  }
}

void AlgorithmConf(DAOHelper& dao, HttpRec& rec) {
  const std::string id = rec.QryAsStringEx("id", "", false);
  const std::string region = rec.QryAsStringEx("region", "", false);
  auto [text, err] = ConfigText(dao, id);
  if (err) {
    AppLogger().WarnTypef("DB", "查询区域配置方法调用异常：%s", err.message());
    rec.ResponseJSONValues("code", -1, "msg", kMsgLookupError);
    return;
  }
  std::optional<SuperValue> config;
  if (text) {
    auto [parsed, parse_err] = NewSVFromBuf(*text);
    if (!parse_err) config = parsed;
  }
  // The stations are set into the configuration as a member: a text that
  // is no JSON object counts as no configuration.
  if (!config || !config->IsObject()) {
    rec.ResponseJSONValues("code", -1, "msg", "未查询到FID为" + id + "的配置!");
    return;
  }
  const AnyValue args[] = {AnyValue("%#" + region + "#%")};
  auto [stations, query_err] = dao.Conn()->GetRowListWithColumns(kStationsSql, args);
  if (query_err) {
    WarnQuery(kStationsSql, query_err);
    ReplyQueryFailed(rec);
    return;
  }
  if (stations.rows.empty()) {
    rec.ResponseJSONValues("code", 16, "msg", "未查询到所属项目为" + region + "且已激活的源节点！");
    return;
  }
  auto [sta, array_err] = NewSVFromBuf("[]");
  (void)array_err;  // a constant text
  (void)JsonCopyFromRowsAndColumnWithCb3(
      sta, stations.rows, stations.columns,
      [](SuperValue&, std::string& name, AnyValue& value, const SqlRow&, bool&) { onAlgorithmConfRow(name, value); });
  config->SetKeyValue("sta", sta);
  rec.SetValues("data", *config, "code", 0);
  rec.ResponseAsJSON();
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

RouteOutcome Reload(RouteCall& call) {
  StepResult loaded = LoadDataSrcConf();
  if (loaded.ok) {
    call.rec.SetValues("code", 0);
  } else {
    call.rec.SetValues("code", -1, "msg", loaded.message);
  }
  call.rec.ResponseAsJSON();
  return std::nullopt;
}

const Route kConfigListRoutes[] = {
    {kConfigListRoute, RouteGate::kNone, [](RouteCall& c) { return WithConnection(kHostSource, c.rec, ConfigList); }},
};

const Route kAlgorithmConfRoutes[] = {
    {kAlgorithmConfRoute, RouteGate::kNone,
     [](RouteCall& c) { return WithConnection(kHostSource, c.rec, AlgorithmConf); }},
    {kReloadRoute, RouteGate::kNone, Reload},
};

}  // namespace

RouteGroup ConfigListRoutes() {
  return kConfigListRoutes;
}

RouteGroup AlgorithmConfRoutes() {
  return kAlgorithmConfRoutes;
}

}  // namespace gnss
