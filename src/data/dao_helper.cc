#include "data/dao_helper.h"

#include <charconv>

#include "data/data_source.h"
#include "foundation/format.h"
#include "foundation/panic.h"
#include "foundation/text_tools.h"

namespace gnss {
namespace {

constexpr std::string_view kErrBadTableName = "表名不合法";
// The most rows of a batch sent in one round trip, and the most text.
constexpr size_t kGroupedStatements = 64;
constexpr size_t kGroupedBytes = 256 * 1024;

// A table may be named with its database ("db.table").
bool IsPlainTableName(std::string_view name) {
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    if (!IsPlainSqlName(name.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// A name list ends with ";" so that each name on it is followed by one; a
// list of one character means no list.
std::string NameList(std::string_view names) {
  if (names.size() <= 1) return "";
  std::string out(names);
  if (out.back() != ';') out += ';';
  return out;
}

bool OnList(const std::string& list, const std::string& name) {
  if (list.empty()) return false;
  std::string probe = name;
  probe += ';';
  return list.find(probe) != std::string::npos;
}

// The members of the record's "__insert" or "__update" object.
std::optional<SuperValue> ExtraMembers(const SuperValue* rec, std::string_view which) {
  if (rec == nullptr || !rec->IsObject()) return std::nullopt;
  std::optional<SuperValue> extra = rec->ValueByName(which);
  if (!extra || !extra->IsObject()) return std::nullopt;
  return extra;
}

// Extra members bypass the column check, so their names are the only thing
// between a request's keys and the statement text.
Error CheckExtraNames(const std::optional<SuperValue>& extra) {
  if (!extra) return Error::None();
  bool bad = false;
  extra->Range([&](std::string_view key, SuperValue&) {
    bad = !IsPlainSqlName(key);
    return !bad;
  });
  return bad ? Error(std::string(kErrBadFieldName)) : Error::None();
}

// A JSON null becomes none, written as NULL.
void AddExtras(RecUpdateUpbuilder& builder, const std::optional<SuperValue>& extra) {
  if (!extra) return;
  extra->Range([&](std::string_view key, SuperValue& value) {
    builder.SetValue(std::string(key), value.Variant());
    return true;
  });
}

std::string NumberText(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return ec == std::errc() ? std::string(buf, end) : Sprintf("%v", d);
}

// Bound arguments make the server answer in typed cells; the copy must see
// what the same statement with literals gives: the column's text.
void CellsAsText(std::vector<SqlRow>& rows) {
  for (SqlRow& row : rows) {
    for (SqlValue& cell : row) {
      AnyValue& v = cell.value;
      if (v.IsSignedInteger()) {
        v = Bytes{std::to_string(v.AsSigned())};
      } else if (v.IsUnsignedInteger()) {
        v = Bytes{std::to_string(v.AsUnsigned())};
      } else if (v.kind() == ValueKind::kFloat32) {
        v = Bytes{NumberText(static_cast<float>(v.AsDouble()))};
      } else if (v.kind() == ValueKind::kFloat64) {
        v = Bytes{NumberText(v.AsDouble())};
      } else if (v.IsText()) {
        v = Bytes{v.AsText()};
      }
    }
  }
}

Result<DAOWriteResult> WriteOutcome(int64_t rows, std::string sql, Error err) {
  return Result<DAOWriteResult>{DAOWriteResult{rows, std::move(sql)}, std::move(err)};
}

Result<DAOWriteResult> WriteFail(std::string_view message, int64_t rows = 0) {
  return WriteOutcome(rows, "", Error(std::string(message)));
}

}  // namespace

bool IsPlainSqlName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

DAOHelper::DAOHelper(std::string datasource_id, std::string db_name)
    : datasourceid(std::move(datasource_id)), repl_db_name(std::move(db_name)) {}

DAOHelper::~DAOHelper() {
  // An owner that needs the transaction's outcome closes before it answers;
  // here nobody is left to tell.
  (void)Close();
}

std::unique_ptr<DAOHelper> NewDAOHelper(const std::string& datasource_id) {
  return std::make_unique<DAOHelper>(datasource_id);
}

std::unique_ptr<DAOHelper> NewDAOHelperEx(const std::string& datasource_id, const std::string& db_name) {
  return std::make_unique<DAOHelper>(datasource_id, db_name);
}

Error DAOHelper::PrepareDBConn() {
  if (conn_) return Error::None();
  auto [conn, err] = GetDBConnVarDBName(datasourceid, repl_db_name);
  if (err) return err;
  conn_ = std::move(conn);
  auto [prefix, suffix] = GetDBConfigFieldPrefixAndSuffix(datasourceid);
  FieldPrefix = std::move(prefix);
  FieldSuffix = std::move(suffix);
  return Error::None();
}

Error DAOHelper::Close() {
  if (!conn_) return Error::None();
  std::unique_ptr<DBConn> conn = std::move(conn_);
  // A COMMIT that fails loses every write of the transaction, so its error
  // comes before the closing's.
  Error ended = conn->AutoDoneTrans();
  Error closed = conn->Close();
  return ended ? ended : closed;
}

void DAOHelper::After(const SuperValue* rec, int kind, int64_t rows, const std::string& sql, const Error& err) {
  if (AfterUpdateFunc) AfterUpdateFunc(*this, rec, kind, rows, sql, err);
}

Result<DAOWriteResult> DAOHelper::innerRecActionEx(const SuperValue* rec, std::string_view skip,
                                                   const BeforeHook& before, const BeforeBuildHook& before_build,
                                                   const RecAction& action) {
  if (Error err = PrepareDBConn()) return WriteOutcome(-1, "", err);
  if (before && !before(*conn_)) return WriteOutcome(0, "", Error::None());
  if (!IsPlainTableName(Updatetable)) return WriteFail(kErrBadTableName, -1);

  // Without the column list every key of a request would reach the
  // statement, so a list that cannot be read fails the write.
  // A batch reads it once, for its first record.
  if ((!TableColumns || !TableColumns->empty()) && !(in_batch_ && batch_columns_read_)) {
    auto [columns, err] = conn_->GetColumnsByTable(Updatetable);
    if (err) return WriteOutcome(-1, "", err);
    for (std::string& c : columns) c = LowerAscii(std::move(c));
    TableColumns = std::move(columns);
    batch_columns_read_ = in_batch_;
  }

  RecUpdateUpbuilder builder;
  builder.FieldPrefix = FieldPrefix;
  builder.FieldSuffix = FieldSuffix;
  if (OnRecUpSetValue) builder.OnSetValue = OnRecUpSetValue;
  if (OnConvertSQLValueFunc) builder.OnConvertSQLValueFunc = OnConvertSQLValueFunc;

  std::string skip_list = NameList(skip);
  bool bad_name = false;
  if (rec != nullptr && rec->IsObject()) {
    rec->Range([&](std::string_view key, SuperValue& value) {
      std::string name(key);
      if (OnList(skip_list, name)) return true;
      std::string column = name;
      if (auto [mapped, found] = KeyFieldMap.Get(name); found) {
        if (!mapped.IsText()) Panic(Sprintf("KeyFieldMap(%s) 的值不是文本", name));
        column = mapped.AsText();
      }
      if (!TableColumns->empty() && StrIndexIgnoreCase(column, *TableColumns) < 0) return true;
      if (Fields.size() > 1 && !OnList(Fields, column)) return true;
      if (!IsPlainSqlName(column)) {
        bad_name = true;
        return false;
      }
      AnyValue v = value.Variant();
      if (!v.IsNone()) builder.SetValue(std::move(column), std::move(v));
      return true;
    });
  }
  if (bad_name) return WriteFail(kErrBadFieldName, -1);

  if (before_build && !before_build(*conn_, builder)) return WriteOutcome(0, "", Error::None());
  return action(*conn_, builder);
}

Result<DAOWriteResult> DAOHelper::InsertEx(const SuperValue* rec, std::string_view skip, const BeforeHook& before,
                                           const BeforeBuildHook& before_build) {
  if (Updatetable.empty()) return WriteFail(kErrNoUpdateTable);
  if (rec == nullptr || !(rec->IsObject() || rec->IsArray()) || rec->Length() == 0) {
    return WriteFail(kErrNoUpdateData);
  }
  std::optional<SuperValue> extra = ExtraMembers(rec, "__insert");
  if (Error err = CheckExtraNames(extra)) return WriteOutcome(0, "", err);
  return innerRecActionEx(rec, skip, before, before_build, [&](DBConn& conn, RecUpdateUpbuilder& builder) {
    builder.SetIgnoreInsertFields(IngoreInsertFields);
    AddExtras(builder, extra);
    std::string sql = builder.BuildInsert(Updatetable);
    auto [rows, err] = conn.ExecSql(sql);
    After(rec, kBuildInsert, rows, sql, err);
    return WriteOutcome(rows, std::move(sql), err);
  });
}

Result<DAOWriteResult> DAOHelper::UpdateEx(const SuperValue* rec, std::string_view skip, const BeforeHook& before,
                                           const BeforeBuildHook& before_build) {
  if (Updatetable.empty()) return WriteFail(kErrNoUpdateTable);
  std::optional<SuperValue> extra = ExtraMembers(rec, "__update");
  if (Error err = CheckExtraNames(extra)) return WriteOutcome(0, "", err);
  return innerRecActionEx(rec, skip, before, before_build, [&](DBConn& conn, RecUpdateUpbuilder& builder) {
    AddExtras(builder, extra);
    // An empty text (no key value, nothing to set) goes to the server too,
    // whose refusal is the caller's error.
    std::string sql = builder.BuildUpdate(Updatetable, Keyfields);
    auto [rows, err] = conn.ExecSql(sql);
    After(rec, kBuildUpdate, rows, sql, err);
    return WriteOutcome(rows, std::move(sql), err);
  });
}

Result<DAOWriteResult> DAOHelper::InsertOrUpdate(const SuperValue* rec, std::string_view ignore_update,
                                                 std::string_view skip, const BeforeHook& before,
                                                 const BeforeBuildHook& before_build) {
  if (Updatetable.empty()) return WriteFail(kErrNoUpdateTable);
  std::optional<SuperValue> ins = ExtraMembers(rec, "__insert");
  std::optional<SuperValue> upd = ExtraMembers(rec, "__update");
  if (Error err = CheckExtraNames(ins)) return WriteOutcome(0, "", err);
  if (Error err = CheckExtraNames(upd)) return WriteOutcome(0, "", err);
  return innerRecActionEx(rec, skip, before, before_build, [&](DBConn& conn, RecUpdateUpbuilder& builder) {
    builder.KeyFields = Keyfields;
    builder.Uptablename = Updatetable;
    if (!ignore_update.empty()) {
      builder.SetIgnoreUpdateFields(std::string(ignore_update));
    } else if (!IngoreUpdateFields.empty()) {
      builder.SetIgnoreUpdateFields(IngoreUpdateFields);
    }
    builder.SetIgnoreInsertFields(IngoreInsertFields);
    builder.BeforeBuildFunc = [&](RecUpdateUpbuilder& b, int kind) {
      if (kind == kBuildInsert) AddExtras(b, ins);
      if (kind == kBuildUpdate) AddExtras(b, upd);
      return true;
    };
    auto [up, err] = conn.ExecuteUpOrInsertByDBEx(builder, Keyfields, Updatetable);
    After(rec, up.kind, up.rows, up.sql, err);
    return WriteOutcome(up.rows, std::move(up.sql), err);
  });
}

Result<DAOWriteResult> DAOHelper::Delete(const SuperValue* rec, std::string_view keys,
                                         const OnBuilderHook& on_builder) {
  auto step = [&](DBConn&, RecUpdateUpbuilder& builder) {
    if (on_builder) on_builder(builder);
    return true;
  };
  return innerRecActionEx(rec, "", nullptr, step, [&](DBConn& conn, RecUpdateUpbuilder& builder) {
    std::string sql = builder.BuildDelete(Updatetable, keys);
    if (sql.empty()) return WriteFail(kErrNoDeleteCondition);
    auto [rows, err] = conn.ExecSql(sql);
    After(rec, kBuildDelete, rows, sql, err);
    return WriteOutcome(rows, std::move(sql), err);
  });
}

Result<DAOWriteResult> DAOHelper::BatchUpdate(const SuperValue& request, std::string_view skip, int kind,
                                              const OnBeforeBuildHook& on_before_build) {
  if (Updatetable.empty()) return WriteFail(kErrNoUpdateTable);
  std::optional<SuperValue> list = request.ValueByName("list");
  if (!list) return WriteOutcome(0, "", Error::None());
  std::optional<SuperValue> ins = ExtraMembers(&request, "__insert");
  std::optional<SuperValue> upd = ExtraMembers(&request, "__update");
  if (Error err = CheckExtraNames(ins)) return WriteOutcome(0, "", err);
  if (Error err = CheckExtraNames(upd)) return WriteOutcome(0, "", err);

  int64_t total = 0;
  std::string last_sql;
  Error failed;

  // Insert and update rows may go to the server several statements per round
  // trip (each row still its own statement, run in order, none after the
  // first that fails, so every row's count, text and error stay as one by
  // one). Only inside the caller's transaction, so that a connection lost
  // with statements in flight loses them all instead of an unknown part, and
  // only when no hook could see a row built before the rows ahead of it ran.
  const bool grouped = conn_ && conn_->InTrans() && !conn_->OnExecSQLFunc && !AfterUpdateFunc && !on_before_build &&
                       !OnRecUpSetValue && !OnConvertSQLValueFunc;
  std::vector<std::string> pending;
  size_t pending_bytes = 0;
  // Sends the waiting statements; false after a failure.
  auto flush = [&]() {
    if (pending.empty()) return true;
    auto [counts, err] = conn_->ExecSqlSeries(pending);
    for (int64_t n : counts) total += n;
    last_sql = std::move(pending[err ? std::min(counts.size(), pending.size() - 1) : pending.size() - 1]);
    pending.clear();
    pending_bytes = 0;
    if (err) failed = err;
    return !err;
  };

  in_batch_ = true;
  batch_columns_read_ = false;
  struct BatchEnd {
    DAOHelper* dao;
    ~BatchEnd() { dao->in_batch_ = dao->batch_columns_read_ = false; }
  } batch_end{this};
  list->Range([&](std::string_view, SuperValue& row) {
    int row_kind = kind != 0 ? kind : static_cast<int>(row.IsObject() ? row.AsInt64("__uptype", 0) : 0);
    const bool defer = grouped && (row_kind == kBuildInsert || row_kind == kBuildUpdate);
    bool deferred = false;
    auto [res, err] = innerRecActionEx(&row, skip, nullptr, nullptr, [&](DBConn& conn, RecUpdateUpbuilder& builder) {
      builder.BeforeBuildFunc = [&](RecUpdateUpbuilder& b, int build_kind) {
        if (build_kind == kBuildInsert) {
          b.SetIgnoreInsertFields(IngoreInsertFields);
          AddExtras(b, ins);
          if (on_before_build) on_before_build(b, kBuildInsert);
        } else if (build_kind == kBuildUpdate) {
          b.SetIgnoreUpdateFields(IngoreUpdateFields);
          AddExtras(b, upd);
          if (on_before_build) on_before_build(b, kBuildUpdate);
        }
        return true;
      };
      std::string sql;
      int64_t rows = 0;
      Error e;
      int done_kind = row_kind;
      if (row_kind == kBuildInsert || row_kind == kBuildUpdate) {
        sql = row_kind == kBuildInsert ? builder.BuildInsert(Updatetable) : builder.BuildUpdate(Updatetable, Keyfields);
        // An empty text runs alone, after the rows before it.
        if (defer && !sql.empty()) {
          deferred = true;
          return WriteOutcome(0, std::move(sql), Error::None());
        }
        if (!flush()) return WriteOutcome(0, "", Error::None());
        auto [n, exec_err] = conn.ExecSql(sql);
        rows = n;
        e = exec_err;
      } else {
        // The probe must see the rows before it written.
        if (!flush()) return WriteOutcome(0, "", Error::None());
        auto [up, up_err] = conn.ExecuteUpOrInsertByDBEx(builder, Keyfields, Updatetable);
        done_kind = up.kind;
        rows = up.rows;
        sql = std::move(up.sql);
        e = up_err;
      }
      After(&row, done_kind, rows, sql, e);
      return WriteOutcome(rows, std::move(sql), e);
    });
    if (deferred) {
      // Statements wait until the next would make the text too long for one
      // round trip, or the batch ends (bounded: kGroupedStatements texts).
      if (pending_bytes + res.sql.size() > kGroupedBytes && !flush()) return false;
      pending_bytes += res.sql.size();
      pending.push_back(std::move(res.sql));
      return pending.size() < kGroupedStatements || flush();
    }
    // A row that ran alone or failed before its statement comes after those
    // waiting; a failure among them is the batch's.
    if (failed || !flush()) return false;
    total += res.rows;
    last_sql = std::move(res.sql);
    if (err) {
      failed = err;
      return false;
    }
    return true;
  });
  if (!failed) flush();
  return WriteOutcome(total, std::move(last_sql), failed);
}

Result<std::optional<SqlRow>> DAOHelper::GetFirstRow(std::string_view sql, std::span<const AnyValue> args) {
  if (Error err = PrepareDBConn()) return {std::nullopt, err};
  return conn_->GetFirstRow(sql, args);
}

Result<DAOWriteResult> DAOHelper::ExecSQL(std::string_view sql) {
  if (Error err = PrepareDBConn()) return WriteOutcome(-1, "", err);
  auto [rows, err] = conn_->ExecSql(sql);
  if (err) return WriteOutcome(-1, std::string(sql), err);
  return WriteOutcome(rows, "", Error::None());
}

Result<int64_t> DAOHelper::ListEx(const SqlStatement& stmt, const TargetSupplier& target, const TPreProcessRecCB& cb) {
  DBConn* conn = conn_.get();
  std::unique_ptr<DBConn> own;
  if (conn == nullptr) {
    auto [opened, err] = GetDBConnVarDBName(datasourceid, repl_db_name);
    if (err) return {-1, err};
    own = std::move(opened);
    conn = own.get();
  }
  auto list = [&]() -> Result<int64_t> {
    // Reading stops at the first row past the limit, so a huge result costs
    // no more than the limit's rows; the refusal names that row count.
    const size_t limit = MaxPackageRowCount > 0 ? static_cast<size_t>(MaxPackageRowCount) : 0;
    auto [rc, err] = conn->GetRowListWithColumnsAtMost(stmt.sql, stmt.args, limit);
    if (err) return {0, err};
    if (rc.more) return {0, Error(Sprintf(kFmtTooManyRows, MaxPackageRowCount + 1, MaxPackageRowCount))};
    if (!stmt.args.empty()) CellsAsText(rc.rows);
    SuperValue t = target();
    if (rc.rows.empty()) return Ok<int64_t>(0);
    if (t.IsArray()) {
      if (Error e = JsonCopyFromRowsAndColumnWithCb3(t, rc.rows, rc.columns, cb)) return {0, e};
      return Ok<int64_t>(t.Length());
    }
    if (Error e = JsonCopyFromRowAndColumnWithCb3(t, rc.rows.front(), rc.columns, cb)) return {0, e};
    return Ok<int64_t>(1);
  };
  Result<int64_t> out = list();
  // The rows are read and no transaction was opened: the closing has
  // nothing left to lose.
  if (own) (void)own->Close();
  return out;
}

Result<DAOQueryResult> DAOHelper::QueryCustomEx(const StatementSupplier& count, const StatementSupplier& select,
                                                const TPreProcessRecCB& cb, const StatementHookEx& hook,
                                                const TargetSupplier& target, const TotalReceiver& total) {
  if (Error err = PrepareDBConn()) return {DAOQueryResult{}, err};
  if (count) {
    SqlStatement cs = count();
    if (!cs.sql.empty()) {
      if (hook) hook(cs, 1);
      auto [v, err] = conn_->GetFirstVal(cs.sql, cs.args);
      if (err) return {DAOQueryResult{0, cs.sql}, err};
      if (total) total(v ? v->AsInt64(0) : 0);
    }
  }
  SqlStatement st = select ? select() : SqlStatement{};
  if (hook) hook(st, 0);
  auto [n, err] = ListEx(st, target, cb);
  return {DAOQueryResult{n, std::move(st.sql)}, err};
}

Result<DAOQueryResult> DAOHelper::QueryCustom(const CountSupplier& count, const BuilderWriter& select,
                                              const BuilderWriter& where, const BuilderWriter& order,
                                              const PageSupplier& page, const TPreProcessRecCB& cb,
                                              const StatementHook& hook, const TargetSupplier& target,
                                              const TotalReceiver& total) {
  if (Error err = PrepareDBConn()) return {DAOQueryResult{}, err};
  SQLBuilder s;
  SQLBuilder w;
  if (where) where(w);
  auto join_where = [&] {
    if (w.Len() == 0) return;
    if (s.Whereflag() != 0) {
      s.And();
    } else if (w.Whereflag() == 0) {
      s.Add(" WHERE ");
      s.SetWhereflag(1);
    }
    s.Append(w);
  };
  if (count) {
    auto [cs, has_where] = count();
    s.AddParams(cs.sql, cs.args);
    if (has_where) s.SetWhereflag(1);
    if (s.Len() > 0) {
      join_where();
      SqlStatement st{s.String(), s.Params()};
      if (hook) hook(st);
      auto [v, err] = conn_->GetFirstVal(st.sql, st.args);
      if (err) return {DAOQueryResult{0, st.sql}, err};
      if (total) total(v ? v->AsInt64(0) : 0);
      s.Reset("");
    }
  }
  auto [offset, limit] = page ? page() : std::pair<int64_t, int64_t>{-1, 0};
  if (select) select(s);
  join_where();
  if (order) order(s);
  if (offset >= 0 && limit > 0) s.Limit(offset, limit);
  SqlStatement st{s.String(), s.Params()};
  if (hook) hook(st);
  auto [n, err] = ListEx(st, target, cb);
  return {DAOQueryResult{n, std::move(st.sql)}, err};
}

std::pair<bool, AnyValue> DAOHelper::GetParamVal(std::string_view name) const {
  if (OnGetParamFunc) return OnGetParamFunc(name);
  return {false, AnyValue()};
}

}  // namespace gnss
