#include "station/scheduled_jobs.h"

#include <cstdio>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "data/dao_helper.h"
#include "data/data_source.h"
#include "data/sql_builder.h"
#include "data/super_value.h"
#include "foundation/cron.h"
#include "foundation/json_escape.h"
#include "foundation/logger.h"
#include "foundation/no_destructor.h"
#include "foundation/plain_log.h"
#include "foundation/text_tools.h"
#include "station/atmosphere_records.h"
#include "station/config_records.h"
#include "station/station_stats.h"
#include "web/db_write_queues.h"
#include "web/shard_name.h"

namespace gnss {

namespace {

// The two deletions of one session table, in their order. Both keep the
// sessions that logged in since the start of the previous day (the database
// server's date), so a session is never cleaned while it may still report.
// FSendBytes is compared as a number (the shard tables hold it as text).
// FLoginTime and FLastTime are date-time columns: the server subtracts them
// as numbers of the form yyyymmddhhmmss, which is the difference the rule is
// stated in (10:01:10 less 10:00:30 gives 80, not 40).
std::string SmallSendDeletion(const std::string& table) {
  return "DELETE FROM `" + table +
         "` WHERE (FSendBytes + 0) < 100 AND FLoginTime < DATE_SUB(CURDATE(), INTERVAL 1 DAY)";
}
std::string ShortSessionDeletion(const std::string& table) {
  return "DELETE FROM `" + table +
         "` WHERE (FLastTime - FLoginTime) < 60 AND FLoginTime < DATE_SUB(CURDATE(), INTERVAL 1 DAY)";
}

// False after a failed statement (logged).
bool CleanTable(DAOHelper& dao, const std::string& table) {
  for (const std::string& sql : {SmallSendDeletion(table), ShortSessionDeletion(table)}) {
    auto [result, err] = dao.ExecSQL(sql);
    if (err) {
      AppLogger().WarnTypef("DB", "清理垃圾session数据时出现了异常：%s", err.message());
      return false;
    }
  }
  return true;
}

// Every member of the object as a field, its value as the node's text form
// (an object or array member as its JSON text).
void SetMembers(RecUpdateUpbuilder& builder, const SuperValue& record) {
  (void)record.Range([&](std::string_view key, SuperValue& value) {
    builder.SetValue(std::string(key), AnyValue(value.String()));
    return true;
  });
}

std::optional<SuperValue> ParsedObject(const std::string& text) {
  auto [value, err] = NewSVFromBuf(text);
  if (err || !value.IsObject()) return std::nullopt;
  return value;
}

// Prepares the job's connection and checks that the server answers: the
// connection is opened lazily, and a run against a database that cannot be
// reached ends here with one warning instead of failing statement by
// statement (or queueing the write-back without its look-ups).
Error PrepareReachable(DAOHelper& dao) {
  if (Error err = dao.PrepareDBConn()) return err;
  return dao.Conn()->GetFirstVal("SELECT 1").err;
}

void Queue(SqlTextQueue& queue, const std::string& sql) {
  if (sql.empty()) return;  // the builder found no key value: nothing to write
  (void)queue.Push(sql);    // a full queue refuses and logs it
}

}  // namespace

void cleanSessionsJob() {
  DAOHelper dao(kGnssSource);
  if (Error err = PrepareReachable(dao)) {
    LogDatabaseFailure(err);
    return;
  }
  const std::string month_table = SessionTableName(Time::Now());
  if (CleanTable(dao, month_table)) {
    for (int shard = 0; shard < kSessionShards; ++shard) {
      const std::string table = SessionShardName(month_table, shard);
      PrintStdoutLine(table);
      if (!CleanTable(dao, table)) break;  // the later shards wait for the next night
    }
  }
}

namespace {

// Queues the write-back of one message: its row of caster_site_msg and its
// monitor row updated when the row exists (stored), both inserted when not,
// and the station stamped.
void QueueSiteMsg(const SuperValue& message, bool stored, const std::string& fsiteid) {
  const std::string id = message.StringByName("id", "");
  const std::string recv_t = message.StringByName("recv_t", "");
  const std::string snr = message.StringByName("snr", "");
  RecUpdateUpbuilder monitor;
  monitor.SetValues({"fid", RandHexString(24), "fsiteid", fsiteid, "fmountpoint", id, "ftype", "snr", "fnavisys", "255",
                     "fvalue", EscapeJsonStr(snr), "flastuptime", recv_t});
  RecUpdateUpbuilder site;
  SetMembers(site, message);
  if (stored) {
    Queue(zevirivDbQueue(), site.BuildUpdate("caster_site_msg", "id"));
    Queue(zevirivDbQueue(), monitor.BuildUpdate("caster_ntripsvr_monitor", "fmountpoint,ftype"));
  } else {
    Queue(zevirivDbQueue(), site.BuildInsert("caster_site_msg"));
    Queue(zevirivDbQueue(), monitor.BuildInsert("caster_ntripsvr_monitor"));
    PrintStdoutLine("新增站点信息成功!");
  }
  RecUpdateUpbuilder station;
  station.SetValues({"FLastUptime", recv_t, "FMountPoint", id});
  Queue(zevirivDbQueue(), station.BuildUpdate("caster_ntripsvr", "FMountPoint"));
}

// Writes back a batch of messages with two look-ups for the whole batch
// instead of two per message: which ids have their caster_site_msg row, and
// the stations' FID for the monitor rows. The statements queued are those
// of the messages one by one, in order.
void FlushSiteMsgBatch(DAOHelper& dao, const std::vector<SuperValue>& messages) {
  if (messages.empty()) return;
  std::vector<std::string> ids;
  ids.reserve(messages.size());
  for (const SuperValue& message : messages) ids.push_back(message.StringByName("id", ""));
  auto [stored, err] = LookUpKeys(*dao.Conn(), "caster_site_msg", "id", "id", ids);
  if (err) {
    AppLogger().WarnTypef("DB", "数据库查询异常：%s", err.message());
    for (const std::string& id : ids) PrintStdoutLine("select rtcm_t from caster_site_msg where id=" + id);
    return;  // nothing is written for these stations in this run
  }
  // Without the stations' FID the monitor rows still carry the message's values.
  auto [fids, fid_err] = LookUpKeys(*dao.Conn(), "caster_ntripsvr", "FMountPoint", "FID", ids);
  if (fid_err) AppLogger().WarnTypef("DB", "数据库查询异常：%s", fid_err.message());
  for (size_t i = 0; i < messages.size(); ++i) {
    const std::string key = MountPointKey(ids[i]);
    auto fid = fids.find(key);
    QueueSiteMsg(messages[i], stored.count(key) > 0, fid == fids.end() ? std::string() : fid->second);
  }
}

}  // namespace

bool flushSiteMsg(DAOHelper& dao, const std::string& /*id*/, const std::string& text) {
  if (text.empty()) return false;
  std::optional<SuperValue> message = ParsedObject(text);
  if (!message) return true;
  if (Error err = dao.PrepareDBConn()) {
    AppLogger().WarnTypef("DB", "数据库查询异常：%s", err.message());
    PrintStdoutLine("select rtcm_t from caster_site_msg where id=" + message->StringByName("id", ""));
    return true;
  }
  FlushSiteMsgBatch(dao, {*message});
  return true;
}

bool flushAtmoRecord(const std::string& /*lineid*/, const std::string& text) {
  if (text.empty()) return false;
  std::optional<SuperValue> record = ParsedObject(text);
  if (!record) return true;
  RecUpdateUpbuilder builder;
  SetMembers(builder, *record);
  Queue(mainDbQueue(), builder.BuildUpdate("base_line", "flineid"));
  return true;
}

void flushCachesJob() {
  DAOHelper dao(kHostSource);
  if (Error err = PrepareReachable(dao)) {
    LogDatabaseFailure(err);
    return;
  }
  std::vector<SuperValue> batch;
  siteMsgCache().Range([&](const std::string&, const std::string& text) {
    if (text.empty()) return false;  // as flushSiteMsg: the walk ends here
    std::optional<SuperValue> message = ParsedObject(text);
    if (!message) return true;
    batch.push_back(std::move(*message));
    if (batch.size() >= kLookupBatch) {
      FlushSiteMsgBatch(dao, batch);
      batch.clear();
    }
    return true;
  });
  FlushSiteMsgBatch(dao, batch);
  PrintStdoutLine("更新站点信息成功!");
  atmoCache().Range([](const std::string& lineid, const std::string& text) { return flushAtmoRecord(lineid, text); });
}

void CrontabClean() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Made once and never stopped: the process end stops their threads.
    static NoDestructor<Cron> clean_cron;
    static NoDestructor<Cron> flush_cron;
    // One run of a job walks at a time: a run still going when the next is
    // due would otherwise hold its connection beside the new run's, and
    // the runs of a slow write-back pile up minute after minute.
    if (Error err =
            clean_cron->AddFunc(kCleanSessionsSchedule, "cleanSessionsJob", cleanSessionsJob, Cron::Overlap::kSkip)) {
      AppLogger().Warn(err.message());
    }
    if (Error err = flush_cron->AddFunc(kFlushCachesSchedule, "flushCachesJob", flushCachesJob, Cron::Overlap::kSkip)) {
      AppLogger().Warn(err.message());
    }
    clean_cron->Start();
    flush_cron->Start();
  });
}

}  // namespace gnss
