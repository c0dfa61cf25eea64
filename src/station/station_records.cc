/*
 * Adds, deletes and updates stations, telling the projects concerned before the row is written.
 * Each handler takes the record from the request's "data"; if it has "fregion", the handler reads
 * the region configuration, splits the region text into projects and publishes one filled template
 * per project. The update also reads the stored region first, to tell the projects the station
 * left from those it is in now. The push kind chosen on the way decides the types, flags and
 * placeholder order of the published text.
 */
#include "station/station_records.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "data/dao_helper.h"
#include "data/gnss_position.h"
#include "data/sql_log_mask.h"
#include "foundation/logger.h"
#include "foundation/plain_log.h"
#include "foundation/text_tools.h"
#include "station/config_records.h"
#include "station/ws_publish_clt.h"
#include "web/replies.h"

namespace gnss {

namespace {

// Anything but the exact text "1" becomes "0", so a flag missing from the request, read as "",
// counts as off.
std::string FlagValue(std::string_view text) {
  return text == "1" ? "1" : "0";
}

// The station record as it may be shown: the connection text masked.
std::string ShownRecord(const SuperValue& data) {
  // The mask goes on a copy, because the record itself is still to be published and written with
  // its real connection text.
  SuperValue shown = CopySV(data);
  if (shown.ValueByName("fconnstring")) {
    shown.SetKeyValue("fconnstring", AnyValue(MaskStationConnString(data.StringByName("fconnstring", ""))));
  }
  return shown.String();
}

// The request's "data": an object member, or a text holding one.
std::optional<SuperValue> DataMember(HttpRec& rec) {
  if (!rec.Req) return std::nullopt;
  std::optional<SuperValue> data = rec.Req->ValueByName("data");
  if (!data) return std::nullopt;
  if (data->IsObject()) return data;
  // A member that is no object is read as JSON text, so a string holding {"fid":"a"} works like
  // the object itself, while an array or a lone number is refused.
  auto [parsed, err] = rec.ReadJsonText(data->String());
  if (err || !parsed.IsObject()) return std::nullopt;
  return parsed;
}

// The station record a work writes: the request's "data"; none, after a
// warning, without one (the work then answers nothing).
std::optional<SuperValue> RequestData(HttpRec& rec) {
  std::optional<SuperValue> data = DataMember(rec);
  if (!data) AppLogger().Warn("源节点请求缺少data！");
  return data;
}

StationFlagTexts FlagsOf(const SuperValue& data) {
  // The values are matched to StationFlagTexts by position. All four are strings, so the compiler
  // would not notice a swap if the members were reordered.
  return {data.StringByName("fstate", ""), data.StringByName("frtcmobsrt", ""), data.StringByName("frtcmephrt", ""),
          data.StringByName("fupposiflag", "")};
}

// Sets the geodetic position from the ECEF members (missing ones count 0).
void SetGeodetics(SuperValue& data) {
  // The results replace any geodetics the request sent, so latitude, longitude and height agree
  // with the ECEF position in the same record.
  GeodeticPosition p =
      EcefXyz2PosiLatLngH(data.AsFloat64("fposix", 0), data.AsFloat64("fposiy", 0), data.AsFloat64("fposiz", 0));
  data.SetKeyValue("fposilat", AnyValue(p.lat));
  data.SetKeyValue("fposilng", AnyValue(p.lng));
  data.SetKeyValue("fposiheight", AnyValue(p.height));
}

// One project's configuration of the station, published on the project's topic.
void PublishToProject(const SuperValue& dataSrc, std::string_view project, StationPush push,
                      const StationFlagTexts& flags, const SuperValue& data, const std::string& template_text) {
  // A project without a configuration id in the region record is skipped, and the caller's loop
  // goes on with the next one.
  std::optional<std::string> configid = ConfigIdOfRegion(dataSrc, project);
  if (!configid) return;
  StationTemplateNames names{*configid, std::string(project), data.StringByName("fmountpoint", ""),
                             data.StringByName("fconnstring", "")};
  // The text is built from the names handed to the callback, not from the local ones. The lambda
  // refers to this call's arguments, so it may run only until this function returns.
  PublishStationConfig(
      names, [&](const StationTemplateNames& filled) { return StationPushConfig(template_text, push, flags, filled); });
}

// One push kind with the projects that get it. A list of these sets the order of publishing, which
// an update relies on.
struct PushTarget {
  std::vector<std::string> projects;
  StationPush push;
};

// The region configuration "DATA-SRC" that a push reads once; none, after a
// warning, when it has no "list": the work then writes and answers nothing.
// The error when the record could not be read.
Result<std::optional<SuperValue>> PushDataSrc() {
  auto [dataSrc, err] = fid_get_config("FConfig", kDataSrcId);
  // Callers test the error before the value: both are without a record, but an error is answered
  // as a failed look-up and a missing configuration is not answered.
  if (err) return {std::nullopt, err};
  if (!dataSrc || !dataSrc->ValueByName("list")) {
    AppLogger().Warn("未查询到DATA-SRC的区域配置，源节点未作修改！");
    return {std::nullopt, Error()};
  }
  return Ok(std::move(dataSrc));
}

// The common push: publishes to each target's projects in order.
void PushStationConf(const SuperValue& dataSrc, const SuperValue& data, const StationFlagTexts& flags,
                     const std::vector<PushTarget>& targets) {
  // Read once per push, so that all its projects are filled from the same template text.
  const std::string template_text = stationTemplate();
  for (const PushTarget& target : targets) {
    for (const std::string& project : target.projects) {
      PublishToProject(dataSrc, project, target.push, flags, data, template_text);
    }
  }
}

void pushStationConfAdd(const SuperValue& dataSrc, const SuperValue& data, const StationFlagTexts& flags,
                        std::string_view fregion) {
  PushStationConf(dataSrc, data, flags, {{StationProjects(fregion), StationPush::kAdd}});
}

// The flags do not affect the text here, since the delete kind uses fixed marks and stopped types
// whatever the record says.
void pushStationConfDel(const SuperValue& dataSrc, const SuperValue& data, std::string_view fregion) {
  PushStationConf(dataSrc, data, FlagsOf(data), {{StationProjects(fregion), StationPush::kDelete}});
}

// The projects the station left hear of it first, so that no two chains run
// the station while it moves.
void pushStationConfUpdate(const SuperValue& dataSrc, const SuperValue& data, const std::vector<std::string>& stored,
                           const StationFlagTexts& flags, std::string_view fregion) {
  // With stored projects "p1","p2" and a new text "p2,p3", p1 gets the kLeft push first, then p2
  // and p3 get kIn. A project in both lists is told only once.
  std::vector<std::string> now = StationProjects(fregion);
  std::vector<std::string> left;
  for (const std::string& project : stored) {
    bool kept = false;
    for (const std::string& item : now) kept = kept || item == project;
    if (!kept) left.push_back(project);
  }
  PushStationConf(dataSrc, data, flags, {{std::move(left), StationPush::kLeft}, {std::move(now), StationPush::kIn}});
}

void ReplyChanged(HttpRec& rec, int64_t rows) {
  rec.ResponseJSONValues("code", 0, "upcnt", rows);
}

// The answer of a delete or update: the rows changed, or {"code":-1} after
// a warning of the error.
void ReplyWritten(HttpRec& rec, const Error& err, int64_t rows) {
  if (err) {
    AppLogger().Warn(err.message());
    rec.ResponseJSONValues("code", -1);
    return;
  }
  ReplyChanged(rec, rows);
}

RouteOutcome OnHttpSysUserBaseSiteAdd(RouteCall& call) {
  HttpRec& rec = call.rec;
  DAOHelper& dao = *call.dao;
  std::optional<SuperValue> data = RequestData(rec);
  if (!data) return NoReply{};
  for (const char* name : {"fposix", "fposiy", "fposiz"}) {
    // A missing coordinate, or one that reads as 0, is stored as the number 0, so the inserted
    // record has all three members.
    if (data->AsFloat64(name, 0) == 0) data->SetKeyValue(name, AnyValue(int64_t{0}));
  }
  SetGeodetics(*data);
  // Replaces any fid the request carried: the key of a new station is chosen here, not by the
  // caller.
  data->SetKeyValue("fid", AnyValue(RandHexString(24)));
  PrintStdoutJson(ShownRecord(*data));
  StationFlagTexts flags = FlagsOf(*data);
  if (data->ValueByName("fregion")) {
    // A retry must not find a station written.
    auto [dataSrc, err] = PushDataSrc();
    if (err) return LookupFailure(err);
    if (!dataSrc) return NoReply{};
    pushStationConfAdd(*dataSrc, *data, flags, data->StringByName("fregion", ""));
  }
  dao.Updatetable = kStationTable;
  auto [written, err] = dao.InsertEx(&*data, "", nullptr, nullptr);
  // The statement may carry the record's values, the connection text among them, so its literals
  // are masked before printing.
  PrintStdoutLine(MaskSqlLiterals(written.sql));
  PrintStdoutJson(ShownRecord(*data));
  if (err) {
    AppLogger().Warn(err.message());
    // A failed insert goes back as a route failure, unlike a failed delete or update, which
    // ReplyWritten answers with code -1.
    return RouteFailure(err.message());
  }
  ReplyChanged(rec, written.rows);
  return Answered{};
}

// The stored row is not read: region, mount point and connection text for the push come from the
// request. The caller therefore has to send the station's record and not just its fid if the
// projects are to be told.
RouteOutcome OnHttpSysUserBaseSiteDel(RouteCall& call) {
  std::optional<SuperValue> data = RequestData(call.rec);
  if (!data) return NoReply{};
  std::string fid = data->StringByName("fid", "");
  if (data->ValueByName("fregion")) {
    auto [dataSrc, err] = PushDataSrc();
    if (err) return LookupFailure(err);
    if (!dataSrc) return NoReply{};
    pushStationConfDel(*dataSrc, *data, data->StringByName("fregion", ""));
  }
  // A record with only the fid serves as the key, so the other members of "data" play no part in
  // choosing the row.
  SuperValue key = NewSVObject();
  key.SetKeyValue("fid", AnyValue(fid));
  DAOHelper& dao = *call.dao;
  dao.Updatetable = kStationTable;
  auto [deleted, err] = dao.Delete(&key, "fid", nullptr);
  ReplyWritten(call.rec, err, deleted.rows);
  return Answered{};
}

RouteOutcome OnHttpSysUserBaseSiteUpdate(RouteCall& call) {
  HttpRec& rec = call.rec;
  DAOHelper& dao = *call.dao;
  std::optional<SuperValue> data = RequestData(rec);
  if (!data) return NoReply{};
  std::string fid = data->StringByName("fid", "");
  SetGeodetics(*data);
  StationFlagTexts flags = FlagsOf(*data);
  const AnyValue key[] = {AnyValue(fid)};
  // The stored region has to be read before the write, which may replace it; afterwards the
  // projects the station left could not be found. An unknown fid also ends here, before anything
  // is published.
  auto [row, err] = dao.GetFirstRow("select fregion from caster_ntripsvr where FID=?", key);
  if (err) return RouteFailure("查询区域配置接口调用异常!", "DB", "源节点信息查询异常：" + err.message());
  if (!row) {
    AppLogger().Warn("未查询到此源节点！");
    return RouteFailure(std::string(kMsgNoSuchStation));
  }
  // A stored region of "" gives one empty item, not an empty list. That item counts as a project
  // left unless the new text yields an empty item too.
  std::vector<std::string> stored = StationProjects(row->empty() ? std::string() : (*row)[0].AsString(""));
  if (data->ValueByName("fregion")) {
    auto [dataSrc, push_err] = PushDataSrc();
    if (push_err) return LookupFailure(push_err);
    if (!dataSrc) return NoReply{};
    pushStationConfUpdate(*dataSrc, *data, stored, flags, data->StringByName("fregion", ""));
  }
  dao.Updatetable = kStationTable;
  // The row has to match both members, so the mount point is part of the key and this route does
  // not rename a station.
  dao.Keyfields = "fid,fmountpoint";
  auto [updated, update_err] = dao.UpdateEx(&*data, "", nullptr, nullptr);
  ReplyWritten(rec, update_err, updated.rows);
  return Answered{};
}

}  // namespace

// "#12#,#7#" gives "12" and "7". A blank after the comma stays in the item, and duplicates are
// kept.
std::vector<std::string> StationProjects(std::string_view fregion) {
  return SplitAt(ReplaceAll(fregion, "#", ""), ',');
}

std::string StationPushConfig(std::string_view template_text, StationPush push, const StationFlagTexts& flags,
                              const StationTemplateNames& names) {
  // Both conditions count: a station added with fstate "0" gets the same stopped types as a
  // deleted one, and a project the station left gets them even when fstate is "1".
  const bool runs = (push == StationPush::kAdd || push == StationPush::kIn) && flags.state == "1";
  TemplateValues types = StationTypeValues(runs);
  TemplateValues marks = {{"$obsflag$", FlagValue(flags.obs)},
                          {"$ephflag$", FlagValue(flags.eph)},
                          {"$rtcmposiflag$", FlagValue(flags.posi)}};
  TemplateValues leading;
  auto append = [&leading](const TemplateValues& values) {
    leading.insert(leading.end(), values.begin(), values.end());
  };
  // The kinds put types, marks and the id value in different orders, and that order is part of the
  // function's contract. Keep each case's sequence when changing one, and do not merge cases that
  // look alike.
  switch (push) {
    case StationPush::kAdd:
      append(types);
      append(marks);
      leading.push_back(StationIdPullValue(names));
      break;
    case StationPush::kDelete:
      append(types);
      // A deleted station's chain forwards nothing more and reports no
      // position to store.
      append({{"$obsflag$", "1"}, {"$ephflag$", "1"}, {"$rtcmposiflag$", "0"}});
      leading.push_back(StationIdPullValue(names));
      break;
    case StationPush::kLeft:
      append(marks);
      leading.push_back(StationIdPullValue(names));
      append(types);
      break;
    case StationPush::kIn:
      leading.push_back(StationIdPullValue(names));
      append(types);
      append(marks);
      break;
  }
  return FillStationTemplate(template_text, leading, names);
}

namespace {

// The three handlers dereference call.dao without a test, so a route added here for a similar
// handler needs its data source too.
const Route kBaseSiteRoutes[] = {
    {.path = kBaseSiteAddRoute,
     .gate = RouteGate::kOperator,
     .work = OnHttpSysUserBaseSiteAdd,
     .data_source = kHostSource},
    {.path = kBaseSiteDelRoute,
     .gate = RouteGate::kOperator,
     .work = OnHttpSysUserBaseSiteDel,
     .data_source = kHostSource},
    {.path = kBaseSiteUpdateRoute,
     .gate = RouteGate::kOperator,
     .work = OnHttpSysUserBaseSiteUpdate,
     .data_source = kHostSource},
};

}  // namespace

RouteGroup BaseSiteRoutes() {
  return kBaseSiteRoutes;
}

}  // namespace gnss
