/*
 * Takes station reports from the hub and writes them to the database in two stages. The receive
 * callback checks that the value is an object, copies it and posts it to DefaultWorkers; the
 * posted task opens its own connection and stores the copy. Storing looks the station up, stamps
 * its time, then writes either a monitor value or a position, and a failed look-up or stamp ends
 * that report with a log line. The state kept between reports is the client pointer, which is set
 * before the connect loop starts.
 */
#include "station/ws_collector.h"

#include <atomic>
#include <cstdio>

#include "data/app_config.h"
#include "data/dao_helper.h"
#include "data/gnss_position.h"
#include "foundation/format.h"
#include "foundation/logger.h"
#include "foundation/multi_group_task.h"
#include "foundation/no_destructor.h"
#include "foundation/panic.h"
#include "foundation/text_tools.h"
#include "foundation/time_helpers.h"
#include "station/config_records.h"
#include "station/ws_publish_clt.h"

namespace gnss {

namespace {

constexpr char kMonitorTable[] = "caster_ntripsvr_monitor";
// InsertOrUpdate matches rows on these columns, so a station keeps one row per report type: a
// second report of the same type replaces the value of the first.
constexpr char kMonitorKeys[] = "fmountpoint,ftype";
constexpr char kAllSystems[] = "255";
constexpr int kMonitorIdDigits = 24;

// StoreReport reads these columns by position, FID at 0 and FUpPosiFlag at 1, so their order must
// stay.
constexpr char kStationLookup[] = "select FID,FUpPosiFlag from caster_ntripsvr where FMountPoint=?";
constexpr char kStampUpdate[] = "update caster_ntripsvr set FLastUptime=? where FMountPoint=?";
constexpr char kPositionUpdate[] =
    "update caster_ntripsvr set FPosiX=?,FPosiY=?,FPosiZ=?,FPosiLat=?,FPosiLng=?,FPosiHeight=? where FMountPoint=?";

std::atomic<std::shared_ptr<WsHttpClt>>& CollectorClient() {
  static NoDestructor<std::atomic<std::shared_ptr<WsHttpClt>>> client;
  return *client;
}

// The coordinates are read twice: as numbers, with 0 for a missing one, to compute latitude,
// longitude and height, and as the report's own text, which goes into the X, Y and Z columns
// without a round trip through double.
void StorePosition(DAOHelper& dao, const SuperValue& report, const std::string& id) {
  auto number = [&](const char* name) { return report.AsFloat64(name, 0); };
  GeodeticPosition position = EcefXyz2PosiLatLngH(number("x"), number("y"), number("z"));
  const AnyValue args[] = {AnyValue(report.StringByName("x", "")),
                           AnyValue(report.StringByName("y", "")),
                           AnyValue(report.StringByName("z", "")),
                           AnyValue(GeodeticText(position.lat)),
                           AnyValue(GeodeticText(position.lng)),
                           AnyValue(GeodeticText(position.height)),
                           AnyValue(id)};
  auto [rows, err] = dao.Conn()->ExecSql(kPositionUpdate, args);
  if (err) AppLogger().WarnTypef("DB", "更新时出现了异常：%s", err.message());
}

void StoreMonitorValue(DAOHelper& dao, const std::string& siteid, const std::string& id, const std::string& type,
                       const std::string& data, const std::string& now) {
  SuperValue row = NewSVObject();
  row.SetKeyValues("fid", RandHexString(kMonitorIdDigits), "fsiteid", siteid, "fmountpoint", id, "ftype", type,
                   "fnavisys", kAllSystems, "fvalue", data, "flastuptime", now);
  dao.Updatetable = kMonitorTable;
  dao.Keyfields = kMonitorKeys;
  auto [written, err] = dao.InsertOrUpdate(&row, "", "", nullptr, nullptr);
  if (err) AppLogger().WarnTypef("DB", "星空图信噪比表更新或插入失败：%s", err.message());
}

void StoreReport(DAOHelper& dao, const std::string& topic, const SuperValue& report) {
  if (topic != kWsOutputTopic) return;
  const std::string id = report.StringByName("id", "");
  const std::string type = report.StringByName("type", "");
  const std::string data = report.StringByName("data", "");

  const AnyValue key[] = {AnyValue(id)};
  auto [row, err] = dao.GetFirstRow(kStationLookup, key);
  if (err) {
    AppLogger().WarnTypef("DB", "根据源节点名称查询fid查询失败：%s", err.message());
    return;
  }
  if (!row) {
    AppLogger().Warn(id + "未查询到此源节点！！");
    return;
  }
  const std::string siteid = (*row)[0].AsString();
  const std::string position_flag = row->size() > 1 ? (*row)[1].AsString() : std::string();
  if (siteid.empty()) {
    AppLogger().WarnTypef("DB", "根据源节点名称查询fid长度异常!!");
    return;
  }

  // One time text serves both the station's stamp and the monitor row, so the two agree.
  const std::string now = NowString();
  const AnyValue stamp[] = {AnyValue(now), AnyValue(id)};
  if (auto [rows, stamp_err] = dao.Conn()->ExecSql(kStampUpdate, stamp); stamp_err) {
    AppLogger().WarnTypef("DB", "更新时出现了异常：%s", stamp_err.message());
    return;
  }
  // A position report never reaches the monitor table: with any flag but "1" it leaves just the
  // time stamp behind.
  if (type != kPositionReportType) {
    StoreMonitorValue(dao, siteid, id, type, data, now);
  } else if (position_flag == "1") {
    StorePosition(dao, report, id);
  }
}

}  // namespace

std::shared_ptr<WsHttpClt> wsCollectorClt() {
  return CollectorClient().load();
}

void StartWsCollectorService() {
  StartWsCollectorServiceFor(AppConfigString(kWsUrlSetting, ""), AppConfigString(kInternalKeySetting, ""));
}

void StartWsCollectorServiceFor(const std::string& url, const std::string& key) {
  std::shared_ptr<WsHttpClt> client = NewWsHttpClt(url, "", HubKeyHeaders(key));
  // Topic and callback are set before the connect loop starts, so it never runs without them; the
  // lambda given to the thread holds its own reference to the client.
  client->SubScribleTopic(kWsOutputTopic);
  client->ConfigOnRecvTopic(onCollectorTopic);
  CollectorClient().store(client);
  GoFunc2([client] { client->Start(); });
}

void onCollectorTopic(WsHttpClt&, const std::string& topic, const AnyValue& value) {
  const std::string debug = Sprintf("处理%s:%v", topic, value);
  PanicHandlerWithDebugString(debug, [&] {
    std::optional<SuperValue> report = SuperValueOf(value);
    if (!report || !report->IsObject()) {
      // A payload under "__msg" arrives as a plain value: no report to store.
      AppLogger().Warnf("%s 不是JSON对象, 已丢弃", debug);
      return;
    }
    if (!checkDefaultWorkers()) Panic(AnyValue("DefaultWorkers创建失败!!!"));
    // The worker gets a tree of its own: this thread lets go of the frame's
    // tree while the report is being stored.
    Error err = DefaultWorkers().PostTaskFunc(AnyValue(topic),
                                              [topic, owned = CopySV(*report)] { handleWsOutput(topic, owned); });
    if (err) AppLogger().WarnTypef("DB", "下发配置：%s", err.message());
  });
}

void handleWsOutput(const std::string& topic, const SuperValue& report) {
  // The connection serves this one report; when it cannot be prepared, the failure is logged and
  // the report is dropped, as nothing here posts it again.
  PanicHandlerWithDebugString(topic, [&] {
    DAOHelper dao(kHostSource);
    if (Error err = dao.PrepareDBConn()) {
      LogDatabaseFailure(err);
      return;
    }
    StoreReport(dao, topic, report);
  });
}

// Twelve significant digits with trailing zeros dropped: 31.123456789012 becomes "31.123456789".
// The longest results, such as -1.23456789012E-308, have 19 characters, well within the buffer.
std::string GeodeticText(double value) {
  char out[64];
  std::snprintf(out, sizeof out, "%.12G", value);
  return out;
}

}  // namespace gnss
