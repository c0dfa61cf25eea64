/*
 * Wraps a connection pool and at most one open transaction in a single object and turns result
 * rows into SqlRow values. A statement runs on the open transaction if there is one, otherwise on
 * the pool, and its outcome is remembered so that AutoDoneTrans can choose between commit and
 * rollback. Row readers, batches, the update-or-insert and table creation are all built on these
 * basic calls. Connections made through the factory functions also share a per-thread limiter
 * token when a limiter is configured.
 */
#include "data/db_conn.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <mutex>

#include "data/sql_log_mask.h"
#include "foundation/block_counter.h"
#include "foundation/format.h"
#include "foundation/logger.h"
#include "foundation/text_tools.h"
#include "foundation/time_helpers.h"
#include "foundation/value_convert.h"

namespace gnss {

// A limiter token, shared by the connections one thread opens while it holds
// it; the last of them to close gives it back.
class DbToken {
 public:
  explicit DbToken(BlockToken token) : token_(std::move(token)) {}
  // Connections sharing the token share this text too, so the latest statement of any of them
  // replaces the one before.
  void SetDebugInfo(std::string info) { token_.SetDebugInfo(std::move(info)); }

 private:
  BlockToken token_;  // given back when the last sharer lets go
};

namespace {

std::mutex g_block_mu;
// Not owned; null means connections are not limited. g_block_mu guards the pointer only, not the
// counter behind it.
BlockCounter* g_block = nullptr;

// The token the current thread holds, if any.
thread_local std::weak_ptr<DbToken> t_token;

// A thread that already holds a token gets the same one, so nested connections count once against
// the limit. t_token is a weak pointer, so the thread itself does not keep the token alive once
// its connections are closed.
std::shared_ptr<DbToken> TakeToken() {
  if (auto held = t_token.lock()) return held;
  BlockCounter* counter;
  {
    std::lock_guard<std::mutex> lock(g_block_mu);
    counter = g_block;
  }
  if (counter == nullptr) return nullptr;
  // Runs after g_block_mu is released, so opening here does not block ConfigDBConnBlock. The
  // counter must therefore outlive any opening still under way.
  auto token = std::make_shared<DbToken>(counter->BeginUse2());
  t_token = token;
  return token;
}

}  // namespace

// Affects tokens taken from now on; connections already open keep theirs, and a thread still
// holding one goes on sharing it.
void ConfigDBConnBlock(BlockCounter* counter) {
  std::lock_guard<std::mutex> lock(g_block_mu);
  g_block = counter;
}

bool IsDBError(const Error& err) {
  return IsConnectionLossError(err);
}

bool IsServerGoneError(const Error& err) {
  constexpr int kServerShutdown = 1053;    // ER_SERVER_SHUTDOWN
  constexpr int kConnectionKilled = 1927;  // ER_CONNECTION_KILLED
  constexpr int kIdleDisconnected = 4031;  // the server closed an idle connection
  // Connection loss is tested first; the numbers below cover the cases where the server reports
  // the end of the connection as an error of its own.
  if (IsDBError(err)) return true;
  int n = DbErrorNumber(err);
  return n == kServerShutdown || n == kConnectionKilled || n == kIdleDisconnected;
}

// Covers the failures after which the same work may succeed when run again. A deadlock makes the
// server roll back the whole transaction, so a retry has to start from its beginning, not from the
// failed statement.
bool IsRetryableDBError(const Error& err) {
  constexpr int kLockWaitTimeout = 1205;  // ER_LOCK_WAIT_TIMEOUT
  constexpr int kDeadlock = 1213;         // ER_LOCK_DEADLOCK
  if (IsServerGoneError(err)) return true;
  int n = DbErrorNumber(err);
  return n == kLockWaitTimeout || n == kDeadlock;
}

bool IsNoSuchTableError(const Error& err) {
  constexpr int kNoSuchTable = 1146;  // ER_NO_SUCH_TABLE
  return err && DbErrorNumber(err) == kNoSuchTable;
}

std::string SqlValue::AsString(std::string_view def) const {
  switch (value.kind()) {
    case ValueKind::kNone:
      return std::string(def);
    case ValueKind::kBytes: {
      const std::string& b = value.AsBytes().data;
      // A BIT(1) column arrives as one raw byte 0 or 1, which is turned into a word here. The text
      // "1" is the byte 0x31 and is returned as it is.
      if (b.size() == 1 && b[0] == '\0') return "false";
      if (b.size() == 1 && b[0] == '\1') return "true";
      return b;
    }
    default:
      return ValueText(value);
  }
}

int64_t SqlValue::AsInt64(int64_t def) const {
  auto parse = [def](std::string_view s) -> int64_t {
    std::string_view digits = s;
    // from_chars accepts a leading "-" but not a "+", so the plus is dropped first: "+42" gives
    // 42.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // The whole text has to be used up. For "12a" from_chars reads 12 without an error but stops
    // at "a", so the pointer check is what refuses it. Empty text is refused as well, and def is
    // returned.
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
      const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
      AppLogger().Err(Sprintf("strconv.ParseInt: parsing %q: %s", s, why));
      return def;
    }
    return v;
  };
  switch (value.kind()) {
    case ValueKind::kNone:
      return def;
    case ValueKind::kBytes:
      return parse(value.AsBytes().data);
    case ValueKind::kText:
      return parse(value.AsText());
    case ValueKind::kInt8:
    case ValueKind::kInt16:
    case ValueKind::kInt32:
    case ValueKind::kInt64:
      return value.AsSigned();
    case ValueKind::kUint8:
    case ValueKind::kUint16:
    case ValueKind::kUint32:
    case ValueKind::kUint64:
      // Values above the signed range wrap: 18446744073709551615 gives -1.
      return static_cast<int64_t>(value.AsUnsigned());
    case ValueKind::kTime:
      // A time becomes nanoseconds since the Unix epoch, not seconds.
      return value.AsTime().UnixNano();
    default:
      std::fprintf(stderr, "%s\n", Sprintf("UNKONW:%s", value.TypeName()).c_str());
      return def;
  }
}

std::string SqlValue::AsBytes() const {
  // Returned before any conversion, so a single byte 0 or 1 stays that byte instead of becoming
  // "false" or "true" as in AsString.
  if (value.kind() == ValueKind::kBytes) return value.AsBytes().data;
  return GetStrValue(value, "");
}

DBConn::DBConn(std::unique_ptr<DbPool> pool, std::string drivername, std::string dbtype)
    : db_(std::move(pool)), drivername_(std::move(drivername)), dbtype_(std::move(dbtype)) {}

std::unique_ptr<DBConn> DBConn::NewDBConnWithDriverName(std::unique_ptr<DbPool> pool, std::string drivername,
                                                        std::string dbtype) {
  auto conn = std::make_unique<DBConn>(std::move(pool), std::move(drivername), std::move(dbtype));
  // The token is taken only here; a DBConn built directly with the constructor has none.
  conn->block_ = TakeToken();
  return conn;
}

Result<std::unique_ptr<DBConn>> DBConn::Open(std::string_view drivername, std::string_view conn_string,
                                             std::string dbtype) {
  auto [pool, err] = DbPool::Open(drivername, conn_string);
  // Leaves before a token is taken, so a failed open uses up nothing of the limit.
  if (err) return {nullptr, err};
  if (dbtype.empty()) dbtype = std::string(drivername);
  return Ok(NewDBConnWithDriverName(std::move(pool), std::string(drivername), std::move(dbtype)));
}

DBConn::~DBConn() {
  // Nobody is left to tell; the rollback it makes has no outcome to lose.
  (void)Close();
}

// Null when there is neither a transaction nor a pool. It does not look at closed_, so callers
// test both before using the result.
DbExecutor* DBConn::Target() {
  if (currTx) return currTx.get();
  return db_.get();
}

Error DBConn::BeginTrans() {
  if (closed_ || !db_) return Error("sql: database is closed");
  // The open transaction is never dropped for a new one.
  if (currTx) return Error("Tx already open!");
  // currTx is set only once Begin has succeeded; after a failure the statements keep going to the
  // pool.
  auto [tx, err] = db_->Begin();
  if (err) return err;
  currTx = std::move(tx);
  return Error::None();
}

Error DBConn::Commit() {
  if (!currTx) return Error("None tx!");
  // The transaction leaves the member before it is committed, so this object is out of it whatever
  // the outcome. A failed commit cannot be tried again or rolled back through this object.
  auto tx = std::move(currTx);
  currTx.reset();
  return tx->Commit();
}

Error DBConn::RollBack() {
  if (!currTx) return Error("None tx!");
  auto tx = std::move(currTx);
  currTx.reset();
  return tx->Rollback();
}

Error DBConn::AutoDoneTrans() {
  if (!currTx) return Error::None();
  // Only the last statement decides: a failure followed by a successful statement is committed, so
  // a caller has to stop at its first error.
  if (lastOperaErr_) return RollBack();
  return Commit();
}

Error DBConn::Close() {
  if (closed_) return Error::None();
  // Set first, so that a second Close, such as the destructor's, does nothing. RollBack does not
  // test this flag and still works below.
  closed_ = true;
  // A rollback that fails drops its connection, whose transaction the server
  // then ends the same way.
  if (currTx) (void)RollBack();
  block_.reset();
  return db_ ? db_->Close() : Error::None();
}

void DBConn::NoteQuery(std::string_view sql) {
  // The holders' texts are shown on a status page: no values of rows there,
  // and a statement's start says enough (a cut literal is masked whole).
  constexpr size_t kShownBytes = 2048;
  if (!block_) return;
  // If the limit falls inside a UTF-8 character, the cut moves back to its first byte. A
  // three-byte character starting at 2047 moves the cut from 2048 to 2047 and is left out whole.
  size_t cut = std::min(sql.size(), kShownBytes);
  while (cut < sql.size() && cut > 0 && (static_cast<unsigned char>(sql[cut]) & 0xC0) == 0x80) --cut;
  std::string shown = MaskSqlLiterals(sql.substr(0, cut));
  if (cut < sql.size()) shown += "...";
  block_->SetDebugInfo(Sprintf("[%s]:%s", NowString(), shown));
}

Result<std::unique_ptr<DbRows>> DBConn::Query(std::string_view sql, std::span<const AnyValue> args) {
  // A limit of 0 stands for no limit.
  return QueryAtMost(sql, args, 0);
}

Result<std::unique_ptr<DbRows>> DBConn::QueryAtMost(std::string_view sql, std::span<const AnyValue> args,
                                                    size_t max_rows) {
  NoteQuery(sql);
  std::string text(sql);
  // The hook is called before the statement runs, and also on a closed connection, so it sees
  // attempts and not results.
  if (OnQrySQLFunc) OnQrySQLFunc(text, args);
  auto result = closed_ || Target() == nullptr
                    ? Result<std::unique_ptr<DbRows>>{nullptr, Error("sql: database is closed")}
                    : Target()->QueryAtMost(text, args, max_rows);
  // Stored on success too, which clears an earlier failure; a refusal because of a closed
  // connection counts as a failure.
  lastOperaErr_ = result.err;
  return result;
}

Result<DbExecResult> DBConn::Exec(std::string_view sql, std::span<const AnyValue> args) {
  NoteQuery(sql);
  std::string text(sql);
  if (OnExecSQLFunc) OnExecSQLFunc(text, args);
  auto result =
      closed_ || Target() == nullptr ? Fail<DbExecResult>("sql: database is closed") : Target()->Exec(text, args);
  lastOperaErr_ = result.err;
  return result;
}

Result<int64_t> DBConn::ExecSql(std::string_view sql, std::span<const AnyValue> args) {
  auto [result, err] = Exec(sql, args);
  // On failure the count is 0, so the error has to be looked at first.
  if (err) return {0, err};
  return Ok(result.rows_affected);
}

Result<std::vector<int64_t>> DBConn::ExecSqlSeries(std::span<const std::string_view> sqls) {
  std::vector<int64_t> rows;
  rows.reserve(sqls.size());
  // The series call exists only on a transaction and would bypass the hook, which has to see each
  // statement. In those cases, and for fewer than two statements, they run one by one. Either way
  // the result holds the counts of the statements done before a failure: if the second of three
  // fails, one count comes back with the error.
  if (!currTx || OnExecSQLFunc || closed_ || sqls.size() < 2) {
    for (std::string_view sql : sqls) {
      auto [n, err] = ExecSql(sql);
      if (err) return {std::move(rows), err};
      rows.push_back(n);
    }
    return Ok(std::move(rows));
  }
  // The debug text shows only the first statement for the whole series.
  NoteQuery(sqls.front());
  DbSeriesResult series = currTx->ExecSeries(sqls);
  for (const DbExecResult& r : series.done) rows.push_back(r.rows_affected);
  // As after the same statements one by one: the last one run decides.
  lastOperaErr_ = series.err;
  return {std::move(rows), series.err};
}

Result<std::vector<int64_t>> DBConn::ExecSqlSeries(std::span<const std::string> sqls) {
  // The views borrow the caller's strings, which is enough because they are used only until this
  // call returns.
  std::vector<std::string_view> views(sqls.begin(), sqls.end());
  return ExecSqlSeries(std::span<const std::string_view>(views));
}

// Works on the row the last Next() moved to, so Next() must have returned true. The cells are
// moved into the result, not copied.
Result<SqlRow> GetRowValues(DbRows& rows) {
  SqlRow row;
  std::vector<AnyValue> cells = rows.TakeCurrent();
  row.reserve(cells.size());
  for (AnyValue& cell : cells) row.push_back(SqlValue{std::move(cell)});
  return Ok(std::move(row));
}

Result<RowsWithColumns> DBConn::ReadRows(std::string_view sql, std::span<const AnyValue> args, bool keep_columns,
                                         size_t max_rows) {
  auto [rows, err] = QueryAtMost(sql, args, max_rows);
  if (err) return {{}, err};
  RowsWithColumns out;
  out.more = rows->MoreThanLimit();
  // Reserves room for at least 1024 rows: a result of 3 rows reserves 1024, one of 5000 reserves
  // 5000.
  out.rows.reserve(std::max<size_t>(1024, rows->RowCount()));
  if (keep_columns) out.columns = rows->Columns();
  while (rows->Next()) {
    auto [row, row_err] = GetRowValues(*rows);
    // The rows read so far are returned along with the error, so a caller must not take them for
    // the full result.
    if (row_err) {
      rows->Close();
      return {std::move(out), row_err};
    }
    out.rows.push_back(std::move(row));
  }
  rows->Close();
  return Ok(std::move(out));
}

Result<std::vector<SqlRow>> DBConn::GetRowList(std::string_view sql, std::span<const AnyValue> args) {
  auto [out, err] = ReadRows(sql, args, false);
  if (err) return {std::move(out.rows), err};
  // A copy, so changes the caller makes to its rows do not reach it. A failed query leaves the
  // earlier rows in place.
  lastRows_ = out.rows;
  return Ok(std::move(out.rows));
}

// Unlike GetRowList, this does not update lastRows_.
Result<RowsWithColumns> DBConn::GetRowListWithColumns(std::string_view sql, std::span<const AnyValue> args) {
  return ReadRows(sql, args, true);
}

Result<RowsWithColumns> DBConn::GetRowListWithColumnsAtMost(std::string_view sql, std::span<const AnyValue> args,
                                                            size_t max_rows) {
  return ReadRows(sql, args, true, max_rows);
}

// An empty optional without an error means the query gave no row; a failure is told apart by the
// error.
Result<std::optional<SqlRow>> DBConn::GetFirstRow(std::string_view sql, std::span<const AnyValue> args) {
  auto [rows, err] = Query(sql, args);
  if (err) return {std::nullopt, err};
  if (!rows->Next()) return Ok(std::optional<SqlRow>());
  auto [row, row_err] = GetRowValues(*rows);
  rows->Close();
  if (row_err) return {std::nullopt, row_err};
  return Ok(std::optional<SqlRow>(std::move(row)));
}

Result<std::optional<SqlValue>> DBConn::GetFirstVal(std::string_view sql, std::span<const AnyValue> args) {
  auto [row, err] = GetFirstRow(sql, args);
  if (err) return {std::nullopt, err};
  // Empty only when there is no row or no column. A first cell that is null still comes back as an
  // SqlValue, one without a value.
  if (!row || row->empty()) return Ok(std::optional<SqlValue>());
  return Ok(std::optional<SqlValue>(std::move(row->front())));
}

Result<std::vector<std::string>> DBConn::GetColumns(std::string_view sql, std::span<const AnyValue> args) {
  auto [rows, err] = Query(sql, args);
  if (err) return {{}, err};
  std::vector<std::string> columns = rows->Columns();
  rows->Close();
  return Ok(std::move(columns));
}

Result<std::vector<std::string>> DBConn::GetColumnsByTable(std::string_view table) {
  // The condition is false for every row, so only the column names come back. The table name goes
  // into the text unquoted and has to be a valid identifier as it stands.
  return GetColumns(Sprintf("select * from %s where 1=0", table));
}

Result<BatchResult> DBConn::ExecuteBatchSQL(const std::vector<std::string>& sqls) {
  BatchResult out;
  for (const std::string& raw : sqls) {
    std::string_view sql = TrimAnyOf(raw, " \r\n\t");
    // Splitting a script at ";" leaves a blank piece after the last one, which the server would
    // refuse as an empty query.
    if (sql.empty()) continue;
    auto [n, err] = ExecSql(sql);
    // Stops at the first failure and returns -1 with that statement's text. Outside a transaction
    // the statements before it stay in effect.
    if (err) return {BatchResult{-1, std::string(sql)}, err};
    out.rows += n;
  }
  return Ok(std::move(out));
}

Result<NextSqlResult> DBConn::ExecuteNextSQL(const NextSqlFunc& next) {
  NextSqlResult out;
  std::vector<SqlRow> last_rows;
  for (int step = 0;; ++step) {
    // The callback gets the previous step's count, which is rows returned after a query and rows
    // affected after any other statement. last_rows holds the result of the latest query and
    // survives the statements in between. An empty text ends the loop.
    auto [is_query, sql] = next(step, out.count, last_rows);
    if (sql.empty()) return Ok(std::move(out));
    Error err;
    if (is_query) {
      auto [rows, qerr] = GetRowList(sql);
      err = qerr;
      if (!err) {
        out.count = static_cast<int64_t>(rows.size());
        last_rows = std::move(rows);
      }
    } else {
      auto [n, eerr] = ExecSql(sql);
      err = eerr;
      if (!err) out.count = n;
    }
    if (err) return {NextSqlResult{-1, std::move(sql)}, err};
    // Kept only after success, so the final result names the last statement that ran.
    out.sql = std::move(sql);
  }
}

Result<UpsertResult> DBConn::ExecuteUpOrInsertByDBEx(RecUpdateUpbuilder& builder, std::string_view keys,
                                                     std::string_view table) {
  // 1 for an update, 2 for an insert, 0 while neither has been chosen. It is set before the
  // statement runs, so after a failure it tells which one was tried.
  int kind = 0;
  // The callback can return only SQL, so a problem found inside it is kept here and an empty text
  // ends the loop.
  Error recorded;
  auto next = [&](int step, int64_t last_count, const std::vector<SqlRow>&) -> std::pair<bool, std::string> {
    if (recorded) return {false, ""};
    if (step == 0) {
      // Keys given only in part would probe and update every row that
      // shares the given ones.
      if (Error err = builder.CheckKeyFields(keys)) {
        recorded = err;
        return {false, ""};
      }
      std::string cond = builder.BuildWhere(keys);
      if (cond.empty()) {
        recorded = Error(std::string(kErrKeyValuesMissing));
        return {false, ""};
      }
      // Only the number of rows matters. With no match the count is 0, step 1 inserts, and step 2
      // returns an empty text, leaving the inserted row count as the result.
      return {true, Sprintf("select 1 as id from %s where %s", table, cond)};
    }
    if (step == 1) {
      if (last_count >= 1) {
        kind = 1;
        return {false, builder.BuildUpdate(table, keys)};
      }
      kind = 2;
      return {false, builder.BuildInsert(table)};
    }
    return {false, ""};
  };
  auto [res, err] = ExecuteNextSQL(next);
  // Tested before err, because ExecuteNextSQL takes the empty text for a normal end and reports
  // success.
  if (recorded) return {UpsertResult{kind, 0, std::move(res.sql)}, recorded};
  return {UpsertResult{kind, res.count, std::move(res.sql)}, err};
}

Result<int> DBConn::CheckTableIsExists(std::string_view table) {
  // Reads no rows but fails when the table does not exist. Every other failure is returned as
  // well, so an error alone does not prove the table is missing.
  auto [n, err] = ExecSql(Sprintf("select 1 from %s where 1=0", table));
  if (err) return {0, err};
  return Ok(1);
}

// The text returned is the statement that failed; it is empty on success and also when the probe
// itself fails.
Result<std::string> DBConn::CheckCreateTable2(std::string_view table, std::string_view ddl_template) {
  auto [exists, err] = CheckTableIsExists(table);
  if (!err) return Ok(std::string());
  // Only a table that is not there is made. Any other failure of the probe
  // (a lock waited for in vain, a statement ended by the stop, a missing
  // right, a lost server) is the answer: the CREATE would meet it again, and
  // a lock would be waited for a second time.
  if (!IsNoSuchTableError(err)) return {"", err};
  const std::string ddl = ReplaceAll(ddl_template, "$rep_table$", table);
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    // Splits at every ";", even inside quotes, so the template must not hold one in a literal or
    // comment. For the last piece end is npos, and substr cuts the huge length down to the rest of
    // the text.
    size_t end = ddl.find(';', start);
    pieces.push_back(ddl.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  auto [batch, batch_err] = ExecuteBatchSQL(pieces);
  if (!batch_err) return Ok(std::string());
  // Another process created it in between.
  if (DbErrorNumber(batch_err) == 1050 || batch_err.message().find("Error 1050") != std::string::npos) {
    return Ok(std::string());
  }
  return {std::move(batch.failed_sql), batch_err};
}

std::string DatabaseFailureLine(const Error& err) {
  return "重载数据库配置时出现了异常：" + err.message();
}

// The place logged is the one passed in, so the entry can point to where the failure was met and
// not to this helper.
void LogDatabaseFailure(const Error& err, std::source_location where) {
  AppLogger().WarnTypef("DB", LogFormat("%s", where), DatabaseFailureLine(err));
}

}  // namespace gnss
