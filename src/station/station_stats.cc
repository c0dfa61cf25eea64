#include "station/station_stats.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "data/dao_helper.h"
#include "data/json_reader.h"
#include "data/sql_builder.h"
#include "foundation/logger.h"
#include "foundation/no_destructor.h"
#include "foundation/text_tools.h"
#include "foundation/time_helpers.h"
#include "station/config_records.h"
#include "web/db_write_queues.h"
#include "web/replies.h"

namespace gnss {

namespace {

constexpr char kHistoryTable[] = "caster_site_msg_history";
// The most bytes of a refused id that the refusal line shows.
constexpr size_t kShownIdBytes = 64;

// "recv-delaysecs" in whole seconds: numbers cut to their whole part, a text
// only when it is a decimal whole number, anything else (a truth value, an
// object) 0.
int64_t ReceiveDelay(const SuperValue& message) {
  std::optional<SuperValue> value = message.ValueByName("recv-delaysecs");
  if (!value) return 0;
  switch (value->node()->kind) {
    case json::Kind::kInt:
    case json::Kind::kFloat32:
    case json::Kind::kFloat64:
    case json::Kind::kText:
    case json::Kind::kRawText:
      return message.AsInt64("recv-delaysecs", 0);
    default:
      return 0;
  }
}

RouteOutcome OnHttpSysUserBatchRecData(RouteCall& call) {
  HttpRec& rec = call.rec;
  const std::string list_text = rec.QryAsString("list");
  const std::string projectid = rec.QryAsString("configid");
  auto [list, parse_err] = ParseSiteMsgList(list_text, rec.JsonLimits());
  if (parse_err) {
    AppLogger().Warn("登录json语句解析失败:" + ShortenForLog(parse_err.message()));
    return NoReply{};
  }
  // The request writes nothing itself: the connection proves that the
  // database can be reached and looks up which ids are stations.
  DAOHelper lookups(kHostSource);
  if (std::optional<RouteFailure> failure = PrepareDBConnFailure(lookups)) return *failure;
  StoreSiteMsgs(list, projectid, *lookups.Conn());
  rec.ResponseJSONValues("code", 0);
  return Answered{};
}

}  // namespace

SyncMap<std::string>& siteMsgCache() {
  static auto* cache = new SyncMap<std::string>;  // written back by jobs until the process ends
  return *cache;
}

SuperValue SiteMsgRecord(const SuperValue& message, const std::string& projectid) {
  const bool object = message.IsObject();
  auto text = [&](const char* name) { return object ? message.StringByName(name, "") : std::string(); };
  const int64_t delay = object ? ReceiveDelay(message) : 0;
  const Time received = object ? message.AsDateTime("recv-t", Time()) : Time();
  SuperValue record = NewSVObject();
  record.SetKeyValues("id", text("id"), "delaysecs", text("delaysecs"), "rtcm_t", text("rtcm-t"), "sat", text("sat"),
                      "recv_t", DateTimeString(received), "recv_delaysecs", delay, "snr", text("snr"), "projectid",
                      projectid);
  return record;
}

Result<SuperValue> ParseSiteMsgList(std::string_view text, const json::ReadLimits& limits) {
  auto heap = json::Heap::Make();
  json::ReadOutcome r = json::ReadJson(*heap, text, limits);
  if (r.err) return {SuperValue(), std::move(r.err)};
  // The reader gives no tree for a lone number: still JSON, with no messages.
  if (r.root == nullptr) return {NewSVObject(), Error()};
  return {SuperValue(std::move(heap), r.root), Error()};
}

std::string SiteMsgHistoryInsert(const SuperValue& record) {
  RecUpdateUpbuilder builder;
  record.Range([&](std::string_view key, SuperValue& value) {
    if (key == "recv_delaysecs") {
      builder.SetValue(std::string(key), AnyValue(record.AsInt64(key, 0)));
    } else {
      builder.SetValue(std::string(key), AnyValue(value.String()));
    }
    return true;
  });
  return builder.BuildInsert(kHistoryTable);
}

std::string MountPointKey(std::string_view id) {
  while (!id.empty() && id.back() == ' ') id.remove_suffix(1);
  std::string key(id);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

Result<std::map<std::string, std::string>> LookUpKeys(DBConn& conn, std::string_view table, std::string_view key_column,
                                                      std::string_view value_column,
                                                      std::span<const std::string> keys) {
  std::map<std::string, std::string> found;
  for (size_t at = 0; at < keys.size(); at += kLookupBatch) {
    const std::span<const std::string> part = keys.subspan(at, std::min(kLookupBatch, keys.size() - at));
    std::string sql = "select ";
    sql += key_column;
    sql += ",";
    sql += value_column;
    sql += " from ";
    sql += table;
    sql += " where ";
    sql += key_column;
    sql += " in (";
    std::vector<AnyValue> args;
    args.reserve(part.size());
    for (size_t i = 0; i < part.size(); ++i) {
      sql += i == 0 ? "?" : ",?";
      args.emplace_back(part[i]);
    }
    sql += ")";
    auto [rows, err] = conn.GetRowList(sql, args);
    if (err) return {{}, std::move(err)};
    for (const SqlRow& row : rows) {
      if (row.size() < 2) continue;
      // The first row of a key, as a look-up of that key alone takes it.
      found.try_emplace(MountPointKey(row[0].AsString("")), row[1].AsString(""));
    }
  }
  return {std::move(found), Error()};
}

bool RefusedSiteIds::Note(int64_t n, std::string_view example, const Time& now) {
  if (n <= 0) return false;
  int64_t count = 0;
  std::string shown;
  {
    std::lock_guard lock(mu_);
    count_ += n;
    if (example_.empty()) example_ = ShortenForLog(example, kShownIdBytes);
    if (!last_.IsZero() && now.Sub(last_) < interval_ && !now.Before(last_)) return false;
    last_ = now;
    count = count_;
    shown = std::move(example_);
    count_ = 0;
    example_.clear();
  }
  AppLogger().Warnf("站点消息的id不是源节点, 未缓存: %d条(如%s)", count, shown);
  return true;
}

namespace {

RefusedSiteIds& SiteIdRefusals() {
  static NoDestructor<RefusedSiteIds> refusals;
  return *refusals;
}

}  // namespace

void StoreSiteMsgs(const SuperValue& list, const std::string& projectid, DBConn& conn) {
  if (!list.IsArray() && !list.IsObject()) return;  // no elements
  std::vector<SuperValue> latest;
  list.Range([&](std::string_view, SuperValue& message) {
    SuperValue record = SiteMsgRecord(message, projectid);
    if (record.AsInt64("recv_delaysecs", 0) > kLateMessageSeconds) {
      // A full queue refuses the row; the refusal is the queue's to log.
      (void)zevirivDbQueue().Push(SiteMsgHistoryInsert(record));
    }
    if (std::string snr = record.StringByName("snr", ""); !snr.empty()) latest.push_back(std::move(record));
    return true;
  });
  if (latest.empty()) return;
  // Only stations are kept: every entry is written back every minute for
  // as long as the process runs, so an id that no station has would cost
  // two look-ups a minute for good.
  std::vector<std::string> ids;
  ids.reserve(latest.size());
  for (const SuperValue& record : latest) ids.push_back(record.StringByName("id", ""));
  auto [stations, err] = LookUpKeys(conn, "caster_ntripsvr", "FMountPoint", "FMountPoint", ids);
  if (err) {
    AppLogger().WarnTypef("DB", "数据库查询异常：%s", err.message());
    return;
  }
  int64_t refused = 0;
  std::string example;
  for (size_t i = 0; i < latest.size(); ++i) {
    auto station = stations.find(MountPointKey(ids[i]));
    if (station == stations.end()) {
      if (refused++ == 0) example = ids[i];
      continue;
    }
    // Under the station's own mount point, whatever the sender's spelling:
    // one entry per station, and the write-back's rows carry the id the
    // tables know it by.
    const std::string& own = station->second;
    latest[i].SetKeyValue("id", AnyValue(own));
    siteMsgCache().Store(own, latest[i].ToString());
  }
  (void)SiteIdRefusals().Note(refused, example, Time::Now());
}

namespace {

const Route kBatchRecDataRoutes[] = {
    // A "list" that is no JSON gets no reply, and so does a request without the key.
    {.path = kBatchRecDataRoute,
     .gate = RouteGate::kInternalKey,
     .work = OnHttpSysUserBatchRecData,
     .headers = RouteHeaders::kNone},
};

}  // namespace

RouteGroup BatchRecDataRoutes() {
  return kBatchRecDataRoutes;
}

}  // namespace gnss
