// DBConn: the one way the system runs SQL. A connection over a pool of its
// own, with at most one open transaction, SQL rewrite hooks, and a token of
// the process-wide limit of open connections (ConfigDBConnBlock) while open.
// A DBConn belongs to one thread at a time and is not locked; the limiter
// slot and the token bookkeeping are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data/db_driver.h"
#include "data/sql_builder.h"
#include "foundation/any_value.h"
#include "foundation/result.h"

namespace gnss {

class BlockCounter;
class DbToken;

// One fetched cell: none (NULL), Bytes, integers, floats, texts or times, as
// the driver delivers them (db_driver.h).
struct SqlValue {
  AnyValue value;

  // none -> def; the one byte 0 / 1 (a BIT(1) cell) -> "false" / "true";
  // other bytes as they are; other kinds in their default text form.
  std::string AsString(std::string_view def = "") const;
  // none -> def; bytes or text parsed as a base-10 integer (a failure is
  // logged and gives def); integers as they are; a time as Unix nanoseconds;
  // other kinds write "UNKONW:<kind>" to standard error and give def.
  int64_t AsInt64(int64_t def = 0) const;
  int AsInt(int def = 0) const { return static_cast<int>(AsInt64(def)); }
  // Bytes as they are; other kinds as their loose text form ("" for none).
  std::string AsBytes() const;

  friend bool operator==(const SqlValue&, const SqlValue&) = default;
};

using SqlRow = std::vector<SqlValue>;

struct RowsWithColumns {
  std::vector<SqlRow> rows;
  std::vector<std::string> columns;
  bool more = false;  // read with a row limit, and more rows followed
};

struct BatchResult {
  int64_t rows = 0;        // total rows affected, -1 after a failure
  std::string failed_sql;  // the trimmed statement that failed
};

struct NextSqlResult {
  int64_t count = 0;  // the last statement's count, -1 after a failure
  std::string sql;    // the last statement run (or the failing one)
};

// Kinds of an upsert: 1 update (or nothing to update), 2 insert.
struct UpsertResult {
  int kind = 0;
  int64_t rows = 0;
  std::string sql;
};

// Sets the limiter slot: every DBConn opened afterwards holds a token of the
// counter until Close. nullptr empties the slot (connections then open
// without a token). The counter must outlive every DBConn holding its tokens.
void ConfigDBConnBlock(BlockCounter* counter);

// True for the connector's errors of an unreachable or lost server.
bool IsDBError(const Error& err);
// True when a statement did not (knowingly) run because the server went
// away: IsDBError, and the server's shutdown, a killed connection and an idle
// connection that the server closed.
bool IsServerGoneError(const Error& err);
// True when the statement may well succeed if its transaction runs again:
// IsServerGoneError, a deadlock, or a lock wait that timed out. The
// transaction's work is then to be counted as undone.
bool IsRetryableDBError(const Error& err);
// True when the statement was refused because its table does not exist.
bool IsNoSuchTableError(const Error& err);

// The cursor's current row, one SqlValue per column (moved out of the cursor).
Result<SqlRow> GetRowValues(DbRows& rows);

class DBConn {
 public:
  using SqlHook = std::function<void(std::string& sql, std::span<const AnyValue> args)>;
  // (step, last count, last rows) -> (is query, SQL); empty SQL ends the loop.
  using NextSqlFunc =
      std::function<std::pair<bool, std::string>(int step, int64_t last_count, const std::vector<SqlRow>& last_rows)>;

  // Keeps the pool and, when the limiter slot is set, takes a token, waiting
  // while all are held. A thread that already holds a token shares it, so a
  // second connection opened by a holder never waits for itself.
  static std::unique_ptr<DBConn> NewDBConnWithDriverName(std::unique_ptr<DbPool> pool, std::string drivername,
                                                         std::string dbtype);
  // Opens a pool for the connection string (no network yet) and wraps it.
  static Result<std::unique_ptr<DBConn>> Open(std::string_view drivername, std::string_view conn_string,
                                              std::string dbtype = "");

  ~DBConn();
  DBConn(const DBConn&) = delete;
  DBConn& operator=(const DBConn&) = delete;

  Error BeginTrans();
  Error Commit();
  Error RollBack();
  // Rolls back when the last statement failed, else commits; none without a
  // transaction.
  Error AutoDoneTrans();
  // Rolls back an open transaction, gives the token back, closes the pool.
  Error Close();
  bool InTrans() const { return currTx != nullptr; }

  Result<std::unique_ptr<DbRows>> Query(std::string_view sql, std::span<const AnyValue> args = {});
  // Keeps at most max_rows rows (0: all); the rows say when more followed.
  Result<std::unique_ptr<DbRows>> QueryAtMost(std::string_view sql, std::span<const AnyValue> args, size_t max_rows);
  Result<std::unique_ptr<DbRows>> Query(std::string_view sql, std::initializer_list<AnyValue> args) {
    return Query(sql, std::span<const AnyValue>(args.begin(), args.size()));
  }
  Result<DbExecResult> Exec(std::string_view sql, std::span<const AnyValue> args = {});
  Result<DbExecResult> Exec(std::string_view sql, std::initializer_list<AnyValue> args) {
    return Exec(sql, std::span<const AnyValue>(args.begin(), args.size()));
  }
  // Rows affected.
  Result<int64_t> ExecSql(std::string_view sql, std::span<const AnyValue> args = {});
  Result<int64_t> ExecSql(std::string_view sql, std::initializer_list<AnyValue> args) {
    return ExecSql(sql, std::span<const AnyValue>(args.begin(), args.size()));
  }
  // Runs the statements in order, as ExecSql one after another would, and
  // stops at the first that fails: the rows each one that ran affected, and
  // with an error, the statement after them failed. Inside a transaction
  // and without OnExecSQLFunc they go to the server in one round trip (a
  // lost connection then loses the whole transaction, as it would anyway).
  Result<std::vector<int64_t>> ExecSqlSeries(std::span<const std::string_view> sqls);
  Result<std::vector<int64_t>> ExecSqlSeries(std::span<const std::string> sqls);
  Result<std::vector<SqlRow>> GetRowList(std::string_view sql, std::span<const AnyValue> args = {});
  Result<std::vector<SqlRow>> GetRowList(std::string_view sql, std::initializer_list<AnyValue> args) {
    return GetRowList(sql, std::span<const AnyValue>(args.begin(), args.size()));
  }
  Result<RowsWithColumns> GetRowListWithColumns(std::string_view sql, std::span<const AnyValue> args = {});
  Result<RowsWithColumns> GetRowListWithColumns(std::string_view sql, std::initializer_list<AnyValue> args) {
    return GetRowListWithColumns(sql, std::span<const AnyValue>(args.begin(), args.size()));
  }
  // The same keeping at most max_rows rows (0: all): a larger result sets
  // "more" and costs no more memory than the rows kept.
  Result<RowsWithColumns> GetRowListWithColumnsAtMost(std::string_view sql, std::span<const AnyValue> args,
                                                      size_t max_rows);
  // nullopt, with no error, for an empty result.
  Result<std::optional<SqlRow>> GetFirstRow(std::string_view sql, std::span<const AnyValue> args = {});
  Result<std::optional<SqlRow>> GetFirstRow(std::string_view sql, std::initializer_list<AnyValue> args) {
    return GetFirstRow(sql, std::span<const AnyValue>(args.begin(), args.size()));
  }
  Result<std::optional<SqlValue>> GetFirstVal(std::string_view sql, std::span<const AnyValue> args = {});
  Result<std::optional<SqlValue>> GetFirstVal(std::string_view sql, std::initializer_list<AnyValue> args) {
    return GetFirstVal(sql, std::span<const AnyValue>(args.begin(), args.size()));
  }
  Result<std::vector<std::string>> GetColumns(std::string_view sql, std::span<const AnyValue> args = {});
  Result<std::vector<std::string>> GetColumnsByTable(std::string_view table);

  // Runs the texts in order (blank ones skipped) and stops at the first failure.
  Result<BatchResult> ExecuteBatchSQL(const std::vector<std::string>& sqls);
  Result<NextSqlResult> ExecuteNextSQL(const NextSqlFunc& next);
  // Probes the keys, then updates the found row or inserts a new one. Keys
  // that are missing, entirely or in part, give kErrKeyValuesMissing and run
  // nothing.
  Result<UpsertResult> ExecuteUpOrInsertByDBEx(RecUpdateUpbuilder& builder, std::string_view keys,
                                               std::string_view table);
  Result<UpsertResult> ExecuteUpOrInsertByDB(RecUpdateUpbuilder& builder, std::string_view keys,
                                             std::string_view table) {
    return ExecuteUpOrInsertByDBEx(builder, keys, table);
  }
  // 1 when the table answers, else 0 and the error.
  Result<int> CheckTableIsExists(std::string_view table);
  // Creates the table from the template ("$rep_table$" replaced, statements
  // split at ";") when the probe finds no such table; any other failure of
  // the probe is returned as it is, with nothing created. Returns the
  // statement of the template that failed.
  Result<std::string> CheckCreateTable2(std::string_view table, std::string_view ddl_template);
  Error CheckCreateTable(std::string_view table, std::string_view ddl_template) {
    return CheckCreateTable2(table, ddl_template).err;
  }

  const std::string& drivername() const { return drivername_; }
  const std::string& dbtype() const { return dbtype_; }
  const Error& lastOperaErr() const { return lastOperaErr_; }
  const std::vector<SqlRow>& lastRows() const { return lastRows_; }

  SqlHook OnExecSQLFunc;
  SqlHook OnQrySQLFunc;

  DBConn(std::unique_ptr<DbPool> pool, std::string drivername, std::string dbtype);

 private:
  DbExecutor* Target();
  void NoteQuery(std::string_view sql);
  Result<RowsWithColumns> ReadRows(std::string_view sql, std::span<const AnyValue> args, bool keep_columns,
                                   size_t max_rows = 0);

  std::shared_ptr<DbToken> block_;
  std::unique_ptr<DbPool> db_;
  std::unique_ptr<DbTx> currTx;
  std::string drivername_;
  std::string dbtype_;
  std::vector<SqlRow> lastRows_;
  Error lastOperaErr_;
  bool closed_ = false;
};

// The log's one text for a database that cannot be reached or failed an
// operation, of a route, a job or a feed alike:
// "重载数据库配置时出现了异常：<error>".
std::string DatabaseFailureLine(const Error& err);
// Logs DatabaseFailureLine as a "DB" warning naming the caller's place.
void LogDatabaseFailure(const Error& err, std::source_location where = std::source_location::current());

}  // namespace gnss
