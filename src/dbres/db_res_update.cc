#include "dbres/db_res_update.h"

#include <memory>

#include "data/dao_helper.h"
#include "data/sql_log_mask.h"
#include "dbres/db_res.h"
#include "dbres/db_res_query.h"
#include "foundation/format.h"
#include "foundation/logger.h"
#include "foundation/text_tools.h"
#include "foundation/time_helpers.h"
#include "foundation/value_convert.h"

namespace gnss {
namespace {

// Field kinds of "fieldtype": "datetime" values become local date-time texts.
RecUpdateUpbuilder::ConvertHook FieldTypeConverter(const SuperValue& fieldtype) {
  auto kinds = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
  fieldtype.Range([&](std::string_view name, SuperValue& kind) {
    kinds->emplace_back(std::string(name), kind.String());
    return true;
  });
  return [kinds](std::string& name, AnyValue& value) {
    for (const auto& [field, kind] : *kinds) {
      if (field != name) continue;
      if (kind == "datetime") {
        // Texts are read as local wall-clock times, like the numbers.
        Time converted = GetDateTimeValue(value, Time().Local());
        if (!converted.IsZero()) value = AnyValue(DateTimeString(converted.Local()));
      }
      break;
    }
    return false;
  };
}

// A key list in either form of the list rules, as a ";" list.
std::string SemicolonList(std::string_view keys) {
  std::string out;
  for (const std::string& k : SplitKeyList(keys)) {
    if (!out.empty()) out += ';';
    out += k;
  }
  return out;
}

bool AnsweredFalse(const std::pair<bool, AnyValue>& answer) {
  return answer.first && answer.second.kind() == ValueKind::kBool && !answer.second.AsBool();
}

bool AnsweredOne(const std::pair<bool, AnyValue>& answer) {
  const AnyValue& v = answer.second;
  if (!answer.first) return false;
  if (v.IsSignedInteger()) return v.AsSigned() == 1;
  if (v.IsUnsignedInteger()) return v.AsUnsigned() == 1;
  return false;
}

// The record of an update without the fields that the definition's
// "ignoreupdatefields" names, matched without regard to letter case as
// columns are; key fields stay, since they only name the row.
SuperValue UpdateRecord(const SuperValue& data, std::string_view ignore, std::string_view keyfields) {
  SuperValue record = CopySV(data);
  if (!record.IsObject() || ignore.empty()) return record;
  std::vector<std::string> ignored;
  size_t start = 0;
  for (;;) {
    size_t end = ignore.find(';', start);
    std::string_view name = ignore.substr(start, end - start);
    if (!name.empty()) ignored.emplace_back(name);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const std::vector<std::string> keys = SplitKeyList(keyfields);
  std::vector<std::string> drop;
  record.Range([&](std::string_view name, SuperValue&) {
    if (StrIndexIgnoreCase(name, ignored) >= 0 && StrIndex(name, keys) < 0) drop.emplace_back(name);
    return true;
  });
  for (const std::string& name : drop) record.RemoveKey(name);
  return record;
}

std::string RequestURL(const HttpRec& rec) {
  return rec.ReqR != nullptr ? rec.ReqR->target : std::string();
}

// Ends the transaction before a success goes out: a COMMIT that fails wrote
// nothing, so the write answers its failure instead. (Failures need no
// such step: their rollback follows them on the way out.)
Error Committed(DAOHelper& dao) {
  Error err = dao.Close();
  if (err) AppLogger().WarnTypef("DB", "close err:%s", err.message());
  return err;
}

// A failure of the database (logged already) as the write answers it: in
// the application's text where it gives one, which then goes without the
// statement.
Result<int> DatabaseFailure(DBCommUpdateConf& conf, int code, const Error& err) {
  std::optional<std::string> answer = DBResFailureAnswer(*conf.req, err);
  if (!answer) return {code, err};
  conf.err_sql.clear();
  return {code, Error(std::move(*answer))};
}

}  // namespace

Result<int> innerInvokeDBCommUpdateRes(HttpRec& rec, int batch) {
  (void)batch;  // the single-record form is the only one
  if (!rec.Req) rec.Req = NewSVObject();
  std::string ds = DBResTakeDataSource(rec);
  std::string resid = DBResTakeResID(rec);
  if (resid.empty()) return {503, Error(Sprintf(kFmtNoResID, ""))};
  std::optional<SuperValue> def = ResolveDBRes(rec, resid);
  if (!def) return {503, Error(Sprintf(kFmtUnknownRes, resid))};
  std::string own_ds = def->IsObject() ? def->StringByName("__datasource", "") : std::string();
  if (!own_ds.empty()) ds = own_ds;
  if (!checkVarByResConf(def->ValueByName("check"), rec)) return {0, Error::None()};
  std::optional<SuperValue> up = def->IsObject() ? def->ValueByName("$update") : std::nullopt;
  if (!up || !up->IsObject()) return {503, Error(Sprintf(kFmtNoUpdateConf, resid))};

  DBCommUpdateConf conf;
  conf.datasourceid = ds;
  conf.table = up->StringByName("table", "");
  conf.keyfields = up->StringByName("keyfields", "");
  conf.ignoreupdatefields = up->StringByName("ignoreupdatefields", "");
  conf.tracesql = up->AsInt64("__tracesql", 0);
  if (auto ft = up->ValueByName("fieldtype")) conf.OnConvertSQLValueFunc = FieldTypeConverter(*ft);
  std::string insertifempty = up->StringByName("insertifempty", "");
  // The table is the definition's alone: a table named by the request would
  // let any caller write any table.
  if (conf.table.empty()) return {503, Error(Sprintf(kFmtNoUpdateConf, resid))};

  std::optional<SuperValue> data = rec.Req->ValueByName("data");
  if (!data) data = *rec.Req;
  int64_t kind = rec.QryAsInt("__type", 0);
  if (!insertifempty.empty() && kind != kBuildDelete) {
    kind = data->IfOneOfFieldsIsEmpty(insertifempty) ? kBuildInsert : kBuildUpdate;
  }
  if (data->IsObject()) {
    data->RemoveKey("__insert");
    data->RemoveKey("__update");
    if (auto ins = up->ValueByName("insert")) data->SetKeyValue("__insert", *ins);
    if (auto upd = up->ValueByName("update")) data->SetKeyValue("__update", *upd);
    rec.RangeURLParam([&](const std::string& key, const std::string& value) {
      size_t dot = key.find('.');
      if (dot == std::string::npos || key.compare(0, dot, "data") != 0) return true;
      data->SetKeyValue(std::string_view(key).substr(dot + 1), AnyValue(value));
      return true;
    });
  }
  if (kind == kBuildUpdate && data->IfOneOfFieldsIsEmpty(SemicolonList(conf.keyfields))) {
    return {kDBResParamError, Error(std::string(kErrUpdateKeyValues))};
  }
  auto [dbname, db_err] = DBResTakeDBName(rec);
  if (db_err) return {503, db_err};
  conf.dbname = dbname;
  conf.trans = up->BoolByName("trans", false);
  conf.uptype = kind;
  conf.data = data;
  conf.req = &rec;
  Result<int> out = OnHttpDBCommUpdateEx(conf);
  if (!conf.err_sql.empty() && conf.tracesql == 1) rec.Resp.SetKeyValue("errsql", AnyValue(conf.err_sql));
  return out;
}

Result<int> OnHttpDBCommUpdateEx(DBCommUpdateConf& conf) {
  if (conf.datasourceid.empty()) conf.datasourceid = kDefaultDataSource;
  HttpRec& rec = *conf.req;
  DAOHelper dao(conf.datasourceid, conf.dbname);
  dao.MaxPackageRowCount = 3000;
  if (Error err = dao.PrepareDBConn()) {
    AppLogger().WarnTypef("DB", "prepare err:%s", err.message());
    return DatabaseFailure(conf, 503, err);
  }
  auto trace = std::make_shared<std::string>();
  if (conf.tracesql == 1) {
    dao.Conn()->OnExecSQLFunc = [trace](std::string& sql, std::span<const AnyValue>) {
      *trace += Sprintf("%s;\r\n\r\n", sql);
    };
  }
  dao.Updatetable = conf.table;
  dao.Keyfields = conf.keyfields;
  dao.IngoreInsertFields = conf.ignoreinsertfields;
  // Closing the helper ends the transaction: committed unless the last
  // statement failed. One that cannot begin stops the write, which would
  // otherwise not be all or nothing as the definition asks.
  if (conf.trans) {
    if (Error err = dao.Conn()->BeginTrans()) {
      AppLogger().WarnTypef("DB", "begin err:%s", err.message());
      return DatabaseFailure(conf, 504, err);
    }
  }
  dao.OnConvertSQLValueFunc = conf.OnConvertSQLValueFunc;
  rec.ActionEx(ActionDAOCreated, {DAOHelperValue(&dao)});

  const SuperValue* data = conf.data ? &*conf.data : nullptr;
  Result<DAOWriteResult> res;
  switch (conf.uptype) {
    case kBuildInsert:
      if (AnsweredFalse(rec.ActionEx(ActionBeforeInsert, {DAOHelperValue(&dao)}))) {
        if (Error err = Committed(dao)) return DatabaseFailure(conf, 504, err);
        return {0, Error::None()};
      }
      res = dao.InsertEx(data, "", nullptr, nullptr);
      break;
    case kBuildUpdate: {
      if (dao.Keyfields.empty()) return {kDBResParamError, Error(std::string(kErrNoKeyFields))};
      if (data == nullptr) {
        res = dao.UpdateEx(data, "", nullptr, nullptr);
        break;
      }
      SuperValue record = UpdateRecord(*data, conf.ignoreupdatefields, dao.Keyfields);
      // Nothing to set but the keys (the definition's "update" values
      // count): the write is refused here, not sent as an empty statement.
      std::optional<SuperValue> extra = record.IsObject() ? record.ValueByName("__update") : std::nullopt;
      const bool has_extra = extra && extra->IsObject() && extra->Length() > 0;
      const std::vector<std::string> keys = SplitKeyList(dao.Keyfields);
      bool nothing_to_set = false;
      auto check = [&](DBConn&, RecUpdateUpbuilder& builder) {
        if (has_extra) return true;
        for (const auto& [name, value] : builder.Values()) {
          if (StrIndex(name, keys) < 0) return true;
        }
        nothing_to_set = true;
        return false;
      };
      res = dao.UpdateEx(&record, "", nullptr, check);
      if (nothing_to_set) res = {DAOWriteResult{0, ""}, Error(std::string(kErrNoUpdateData))};
      break;
    }
    case kBuildDelete:
      if (AnsweredFalse(rec.ActionEx(ActionBeforeDelete, {DAOHelperValue(&dao)}))) {
        if (Error err = Committed(dao)) return DatabaseFailure(conf, 504, err);
        return {0, Error::None()};
      }
      if (data == nullptr || !(data->IsObject() || data->IsArray()) || data->Length() == 0) {
        return {kDBResParamError, Error(std::string(kErrNoDeleteCond))};
      }
      res = dao.Delete(data, conf.keyfields, nullptr);
      break;
    default:
      if (dao.Keyfields.empty()) return {kDBResParamError, Error(std::string(kErrNoKeyFields))};
      res = dao.InsertOrUpdate(data, "", "", nullptr, nullptr);
      break;
  }
  if (res.err) {
    // Values of a password column stay out of the log, as in the queues'.
    AppLogger().WarnTypef("DB", "sql:%s, err:%s", ShortenForLog(MaskSqlForLog(res.value.sql), kLoggedStatementBytes),
                          ShortenForLog(MaskSqlErrorForLog(res.value.sql, res.err.message()), kLoggedErrorBytes));
    conf.err_sql = res.value.sql;
    return DatabaseFailure(conf, 504, res.err);
  }
  int64_t rows = res.value.rows;
  if (rows > 0) {
    auto answer =
        rec.ActionEx(ActionAfterUpdate, {DAOHelperValue(&dao), AnyValue(RequestURL(rec)), AnyValue(conf.uptype)});
    if (AnsweredOne(answer)) {
      // The hook answered inside the transaction: a failing COMMIT can only
      // be logged and returned (the request takes no second answer).
      if (Error err = Committed(dao)) return DatabaseFailure(conf, 504, err);
      return {0, Error::None()};
    }
  }
  if (Error err = Committed(dao)) return DatabaseFailure(conf, 504, err);
  rec.Resp.SetKeyValue("code", AnyValue(int64_t{0}));
  rec.Resp.SetKeyValue("upcnt", AnyValue(rows));
  if (conf.tracesql == 1 && !trace->empty()) rec.Resp.SetKeyValue("tracesql", AnyValue(*trace));
  if (!rec.BeforeResponse || rec.BeforeResponse()) rec.ResponseAsJSON();
  return {0, Error::None()};
}

}  // namespace gnss
