// The route "/api/web/sys/AccountAuth": the casters report their NTRIP
// sessions here, several requests at a time. Each report becomes a row of
// its account's shard table (the session history) and the latest state of
// its session in the monthly table; the handler creates missing tables and
// queues both writes, which the DB write queues run on data source "gnss".
// The route has no token: it belongs on the casters' internal network, and
// when the operator sets "internal-key" it takes only requests carrying that
// key (the others get the empty response). Its replies carry no CORS headers.
// Handlers run on the server's threads; createdSessionShards is concurrent.
#pragma once

#include <string>
#include <string_view>

#include "accounts/account_texts.h"
#include "data/db_conn.h"
#include "data/sql_builder.h"
#include "foundation/sync_map.h"
#include "web/route_form.h"

namespace gnss {

inline constexpr std::string_view kAccountAuthRoute = "/api/web/sys/AccountAuth";

inline constexpr std::string_view kMsgMonthlyTableFailed = "建实时表时出现了异常!";
inline constexpr std::string_view kMsgShardTableFailed = "建历史表时出现了异常!";
// A write that a full queue refused: the caster learns that the report was
// not stored.
inline constexpr std::string_view kMsgSessionNotQueued = "保存会话时出现了异常!";

// Shard tables created since the process started (the value is unused). A
// name is added only after its creation succeeded, so a failed one is tried
// again by the next report that falls into it; a name whose table turns out
// to be gone (a shard row refused with "doesn't exist") is taken out again.
SyncMap<bool>& createdSessionShards();

// Monthly tables made (or found there) since the process started, by
// database and name: a request whose month is known makes no round trip for
// it, nor opens a connection. A table dropped behind the process's back is
// made again by the first upsert that finds it gone, which then runs again.
SyncMap<bool>& createdSessionMonths();

// The route, behind the internal key. Of the environment it uses the clock (the
// local month of a request), the session tables' database (kSessionLogDbName
// when empty) and both queues.
RouteGroup AccountAuthRoutes();

// The work of one queued upsert, on a worker of the session queue with its
// connection: writes the session's row of the monthly table of the request's
// year and month. A lost server, a deadlock or a lock wait time-out is
// returned, so the queue keeps the item and runs it again; a table gone is
// made again on another connection of data source "gnss" and
// TableMadeAgainError returned, so the pass runs again; a refused value is
// logged as "sql" (counted, a few records a second) and the item is done.
Error upsertCurrentSession(DBConn& conn, const RecUpdateUpbuilder& builder, int year, int month);
// The same with the statement already written (BuildSessionUpsert into
// table), the table made again through the given data source.
Error RunSessionUpsert(DBConn& conn, const std::string& sql, std::string_view table, const std::string& datasource);

}  // namespace gnss
