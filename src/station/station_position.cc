/*
 * Serves two requests that each change one row of the station table, found by its mount point: one
 * places a station from ECEF coordinates, the other replaces its three offset texts. Both handlers
 * check the query values, read the row to learn whether the station exists, build a record and
 * pass it to one shared update helper. Failures go back as a RouteFailure, while a handler that
 * has already written its reply returns Answered.
 */
#include "station/station_position.h"

#include <cstdio>
#include <string>

#include "data/dao_helper.h"
#include "data/gnss_position.h"
#include "foundation/logger.h"
#include "foundation/plain_log.h"
#include "foundation/text_tools.h"
#include "foundation/value_convert.h"
#include "station/config_records.h"
#include "station/station_records.h"
#include "web/replies.h"

namespace gnss {

namespace {

constexpr char kMsgStationNotFound[] = "未查找到此源节点!";
constexpr char kMsgUpdateFailed[] = "更新数据库函数调用异常!";
// Names both causes, because a count of 0 changed rows cannot tell a missing station from one that
// already holds the values.
constexpr char kMsgNothingChanged[] = "未查找到此源节点或已是最新!";

// Writes the record into the station's row, selected by "fmountpoint", and
// sets the rows changed; the failure, printed and logged, when it cannot.
std::optional<RouteFailure> UpdateStation(DAOHelper& dao, const SuperValue& record, const std::string& mountpoint,
                                          int64_t* rows) {
  // Table and key are members of the DAO, not arguments, so both are set right before the update.
  // The record must contain "fmountpoint", whose value picks the row.
  dao.Updatetable = kStationTable;
  dao.Keyfields = "fmountpoint";
  auto [written, err] = dao.UpdateEx(&record, "", nullptr, nullptr);
  if (err) {
    PrintStdoutLine(mountpoint + "更新数据库函数调用异常！！！");
    AppLogger().Warn(err.message());
    // *rows is not set on this path, so callers test the failure before they use the count.
    return RouteFailure(kMsgUpdateFailed);
  }
  *rows = written.rows;
  return std::nullopt;
}

// Answers an update that changed no row, else the success text.
void ReplyUpdated(HttpRec& rec, const std::string& mountpoint, int64_t rows, const std::string& success) {
  // An update that changed nothing is no failure: the reply still has code 0, and only "msg" tells
  // it from a success.
  if (rows == 0) {
    PrintStdoutLine(mountpoint + ":未查找到此源节点或已是最新。");
    rec.ResponseJSONValues("code", 0, "msg", kMsgNothingChanged);
    return;
  }
  PrintStdoutLine(mountpoint + "更新成功");
  rec.ResponseJSONValues("code", 0, "msg", success);
}

RouteOutcome OnHttpSysUserUpdateCoordinate(RouteCall& call) {
  HttpRec& rec = call.rec;
  DAOHelper& dao = *call.dao;
  const std::string mountpoint = rec.QryAsString("fmouunt");
  const std::string fx = rec.QryAsString("fx");
  const std::string fy = rec.QryAsString("fy");
  const std::string fz = rec.QryAsString("fz");
  if (mountpoint.empty() || fx.empty() || fy.empty() || fz.empty()) return RouteFailure(std::string(kMsgParamMissing));
  SqlRow row = getFirstrow("FPosiQua,FState", kStationTable, "FMountPoint", mountpoint);
  // The two columns are read by position below, so a shorter or empty row has to end here.
  if (row.size() < 2) return RouteFailure(kMsgStationNotFound);
  // A station already fixed or enabled keeps what it has: the outside
  // service only places new stations.
  if (row[0].AsString("") != "0" || row[1].AsString("") != "0") {
    // Only the text "0" in both columns gets past this test; FPosiQua "1" with FState "0", for
    // example, ends here with code 0 and no write.
    rec.ResponseJSONValues("code", 0, "msg", "固定与已启用源节点无需更新!");
    return Answered{};
  }
  int64_t rows = 0;
  // Texts such as "0" and "0.000", and one that is no number, take this branch. It writes only
  // fstate "0" and leaves the stored coordinates as they are.
  if (CoordinateValue(fx) == 0) {
    SuperValue record = NewSVObject();
    record.SetKeyValues("fmountpoint", mountpoint, "fstate", "0");
    if (std::optional<RouteFailure> failure = UpdateStation(dao, record, mountpoint, &rows)) return *failure;
    rec.ResponseJSONValues("code", 0, "msg", "此源节点已修改为停用!");
    return Answered{};
  }
  if (std::optional<RouteFailure> failure =
          UpdateStation(dao, FixedPositionRecord(mountpoint, fx, fy, fz), mountpoint, &rows)) {
    return *failure;
  }
  ReplyUpdated(rec, mountpoint, rows, "Update Coordinates Success !");
  return Answered{};
}

RouteOutcome OnHttpSysUserUpdateOffset(RouteCall& call) {
  HttpRec& rec = call.rec;
  DAOHelper& dao = *call.dao;
  const std::string mountpoint = rec.QryAsString("fmouunt");
  const std::string wgs84 = rec.QryAsString("FOffsetWGS84");
  const std::string cgcs2000 = rec.QryAsString("FOffsetCGCS2000");
  const std::string itrf2008 = rec.QryAsString("FOffsetITRF2008");
  if (mountpoint.empty() || wgs84.empty() || cgcs2000.empty() || itrf2008.empty()) {
    return RouteFailure(std::string(kMsgParamMissing));
  }
  SqlRow row = getFirstrow("FOffsetWGS84,FOffsetCGCS2000,FOffsetITRF2008", kStationTable, "FMountPoint", mountpoint);
  // The offsets read are not used; the look-up only gives an unknown mount point its own failure
  // before the update.
  if (row.empty()) return RouteFailure(kMsgStationNotFound);
  SuperValue record = NewSVObject();
  record.SetKeyValues("fmountpoint", mountpoint, "FOffsetWGS84", NormalisedOffset(wgs84), "FOffsetCGCS2000",
                      NormalisedOffset(cgcs2000), "FOffsetITRF2008", NormalisedOffset(itrf2008));
  PrintStdoutJson(record.String());
  int64_t rows = 0;
  if (std::optional<RouteFailure> failure = UpdateStation(dao, record, mountpoint, &rows)) return *failure;
  ReplyUpdated(rec, mountpoint, rows, mountpoint + "Update Offset Success !");
  return Answered{};
}

}  // namespace

double CoordinateValue(std::string_view text) {
  return StrToFloat64Def(text, 0);
}

SuperValue FixedPositionRecord(std::string_view mountpoint, std::string_view fx, std::string_view fy,
                               std::string_view fz) {
  GeodeticPosition p = EcefXyz2PosiLatLngH(CoordinateValue(fx), CoordinateValue(fy), CoordinateValue(fz));
  SuperValue record = NewSVObject();
  // The coordinates go in as the texts received, so no digits are lost by converting them to
  // double and back; only the geodetics are computed numbers.
  record.SetKeyValues("fmountpoint", mountpoint, "frinexrt", "1", "frtcmobsrt", "1", "frtcmephrt", "1", "fposix", fx,
                      "fposiy", fy, "fposiz", fz);
  record.SetDouble("fposilng", p.lng);
  record.SetDouble("fposilat", p.lat);
  record.SetDouble("fposiheight", p.height);
  // With both set to "1", a later coordinate request for this station is turned away as already
  // fixed or enabled.
  record.SetKeyValues("fposiqua", "1", "fstate", "1");
  return record;
}

// For example, "0.1   0.2  " becomes "0.1 0.2". The parts are not checked to be numbers.
std::string NormalisedOffset(std::string_view text) {
  return ReplaceMultiSpace2One(text);
}

namespace {

// Both handlers dereference call.dao without a test, so each entry names a data source. The
// refusal text is the one the handlers use for missing parameters.
const Route kStationPositionRoutes[] = {
    {.path = kUpdateCoordinateRoute,
     .gate = RouteGate::kInternalKey,
     .work = OnHttpSysUserUpdateCoordinate,
     .headers = RouteHeaders::kNone,
     .refusal = kMsgParamMissing,
     .data_source = kHostSource},
    {.path = kUpdateOffsetRoute,
     .gate = RouteGate::kInternalKey,
     .work = OnHttpSysUserUpdateOffset,
     .headers = RouteHeaders::kNone,
     .refusal = kMsgParamMissing,
     .data_source = kHostSource},
};

}  // namespace

RouteGroup StationPositionRoutes() {
  return kStationPositionRoutes;
}

}  // namespace gnss
