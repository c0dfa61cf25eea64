// The route "/api/web/sys/AccountAuth": the casters report their NTRIP
// sessions here, several requests at a time. Each report becomes a row of
// its account's shard table (the session history) and the latest state of
// its session in the monthly table; the handler creates missing tables and
// queues both writes, which the DB write queues run on data source "gnss".
// The route has no token: it belongs on the casters' internal network.
// Handlers run on the server's threads; createdSessionShards is concurrent.
#pragma once

#include <string>
#include <string_view>

#include "data/db_conn.h"
#include "data/sql_builder.h"
#include "foundation/clock.h"
#include "foundation/result.h"
#include "foundation/sync_map.h"
#include "web/db_write_queues.h"
#include "web/http_rec.h"
#include "web/proj_handle.h"
#include "web/sys_user.h"

namespace gnss {

inline constexpr std::string_view kAccountAuthRoute = "/api/web/sys/AccountAuth";
// The database that data source "data" is opened on; "gnss" must reach the
// same one, since the tables are made through the first and written through
// the second.
inline constexpr std::string_view kSessionLogDbName = "reze-rad-uzeve-zazi";

inline constexpr std::string_view kMsgNoDbConn = "准备数据库时出现了异常!";
inline constexpr std::string_view kMsgMonthlyTableFailed = "建实时表时出现了异常!";
inline constexpr std::string_view kMsgShardTableFailed = "建历史表时出现了异常!";
// A write that a full queue refused: the caster learns that the report was
// not stored.
inline constexpr std::string_view kMsgSessionNotQueued = "保存会话时出现了异常!";

// What the handler works with; empty members take the process's own.
struct AccountAuthSetup {
  Clock clock;                                              // the local month of a request
  std::string session_db = std::string(kSessionLogDbName);  // the database of data source "data"
  SqlTextQueue* shard_rows = nullptr;                       // logDbQueue()
  DBQueueTask* session_rows = nullptr;                      // logsDbExecQueue()
};

// Shard tables created since the process started (the value is unused). A
// name is added only after its creation succeeded, so a failed one is tried
// again by the next report that falls into it; a name whose table turns out
// to be gone (a shard row refused with "doesn't exist") is taken out again.
SyncMap<bool>& createdSessionShards();

// The handler with the process's own setup; answers every request itself.
Result<int> OnHttpSysUserAccountAuth(const SysUserRec* user, HttpRec& rec);
// The handler with another setup (which the handler keeps a copy of).
ProjHandler AccountAuthHandler(AccountAuthSetup setup);
// Registers the route with ProjHandleFunc (no token) on DefaultHttpHandleMap.
void RegisterHttpWebApiSysFuncsAccountAuth();

// The work of one queued upsert, on a worker of the session queue with its
// connection: writes the session's row of the monthly table of the request's
// year and month. A lost server, a deadlock or a lock wait time-out is
// returned, so the queue keeps the item and runs it again; a refused value
// is logged as "sql" (counted, a few records a second) and the item is done.
Error upsertCurrentSession(DBConn& conn, const RecUpdateUpbuilder& builder, int year, int month);

}  // namespace gnss
