// The write side of the generic DB-resource API: one JSON record written to
// the table of a resource's "$update" definition as an insert, update,
// delete or upsert, answered with the number of rows written. The table
// comes from the definition only. Each call runs on its request's thread
// with a DAOHelper (and connection) of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "data/sql_builder.h"
#include "data/super_value.h"
#include "foundation/result.h"
#include "web/http_rec.h"

namespace gnss {

inline constexpr std::string_view kFmtNoUpdateConf = "对应的数据资源[%s], $update配置不完整";
inline constexpr std::string_view kErrUpdateKeyValues = "更新参数不完整:缺少更新主键对应的值!";
inline constexpr std::string_view kErrNoKeyFields = "缺少指定更新主键!!!";
inline constexpr std::string_view kErrNoDeleteCond = "缺少指定删除条件!!!";

// The settings of one write.
struct DBCommUpdateConf {
  std::string datasourceid;  // empty: "main"
  std::string dbname;
  bool trans = false;
  std::string err_sql;  // out: the statement of a failed write
  int64_t tracesql = 0;
  std::string table;
  std::string keyfields;
  std::string ignoreupdatefields;
  std::string ignoreinsertfields;
  int64_t uptype = 0;  // 1 update, 2 insert, 3 delete, other upsert
  int64_t batchupflag = 0;
  std::optional<SuperValue> data;
  HttpRec* req = nullptr;
  RecUpdateUpbuilder::ConvertHook OnConvertSQLValueFunc;
};

// The entry of "add", "update", "exupdate" and "del" ("__type" 2, 1, 0, 3);
// (code, error): 503, 504 and 20000 are answered by the caller. A failure of
// the database is logged and carries the application's text for it where
// ActionFailureText gives one (and then no "errsql").
Result<int> innerInvokeDBCommUpdateRes(HttpRec& rec, int batch);
// Runs one write and answers it. With trans the write and what the hooks do
// on its DAOHelper share one transaction, committed before a success is
// answered; one that cannot begin or commit gives 504 and its error.
Result<int> OnHttpDBCommUpdateEx(DBCommUpdateConf& conf);

}  // namespace gnss
