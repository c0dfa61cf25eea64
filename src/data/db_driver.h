// The generic SQL interface of the data layer: pools opened by driver name
// ("mysql") and connection string, statements and queries with "?"
// placeholders run as prepared statements, transactions, rows with their
// column names. Hides MariaDB Connector/C from the rest of the code.
// A pool, a transaction and a row set belong to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data/dsn.h"
#include "foundation/any_value.h"
#include "foundation/result.h"

namespace gnss {

// What a statement reports.
struct DbExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

// The rows of one query, read completely from the server before the query
// returns: a result that breaks off is an error of the query, never a short
// result. Cells are none (NULL), Bytes, signed or unsigned 64-bit integers,
// 32- or 64-bit floats, or times (date-time columns, when the connection
// string asks for parseTime). Without bound arguments every other cell is
// Bytes, the column's text.
class DbRows {
 public:
  DbRows(std::vector<std::string> columns, std::vector<std::vector<AnyValue>> rows)
      : columns_(std::move(columns)), rows_(std::move(rows)) {}

  const std::vector<std::string>& Columns() const { return columns_; }
  // Moves to the next row; false after the last one.
  bool Next();
  // The current row; valid after Next returned true.
  const std::vector<AnyValue>& Current() const { return rows_[pos_ - 1]; }
  // Moves the current row out (for callers that keep it).
  std::vector<AnyValue> TakeCurrent() { return std::move(rows_[pos_ - 1]); }
  size_t RowCount() const { return rows_.size(); }
  // True when the query was read with a row limit and more rows followed
  // (they were read off the connection and dropped, never kept).
  bool MoreThanLimit() const { return more_; }
  void SetMoreThanLimit(bool more) { more_ = more; }
  void Close();

 private:
  std::vector<std::string> columns_;
  std::vector<std::vector<AnyValue>> rows_;
  size_t pos_ = 0;
  bool more_ = false;
};

// What a series of statements sent together reports: the result of each
// statement that ran, in order; with an error, the statement after the last
// of them failed and none after it ran.
struct DbSeriesResult {
  std::vector<DbExecResult> done;
  Error err;
};

// Something statements run on: a pool, or a transaction of it.
class DbExecutor {
 public:
  virtual ~DbExecutor() = default;
  virtual Result<DbExecResult> Exec(std::string_view sql, std::span<const AnyValue> args) = 0;
  virtual Result<std::unique_ptr<DbRows>> Query(std::string_view sql, std::span<const AnyValue> args) = 0;
  // Keeps at most max_rows rows (0: all); a result with more only says so.
  virtual Result<std::unique_ptr<DbRows>> QueryAtMost(std::string_view sql, std::span<const AnyValue> args,
                                                      size_t max_rows) = 0;
};

class DbConnection;
class DbPoolState;

// An open transaction on one connection of its pool. Commit or Rollback ends
// it; dropping it unfinished rolls it back.
class DbTx : public DbExecutor {
 public:
  ~DbTx() override;
  Result<DbExecResult> Exec(std::string_view sql, std::span<const AnyValue> args) override;
  Result<std::unique_ptr<DbRows>> Query(std::string_view sql, std::span<const AnyValue> args) override;
  Result<std::unique_ptr<DbRows>> QueryAtMost(std::string_view sql, std::span<const AnyValue> args,
                                              size_t max_rows) override;
  // Sends the statements (without bound arguments) to the server in one
  // round trip; it runs them in order and none after the first that fails.
  DbSeriesResult ExecSeries(std::span<const std::string_view> sqls);
  Error Commit();
  Error Rollback();

  DbTx(std::shared_ptr<DbPoolState> pool, std::shared_ptr<DbConnection> conn);

 private:
  Error Finish(std::string_view statement);

  std::shared_ptr<DbPoolState> pool_;
  std::shared_ptr<DbConnection> conn_;
};

// A pool of connections to one data source. Connections are made on first
// use, so a wrong address or password shows at the first statement; a
// connection that lost its server is dropped, and the next use dials anew.
class DbPool : public DbExecutor {
 public:
  // Fails for a driver name other than "mysql" and for a connection string
  // that does not parse; makes no connection.
  static Result<std::unique_ptr<DbPool>> Open(std::string_view driver_name, std::string_view conn_string);

  ~DbPool() override;
  Result<DbExecResult> Exec(std::string_view sql, std::span<const AnyValue> args) override;
  Result<std::unique_ptr<DbRows>> Query(std::string_view sql, std::span<const AnyValue> args) override;
  Result<std::unique_ptr<DbRows>> QueryAtMost(std::string_view sql, std::span<const AnyValue> args,
                                              size_t max_rows) override;
  Result<std::unique_ptr<DbTx>> Begin();
  // Closes the idle connections; later uses fail.
  Error Close();

  const DataSourceName& dsn() const;

  explicit DbPool(DataSourceName dsn);

 private:
  std::shared_ptr<DbPoolState> state_;
};

// The server's or connector's error number in an error of this interface
// ("Error 1050 (42S01): ..."), 0 for other errors.
int DbErrorNumber(const Error& err);

// What of an error may be logged where the statement wrote a secret: the
// "Error <number> (<state>)" of a server's error, whose text may quote the
// value it refused; of any other error the text before its first colon.
std::string DbErrorCodeText(const Error& err);

// True for the connector's errors of an unreachable or lost server.
bool IsConnectionLossError(const Error& err);

// How long a statement of the service's sessions waits for a table or row
// lock before it fails (ER_LOCK_WAIT_TIMEOUT), set on every connection as it
// is made: 50 s unless set, not the server's default for table locks (a day
// on MariaDB, a year on MySQL). Zero leaves the server's defaults. For
// connections made afterwards.
inline constexpr Duration kDefaultDbLockWait = kSecond * 50;
inline constexpr int64_t kMaxDbLockWaitSeconds = 31536000;  // the most the server takes
void ConfigDbLockWait(Duration bound);

// How long a connection of the service waits for the server to take a
// statement or to answer it (the connector's read and write time-outs), and
// for a connect, where the connection string sets no "readTimeout",
// "writeTimeout" or "timeout" of its own: past it the statement fails as a
// lost connection does, so a server that has stopped answering (halted, or
// behind a partition) holds no handler and no queue worker without bound.
// The bound is on the wait for one answer, so it must exceed the longest
// statement the service runs: a wait for a lock (up to the lock-wait bound,
// 50 s by default) and then its work. The longest work is the nightly
// clean-up's two full-table DELETEs of each session table of the month,
// which grow with the reports: on a shard of 3 million rows each took 13 s
// on the test server, so a shard of ten times that, after a full lock wait,
// still ends well inside the default. Zero leaves the connector's (none).
// For connections made afterwards.
inline constexpr Duration kDefaultDbIoTimeout = kSecond * 600;
// A connect and its greeting take no long work on the server's side, so
// they wait at most this (or the bound above, if less) where the connection
// string sets no "timeout": a server that takes the connection and never
// greets (halted, or stopping) fails it in seconds, not after ten minutes.
inline constexpr Duration kDbConnectBound = kSecond * 10;
inline constexpr int64_t kMaxDbIoTimeoutSeconds = 86400;  // the connector counts it in int milliseconds
void ConfigDbIoTimeout(Duration bound);
// The bound in force; zero for none.
Duration DbIoTimeout();

// While one lives on a thread, the statements that thread runs are left
// running by EndRunningStatements: the DB write queues', whose passes are
// transactions that roll back by themselves and whose texts the end of the
// process counts.
class KeepStatementsAtStop {
 public:
  KeepStatementsAtStop();
  ~KeepStatementsAtStop();
  KeepStatementsAtStop(const KeepStatementsAtStop&) = delete;
  KeepStatementsAtStop& operator=(const KeepStatementsAtStop&) = delete;

 private:
  bool outer_;
};

// At the end of the process: ends (KILL QUERY, from a connection of its own
// to the same server) every statement that runs now on a connection of this
// process, but those of threads holding KeepStatementsAtStop, so that the
// handlers waiting in them finish. Each of those connections takes at most
// `limit` (whole seconds, at least one). The statements it asked to end.
int EndRunningStatements(Duration limit);

}  // namespace gnss
