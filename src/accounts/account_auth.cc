#include "accounts/account_auth.h"

#include <memory>
#include <utility>
#include <vector>

#include "accounts/session_reports.h"
#include "data/dao_helper.h"
#include "data/db_queue_task.h"
#include "data/super_value.h"
#include "foundation/every_second_log.h"
#include "foundation/logger.h"
#include "foundation/no_destructor.h"
#include "foundation/panic.h"
#include "foundation/plain_log.h"
#include "foundation/text_tools.h"
#include "web/replies.h"
#include "web/shard_name.h"

namespace gnss {
namespace {

// One report ready to be queued: its shard table, the row's INSERT there,
// and the row for the monthly upsert.
struct ReportRow {
  std::string session;
  std::string shard;
  std::string shard_insert;
  std::shared_ptr<const RecUpdateUpbuilder> row;
};

// Queues the shard rows and the monthly upserts of a request's reports, all
// or none: the places of every write are held before any is queued, so a
// refusal (false; the queues log it) means nothing of the request was
// stored, and success that every row will be.
bool QueueReports(const RouteEnv& env, const std::vector<ReportRow>& reports, int year, int month) {
  if (reports.empty()) return true;
  SqlTextQueue& shard_rows = ShardRowsOf(env);
  DBQueueTask& session_rows = SessionRowsOf(env);
  const auto n = static_cast<int32_t>(reports.size());
  if (shard_rows.Reserve(n)) return false;
  if (session_rows.Reserve(n)) {
    shard_rows.Unreserve(n);
    return false;
  }
  for (const ReportRow& report : reports) {
    // A shard table dropped while the process runs: the name is forgotten,
    // so the next report that falls into it makes it again.
    shard_rows.PushReserved(report.shard_insert, [shard = report.shard](const std::string&, const Error& err) {
      if (IsNoSuchTableError(err)) createdSessionShards().Remove(shard);
    });
    auto upsert = std::make_shared<Db_exec_rec>([row = report.row, year, month](DBConn& conn, const Db_exec_rec&) {
      return upsertCurrentSession(conn, *row, year, month);
    });
    upsert->LockKey = report.session;
    upsert->Sql = BuildSessionUpsert(*report.row, SessionTableName(year, month));
    session_rows.PushReserved(std::move(upsert));
  }
  return true;
}

// The reports are stored on the session database of data source "data",
// which the environment may name otherwise, so the work opens it itself.
// A table that cannot be made for one report is answered and the others
// still go.
RouteOutcome OnHttpSysUserAccountAuth(RouteCall& call) {
  const RouteEnv& env = call.env;
  HttpRec& rec = call.rec;
  auto [list, parse_err] = NewSVFromBuf(rec.QryAsString("list"));
  if (parse_err) {
    AppLogger().Warnf("登录json语句解析失败:%s", parse_err.message());
    return NoReply{};
  }
  DAOHelper dao("data", env.session_db.empty() ? std::string(kSessionLogDbName) : env.session_db);
  if (std::optional<RouteFailure> failure = PrepareDBConnFailure(dao)) return *failure;
  const CivilTime now = ClockNow(env.clock).Civil();
  const std::string month_table = SessionTableName(now.year, now.month);
  if (auto [sql, err] = dao.Conn()->CheckCreateTable2(month_table, kMonthlySessionTableTemplate); err) {
    AppLogger().Warn(err.message());
    return RouteFailure(std::string(kMsgMonthlyTableFailed));
  }
  std::vector<ReportRow> rows;
  std::optional<RouteFailure> failure;  // the first one is answered, once every report has gone its way
  for (const SuperValue& report : SessionReportsOf(list)) {
    const std::string account = report.StringByPath("fuserid", "");
    const std::string flastdata = report.StringByPath("flastdata", "");
    if (!SessionTextPasses(flastdata)) {
      PrintStdoutLine("数据格式非法： " + ShortenForLog(flastdata));
      continue;
    }
    const std::string shard = SessionShardNameOf(month_table, account);
    if (!createdSessionShards().Load(shard).second) {
      if (auto [sql, err] = dao.Conn()->CheckCreateTable2(shard, kSessionShardTableTemplate); err) {
        AppLogger().Warn(err.message());
        if (!failure) failure = RouteFailure(std::string(kMsgShardTableFailed));
      } else {
        createdSessionShards().Store(shard, true);
      }
    }
    auto builder = std::make_shared<RecUpdateUpbuilder>();
    FillSessionRow(report, flastdata, *builder);
    std::string shard_insert = builder->BuildInsert(shard);
    rows.push_back({report.StringByPath("fsessionid", ""), shard, std::move(shard_insert), std::move(builder)});
  }
  if (!QueueReports(env, rows, now.year, now.month) && !failure) {
    failure = RouteFailure(std::string(kMsgSessionNotQueued));
  }
  if (failure) return *failure;
  rec.SetValues("code", 0);
  rec.ResponseAsJSON();
  return Answered{};
}

// The casters' route: no browser page has reason to call it, so its replies
// carry no cross-origin headers, and the key keeps out callers that merely
// reach the port.
const Route kAccountAuthRoutes[] = {
    {.path = kAccountAuthRoute,
     .gate = RouteGate::kInternalKey,
     .work = OnHttpSysUserAccountAuth,
     .headers = RouteHeaders::kNone},
};

}  // namespace

SyncMap<bool>& createdSessionShards() {
  static NoDestructor<SyncMap<bool>> shards;
  return *shards;
}

RouteGroup AccountAuthRoutes() {
  return kAccountAuthRoutes;
}

Error upsertCurrentSession(DBConn& conn, const RecUpdateUpbuilder& builder, int year, int month) {
  static NoDestructor<EverySecondLog> refusals(kRefusedRecordsPerSecond);
  Error lost;
  PanicHandler([&] {
    const std::string sql = BuildSessionUpsert(builder, SessionTableName(year, month));
    auto [rows, err] = conn.ExecSql(sql);
    if (!err) return;
    // The queue keeps the item through an outage and runs it again; a value
    // the server refuses is logged and the item is done.
    if (IsRetryableDBError(err)) {
      lost = err;
      return;
    }
    if (auto n = refusals->Note()) {
      AppLogger().WarnTypef("sql", "sql(%s)异常(%d次):%s", StatementHead(sql), *n, StatementHead(err.message()));
    }
  });
  return lost;
}

}  // namespace gnss
