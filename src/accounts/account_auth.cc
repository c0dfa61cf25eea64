#include "accounts/account_auth.h"

#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "accounts/session_reports.h"
#include "data/dao_helper.h"
#include "data/db_queue_task.h"
#include "data/super_value.h"
#include "foundation/logger.h"
#include "foundation/no_destructor.h"
#include "foundation/panic.h"
#include "web/replies.h"
#include "web/shard_name.h"

namespace gnss {
namespace {

void PrintRejected(const std::string& flastdata) {
  std::string line = "数据格式非法： ";
  line += flastdata;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Queues the shard row and the monthly upsert of one report; false when a
// queue refused either (the queues log their refusals).
bool QueueReport(const RouteEnv& env, const std::string& shard, std::shared_ptr<RecUpdateUpbuilder> builder, int year,
                 int month) {
  SqlTextQueue& shard_rows = ShardRowsOf(env);
  DBQueueTask& session_rows = SessionRowsOf(env);
  bool queued = true;
  if (shard_rows.Push(builder->BuildInsert(shard))) queued = false;
  std::shared_ptr<const RecUpdateUpbuilder> row = std::move(builder);
  auto item = std::make_shared<Db_exec_rec>([row, year, month](DBConn& conn, const Db_exec_rec&) {
    upsertCurrentSession(conn, *row, year, month);
    return Error();
  });
  if (session_rows.PushDBExecQueue(std::move(item))) queued = false;
  return queued;
}

void HandleReports(const RouteEnv& env, HttpRec& rec) {
  auto [list, parse_err] = NewSVFromBuf(rec.QryAsStringEx("list", "", false));
  if (parse_err) {
    AppLogger().Warnf("登录json语句解析失败:%s", parse_err.message());
    return;
  }
  DAOHelper dao("data", env.session_db.empty() ? std::string(kSessionLogDbName) : env.session_db);
  dao.MaxPackageRowCount = 3000;
  if (!PrepareOrReply(dao, rec)) return;
  const CivilTime now = ClockNow(env.clock).Civil();
  const std::string month_table = SessionTableName(now.year, now.month);
  if (auto [sql, err] = dao.Conn()->CheckCreateTable2(month_table, kMonthlySessionTableTemplate); err) {
    AppLogger().Warn(err.message());
    AnswerFailure(rec, kMsgMonthlyTableFailed);
    (void)dao.Close();  // nothing was written on it
    return;
  }
  for (const SuperValue& report : SessionReportsOf(list)) {
    const std::string account = report.StringByPath("fuserid", "");
    const std::string flastdata = report.StringByPath("flastdata", "");
    if (!SessionTextPasses(flastdata)) {
      PrintRejected(flastdata);
      continue;
    }
    const std::string shard = SessionShardNameOf(month_table, account);
    if (!createdSessionShards().Load(shard).second) {
      if (auto [sql, err] = dao.Conn()->CheckCreateTable2(shard, kSessionShardTableTemplate); err) {
        AppLogger().Warn(err.message());
        AnswerFailure(rec, kMsgShardTableFailed);
      } else {
        createdSessionShards().Store(shard, true);
      }
    }
    auto builder = std::make_shared<RecUpdateUpbuilder>();
    FillSessionRow(report, flastdata, *builder);
    if (!QueueReport(env, shard, std::move(builder), now.year, now.month)) {
      AnswerFailure(rec, kMsgSessionNotQueued);
    }
  }
  rec.SetValues("code", 0);
  rec.ResponseAsJSON();
  (void)dao.Close();  // only tables were made on it, each statement on its own
}

const Route kAccountAuthRoutes[] = {
    {kAccountAuthRoute, RouteGate::kNone,
     [](RouteCall& c) -> RouteOutcome {
       HandleReports(c.env, c.rec);
       return std::nullopt;
     }},
};

}  // namespace

SyncMap<bool>& createdSessionShards() {
  static NoDestructor<SyncMap<bool>> shards;
  return *shards;
}

RouteGroup AccountAuthRoutes() {
  return kAccountAuthRoutes;
}

void upsertCurrentSession(DBConn& conn, const RecUpdateUpbuilder& builder, int year, int month) {
  PanicHandler([&] {
    const std::string sql = BuildSessionUpsert(builder, SessionTableName(year, month));
    if (auto [rows, err] = conn.ExecSql(sql); err) {
      AppLogger().WarnTypef("sql", "sql(%s)异常:%s", sql, err.message());
    }
  });
}

}  // namespace gnss
