// DAOHelper: the record helper through which handlers, jobs and the DB
// resource API write JSON records into one table of a data source and list
// query rows into JSON values. Made per use, closed on every way out (the
// destructor closes it too); one owner thread, nothing is locked.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/db_conn.h"
#include "data/row_json.h"
#include "data/sql_builder.h"
#include "data/super_value.h"
#include "foundation/any_value.h"
#include "foundation/result.h"
#include "foundation/sync_map.h"

namespace gnss {

// Write kinds handed to AfterUpdateFunc: 0 an upsert that failed before it
// chose, then the builder's kinds (1 update, 2 insert, 3 delete).
inline constexpr int kDaoUpsertUndecided = 0;

inline constexpr std::string_view kErrNoUpdateTable = "请指定更新表名";
inline constexpr std::string_view kErrNoUpdateData = "请指定更新的数据";
inline constexpr std::string_view kErrNoDeleteCondition = "没有指定删除条件";
inline constexpr std::string_view kErrBadFieldName = "字段名不合法";
inline constexpr std::string_view kFmtTooManyRows = "查询数量(%d)超出最大允许打包数量(%d)";

// An SQL text and the values of its "?" placeholders, in text order.
struct SqlStatement {
  std::string sql;
  std::vector<AnyValue> args;
};

// What a write reports: the rows the database counted and the statement that
// ran or failed.
struct DAOWriteResult {
  int64_t rows = 0;
  std::string sql;
};

// What a paged query reports: the rows copied and the list statement's text.
struct DAOQueryResult {
  int64_t count = 0;
  std::string sql;
};

// True for a name that may stand unquoted in SQL: letters, digits and "_".
bool IsPlainSqlName(std::string_view name);

class DAOHelper {
 public:
  using RecSetValueHook = RecUpdateUpbuilder::SetValueHook;
  using RecConvertHook = RecUpdateUpbuilder::ConvertHook;
  using GetParamHook = std::function<std::pair<bool, AnyValue>(std::string_view name)>;
  using AfterUpdateHook = std::function<void(DAOHelper& dao, const SuperValue* rec, int kind, int64_t rows,
                                             const std::string& sql, const Error& err)>;
  // false ends the write with nothing run and no error.
  using BeforeHook = std::function<bool(DBConn& conn)>;
  using BeforeBuildHook = std::function<bool(DBConn& conn, RecUpdateUpbuilder& builder)>;
  using OnBuilderHook = std::function<void(RecUpdateUpbuilder& builder)>;
  using OnBeforeBuildHook = std::function<void(RecUpdateUpbuilder& builder, int kind)>;

  using TargetSupplier = std::function<SuperValue()>;
  using StatementSupplier = std::function<SqlStatement()>;
  // The count statement and whether its text already holds a WHERE clause.
  using CountSupplier = std::function<std::pair<SqlStatement, bool>()>;
  using BuilderWriter = std::function<void(SQLBuilder& builder)>;
  // (offset, count); no LIMIT unless offset >= 0 and count > 0.
  using PageSupplier = std::function<std::pair<int64_t, int64_t>()>;
  // kind: 1 the count statement, 0 the list statement.
  using StatementHookEx = std::function<void(SqlStatement& stmt, int kind)>;
  using StatementHook = std::function<void(SqlStatement& stmt)>;
  using TotalReceiver = std::function<void(int64_t total)>;

  explicit DAOHelper(std::string datasource_id, std::string db_name = "");
  ~DAOHelper();
  DAOHelper(const DAOHelper&) = delete;
  DAOHelper& operator=(const DAOHelper&) = delete;

  std::string datasourceid;
  std::string repl_db_name;
  std::string Keyfields;
  std::string Updatetable;
  std::string IngoreInsertFields;
  std::string IngoreUpdateFields;
  std::string FieldPrefix;
  std::string FieldSuffix;
  // Record member name -> column name (texts only).
  GSyncMapGroup<AnyValue> KeyFieldMap;
  int64_t MaxPackageRowCount = 3000;
  RecSetValueHook OnRecUpSetValue;
  RecConvertHook OnConvertSQLValueFunc;
  GetParamHook OnGetParamFunc;
  AfterUpdateHook AfterUpdateFunc;
  // Lower-cased column names of Updatetable, read before each record. Set to
  // an empty list to write members without the column check (their names
  // must still be plain names).
  std::optional<std::vector<std::string>> TableColumns;
  std::string Fields;

  // The prepared connection, or nullptr.
  DBConn* Conn() const { return conn_.get(); }

  Error PrepareDBConn();
  // Commits an open transaction, or rolls it back when the last statement
  // failed, then closes the connection. The error is the transaction's end
  // (a COMMIT that failed wrote nothing), else the closing's. Again: nothing.
  Error Close();

  Result<DAOWriteResult> InsertEx(const SuperValue* rec, std::string_view skip, const BeforeHook& before,
                                  const BeforeBuildHook& before_build);
  Result<DAOWriteResult> Insert(const SuperValue& rec) { return InsertEx(&rec, "", nullptr, nullptr); }
  Result<DAOWriteResult> UpdateEx(const SuperValue* rec, std::string_view skip, const BeforeHook& before,
                                  const BeforeBuildHook& before_build);
  Result<DAOWriteResult> InsertOrUpdate(const SuperValue* rec, std::string_view ignore_update, std::string_view skip,
                                        const BeforeHook& before, const BeforeBuildHook& before_build);
  Result<DAOWriteResult> Delete(const SuperValue* rec, std::string_view keys, const OnBuilderHook& on_builder);
  Result<DAOWriteResult> BatchUpdate(const SuperValue& request, std::string_view skip, int kind,
                                     const OnBeforeBuildHook& on_before_build);

  Result<std::optional<SqlRow>> GetFirstRow(std::string_view sql, std::span<const AnyValue> args = {});
  // On failure rows is -1 and sql the statement; on success sql is empty.
  Result<DAOWriteResult> ExecSQL(std::string_view sql);
  // Lists the statement's rows into the supplied target: an array gets one
  // object per row (the result is its length), an object the first row.
  Result<int64_t> ListEx(const SqlStatement& stmt, const TargetSupplier& target, const TPreProcessRecCB& cb);
  Result<DAOQueryResult> QueryCustomEx(const StatementSupplier& count, const StatementSupplier& select,
                                       const TPreProcessRecCB& cb, const StatementHookEx& hook,
                                       const TargetSupplier& target, const TotalReceiver& total);
  Result<DAOQueryResult> QueryCustom(const CountSupplier& count, const BuilderWriter& select,
                                     const BuilderWriter& where, const BuilderWriter& order, const PageSupplier& page,
                                     const TPreProcessRecCB& cb, const StatementHook& hook,
                                     const TargetSupplier& target, const TotalReceiver& total);
  std::pair<bool, AnyValue> GetParamVal(std::string_view name) const;

 private:
  using RecAction = std::function<Result<DAOWriteResult>(DBConn& conn, RecUpdateUpbuilder& builder)>;
  Result<DAOWriteResult> innerRecActionEx(const SuperValue* rec, std::string_view skip, const BeforeHook& before,
                                          const BeforeBuildHook& before_build, const RecAction& action);
  void After(const SuperValue* rec, int kind, int64_t rows, const std::string& sql, const Error& err);

  // Set while BatchUpdate runs: the table's column list is read for its
  // first record only.
  bool in_batch_ = false;
  bool batch_columns_read_ = false;

  std::unique_ptr<DBConn> conn_;
};

std::unique_ptr<DAOHelper> NewDAOHelper(const std::string& datasource_id);
std::unique_ptr<DAOHelper> NewDAOHelperEx(const std::string& datasource_id, const std::string& db_name);

}  // namespace gnss
