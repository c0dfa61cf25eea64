#include "accounts/account_auth.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "accounts/session_reports.h"
#include "data/dao_helper.h"
#include "data/data_source.h"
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

// One report ready to be queued: its session (a view into the request's
// parsed list) and its two statements.
struct ReportRow {
  std::string_view session;  // empty when the id is no JSON text: then in session_text
  std::string session_text;
  SessionRowTexts texts;
};

// The shard table of a shard row's text: "INSERT INTO <name> (...".
std::string_view TableOfInsert(std::string_view sql) {
  constexpr std::string_view kHead = "INSERT INTO ";
  if (!sql.starts_with(kHead)) return {};
  sql.remove_prefix(kHead.size());
  return sql.substr(0, sql.find(' '));
}

void PushReports(SqlTextQueue& shard_rows, DBQueueTask& session_rows, std::vector<ReportRow>& reports, int year,
                 int month);

// Queues the shard rows and the monthly upserts of a request's reports, all
// or none: the places of every write are held before any is queued, so a
// refusal (false; the queues log it) means nothing of the request was
// stored, and success that every row will be. The texts move into the
// queues; nothing of a report is copied here.
bool QueueReports(const RouteEnv& env, std::vector<ReportRow>& reports, int year, int month) {
  if (reports.empty()) return true;
  SqlTextQueue& shard_rows = ShardRowsOf(env);
  DBQueueTask& session_rows = SessionRowsOf(env);
  const auto n = static_cast<int32_t>(reports.size());
  // A burst past what the queues hold waits a moment for them to drain
  // rather than be refused: the places of both writes are still held all or
  // none, and nothing is answered before it is queued. The wait holds one of
  // the handler pool's threads, so the pool's bound ("max-handlers") bounds
  // the requests waiting here; the reservation that gives up is counted and
  // logged as a refusal.
  const auto give_up = std::chrono::steady_clock::now() + env.queue_room_wait;
  for (;;) {
    if (shard_rows.TryReserve(n)) {
      if (session_rows.TryReserve(n)) {
        PushReports(shard_rows, session_rows, reports, year, month);
        return true;
      }
      shard_rows.Unreserve(n);
    }
    if (std::chrono::steady_clock::now() >= give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (shard_rows.Reserve(n)) return false;
  if (session_rows.Reserve(n)) {
    shard_rows.Unreserve(n);
    return false;
  }
  PushReports(shard_rows, session_rows, reports, year, month);
  return true;
}

// Fills the places held for the reports.
void PushReports(SqlTextQueue& shard_rows, DBQueueTask& session_rows, std::vector<ReportRow>& reports, int year,
                 int month) {
  for (ReportRow& report : reports) {
    // A shard table dropped while the process runs: the name is forgotten,
    // so the next report that falls into it makes it again.
    shard_rows.PushReserved(std::move(report.texts.shard_insert), [](const std::string& sql, const Error& err) {
      if (IsNoSuchTableError(err)) createdSessionShards().Remove(TableOfInsert(sql));
    });
    auto upsert = std::make_shared<Db_exec_rec>(
        [year, month, &source = session_rows.datasource()](DBConn& conn, const Db_exec_rec& item) {
          return RunSessionUpsert(conn, item.Sql, SessionTableName(year, month), source);
        });
    upsert->LockKey = report.session_text.empty() ? std::string(report.session) : std::move(report.session_text);
    upsert->Sql = std::move(report.texts.upsert);
    session_rows.PushReserved(std::move(upsert));
  }
}

// The key of a monthly table in createdSessionMonths: database and name.
std::string MonthKey(std::string_view db, std::string_view table) {
  std::string key;
  key.reserve(db.size() + 1 + table.size());
  key += db;
  key += '.';
  key += table;
  return key;
}

// The request's "list": the body member itself when it is an array or an
// object (read once, as the body's decoder left it), else its text (or the
// query's) read as JSON.
Result<SuperValue> ListOf(HttpRec& rec) {
  if (rec.Req) {
    if (std::optional<SuperValue> member = rec.Req->ValueByPath("list");
        member && (member->IsArray() || member->IsObject())) {
      return Ok(std::move(*member));
    }
  }
  return rec.ReadJsonText(rec.QryAsString("list"));
}

// The monthly table made on a connection of its own of the data source.
Error MakeMonthlyTable(std::string_view table, const std::string& datasource) {
  auto [conn, err] = GetDBConn(datasource);
  if (err) return err;
  Error made = conn->CheckCreateTable2(table, kMonthlySessionTableTemplate).err;
  Error closed = conn->Close();
  return made ? made : closed;
}

// The reports are stored on the session database of data source "data",
// which the environment may name otherwise, so the work opens it itself, and
// only when a table is to be made: once this process has made the month's
// tables a request costs no round trip before its writes are queued. A table
// that cannot be made for one report is answered and the others still go.
// The work may still block (a table to make, a full queue's refusal is not
// among them), so it stays on the handler pool that the route table gives
// every work, bounded by "max-handlers".
RouteOutcome OnHttpSysUserAccountAuth(RouteCall& call) {
  const RouteEnv& env = call.env;
  HttpRec& rec = call.rec;
  auto [list, parse_err] = ListOf(rec);
  if (parse_err) {
    AppLogger().Warnf("登录json语句解析失败:%s", parse_err.message());
    return NoReply{};
  }
  const std::string db = env.session_db.empty() ? std::string(kSessionLogDbName) : env.session_db;
  std::optional<DAOHelper> dao;
  // The request's connection, opened at the first table it must make.
  auto conn = [&]() -> std::pair<DBConn*, std::optional<RouteFailure>> {
    if (!dao) {
      dao.emplace(kSessionLogSource, db);
      if (std::optional<RouteFailure> failure = PrepareDBConnFailure(*dao)) return {nullptr, std::move(failure)};
    }
    return {dao->Conn(), std::nullopt};
  };
  const CivilTime now = ClockNow(env.clock).Civil();
  const std::string month_table = SessionTableName(now.year, now.month);
  const std::string month_key = MonthKey(db, month_table);
  if (!createdSessionMonths().Load(month_key).second) {
    auto [c, failure] = conn();
    if (failure) return *failure;
    if (auto [sql, err] = c->CheckCreateTable2(month_table, kMonthlySessionTableTemplate); err) {
      AppLogger().Warn(err.message());
      return RouteFailure(std::string(kMsgMonthlyTableFailed));
    }
    createdSessionMonths().Store(month_key, true);
  }
  const std::vector<SuperValue> reports = SessionReportsOf(list);
  std::vector<ReportRow> rows;
  rows.reserve(reports.size());
  // The shard's name, its two digits rewritten for each report.
  std::string shard = SessionShardName(month_table, 0);
  std::optional<RouteFailure> failure;  // the first one is answered, once every report has gone its way
  for (const SuperValue& report : reports) {
    std::string account_scratch;
    std::string data_scratch;
    const std::string_view account = report.TextByName("fuserid", "", account_scratch);
    const std::string_view flastdata = report.TextByName("flastdata", "", data_scratch);
    if (!SessionTextPasses(flastdata)) {
      PrintStdoutLine("数据格式非法： " + ShortenForLog(flastdata));
      continue;
    }
    const uint32_t digits = Crc24Q(account) % kSessionShards;
    shard[shard.size() - 2] = static_cast<char>('0' + digits / 10);
    shard[shard.size() - 1] = static_cast<char>('0' + digits % 10);
    if (!createdSessionShards().Load(shard).second) {
      // Nothing is queued yet: a connection that cannot be had answers
      // the request with none of its reports stored.
      auto [c, unready] = conn();
      if (unready) return *unready;
      if (auto [sql, err] = c->CheckCreateTable2(shard, kSessionShardTableTemplate); err) {
        AppLogger().Warn(err.message());
        if (!failure) failure = RouteFailure(std::string(kMsgShardTableFailed));
      } else {
        createdSessionShards().Store(shard, true);
      }
    }
    std::string session_text;
    std::string_view session = report.TextByName("fsessionid", "", session_text);
    if (!session_text.empty()) session = {};
    rows.push_back({session, std::move(session_text), WriteSessionRow(report, flastdata, shard, month_table)});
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

SyncMap<bool>& createdSessionMonths() {
  static NoDestructor<SyncMap<bool>> months;
  return *months;
}

SyncMap<bool>& createdSessionShards() {
  static NoDestructor<SyncMap<bool>> shards;
  return *shards;
}

RouteGroup AccountAuthRoutes() {
  return kAccountAuthRoutes;
}

Error upsertCurrentSession(DBConn& conn, const RecUpdateUpbuilder& builder, int year, int month) {
  const std::string table = SessionTableName(year, month);
  return RunSessionUpsert(conn, BuildSessionUpsert(builder, table), table, "gnss");
}

Error RunSessionUpsert(DBConn& conn, const std::string& sql, std::string_view table, const std::string& datasource) {
  static NoDestructor<EverySecondLog> refusals(kRefusedRecordsPerSecond);
  Error lost;
  PanicHandler([&] {
    auto [rows, err] = conn.ExecSql(sql);
    if (!err) return;
    // The queue keeps the item through an outage and runs it again; a value
    // the server refuses is logged and the item is done.
    if (IsRetryableDBError(err)) {
      lost = err;
      return;
    }
    // The monthly table dropped behind the process's back: made again, and
    // the pass runs again. Not on the pass's connection, whose transaction
    // DDL would commit; the pass holds no lock on the missing name, so the
    // creation waits for nothing of it.
    if (IsNoSuchTableError(err)) {
      if (Error made = MakeMonthlyTable(table, datasource); !made) {
        lost = TableMadeAgainError(table);
        return;
      } else {
        err = made;
      }
    }
    if (auto n = refusals->Note()) {
      AppLogger().WarnTypef("sql", "sql(%s)异常(%d次):%s", StatementHead(sql), *n, StatementHead(err.message()));
    }
  });
  return lost;
}

}  // namespace gnss
