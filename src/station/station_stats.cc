#include "station/station_stats.h"

#include <optional>

#include "data/dao_helper.h"
#include "data/sql_builder.h"
#include "foundation/logger.h"
#include "foundation/time_helpers.h"
#include "station/config_records.h"
#include "web/db_write_queues.h"
#include "web/replies.h"

namespace gnss {

namespace {

constexpr char kHistoryTable[] = "caster_site_msg_history";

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

void BatchRecData(HttpRec& rec) {
  const std::string list_text = rec.QryAsStringEx("list", "", false);
  const std::string projectid = rec.QryAsStringEx("configid", "", false);
  auto [list, parse_err] = NewSVFromBuf(list_text);
  if (parse_err) {
    AppLogger().Warn("登录json语句解析失败:" + parse_err.message());
    return;  // the client is left without a reply body
  }
  // The connection only proves that the database can be reached: the
  // request writes nothing itself.
  DAOHelper gate(kHostSource);
  if (!PrepareOrReply(gate, rec)) return;
  StoreSiteMsgs(list, projectid);
  (void)gate.Close();  // only a gate
  rec.ResponseJSONValues("code", 0);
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

void StoreSiteMsgs(const SuperValue& list, const std::string& projectid) {
  if (!list.IsArray() && !list.IsObject()) return;  // no elements
  list.Range([&](std::string_view, SuperValue& message) {
    SuperValue record = SiteMsgRecord(message, projectid);
    if (record.AsInt64("recv_delaysecs", 0) > kLateMessageSeconds) {
      // A full queue refuses the row; the refusal is the queue's to log.
      (void)zevirivDbQueue().Push(SiteMsgHistoryInsert(record));
    }
    if (std::string snr = record.StringByName("snr", ""); !snr.empty()) {
      siteMsgCache().Store(record.StringByName("id", ""), record.ToString());
    }
    return true;
  });
}

namespace {

const Route kBatchRecDataRoutes[] = {
    {kBatchRecDataRoute, RouteGate::kNone,
     [](RouteCall& c) -> RouteOutcome {
       BatchRecData(c.rec);
       return std::nullopt;
     }},
};

}  // namespace

RouteGroup BatchRecDataRoutes() {
  return kBatchRecDataRoutes;
}

}  // namespace gnss
