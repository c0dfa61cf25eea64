// The query side of the generic DB-resource API: a request names a resource
// of the registry, whose "$sel" definition gives the count and list
// statements (kinds 0, 1 and 2); the rows are answered as JSON under "data".
// Values from the request reach SQL only as bound parameters. Each call runs
// on its request's thread with a DAOHelper of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "data/super_value.h"
#include "foundation/result.h"
#include "web/http_rec.h"

namespace gnss {

inline constexpr std::string_view kFmtNoResID = "请指定资源ID(resid)[%s]";
inline constexpr std::string_view kErrNoResIDGiven = "未指定资源id(id)";
inline constexpr std::string_view kFmtUnknownRes = "无法找到对应的数据资源[%s]";
inline constexpr std::string_view kFmtNoSel = "配置非法[%s],找不到对应的[$sel]配置";
inline constexpr std::string_view kFmtMustParam = "[%s] 必须指定一个值";
inline constexpr std::string_view kFmtBadDBName = "数据库名不合法[%s]";
inline constexpr std::string_view kDefaultDataSource = "main";
inline constexpr std::string_view kErrMarkBytes = "请求参数中含有不允许的控制字符(\\x01或\\x02)";
// A marker of a resource's statements ($name$) that nothing filled.
inline constexpr std::string_view kFmtMarkerNoValue = "缺少参数[%s]: 资源语句的标记$%s$没有值";
// The engine's code for a request that lacks a value its resource needs.
inline constexpr int kDBResParamError = 20000;

// Results are (code, error): 503 for a request or resource that cannot be
// served and 20000 for a marker of its statements left without value (the
// caller answers both; no statement ran), 0 when the engine answered or
// nobody should. A failure of the database is logged, and answered with the
// application's text for it where ActionFailureText gives one.
Result<int> OnHttpDBCommQry(HttpRec& rec);
Result<int> OnHttpDBCommQryEx(std::string datasource, const std::string& dbname, const std::string& resid,
                              const std::string& single, std::optional<SuperValue> args, HttpRec& rec);
Result<int> OnHttpDBCommQryResType0(const std::string& datasource, const std::string& dbname, const SuperValue& sel,
                                    const std::string& single, std::optional<SuperValue> args, HttpRec& rec);
Result<int> OnHttpDBCommQryResType1(const std::string& datasource, const std::string& dbname, const SuperValue& sel,
                                    const std::string& single, std::optional<SuperValue> args, HttpRec& rec);
Result<int> OnHttpDBCommQryResType2(const std::string& datasource, const std::string& dbname, const SuperValue& sel,
                                    const std::string& single, std::optional<SuperValue> args, HttpRec& rec);

// The request's "orderby" when it is a plain list of columns, each optionally
// followed by asc or desc; else the definition's order, as it stands.
std::string DBResOrderText(std::string_view requested, std::string_view fallback);
// The order of a query of "$sel": the request's when it has that shape and
// names only columns that the definition's "fields" answers or its own
// "orderby" sorts by; else the definition's order.
std::string DBResOrderTextOf(const SuperValue& sel, std::string_view requested);

// Reads "__datasource" (else "datasourceid") and "__resid" (else "id"),
// removing them from the body where found.
std::string DBResTakeDataSource(HttpRec& rec);
std::string DBResTakeResID(HttpRec& rec);
// "__dbname" (removed), which must be a plain database name; the error text
// when it is not.
Result<std::string> DBResTakeDBName(HttpRec& rec);

}  // namespace gnss
