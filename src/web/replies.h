// The replies that many application handlers share, each text written once
// with one helper that answers it: {"code":-1,"msg":<text>} unless the helper
// says otherwise. A helper answers through the record's once-only flag, so
// it does nothing on a request answered already, and its members join those
// the handler set into Resp before. Used on the thread serving the request.
#pragma once

#include <cstdint>
#include <string_view>

#include "web/http_rec.h"

namespace gnss {

inline constexpr std::string_view kMsgLoginAgain = "请重新登录！！";
inline constexpr std::string_view kMsgTokenBad = "token异常!";
inline constexpr std::string_view kMsgParamMissing = "缺少必要参数!";
inline constexpr std::string_view kMsgPrepareDBFailed = "准备数据库时出现了异常!";
inline constexpr std::string_view kMsgQueryFailed = "查询语句有错误！";
inline constexpr std::string_view kMsgNotFound = "未查询到！";
inline constexpr std::string_view kMsgInsertFailed = "数据库插入失败！";
// A configuration record of sys_config that could not be read.
inline constexpr std::string_view kMsgLookupFailed = "查询区域配置方法调用异常!";
// A station named by the request that has no row.
inline constexpr std::string_view kMsgNoSuchStation = "未查询到此源节点!";
// The "DATA-SRC" record of sys_config that has no row.
inline constexpr std::string_view kMsgNoDataSrc = "未查询到DATA-SRC!";
// The API keys' table could not be read.
inline constexpr std::string_view kMsgKeyQueryFailed = "key表查询异常!";
// A client address past the limit of wrong keys (KeyGuard).
inline constexpr std::string_view kMsgKeyTooManyFailures = "key错误次数过多, 请稍后再试";

// The token wrapper's failures: each with "errcode" kErrCodeToken.
inline constexpr int64_t kErrCodeToken = 10002;
inline constexpr std::string_view kMsgTokenMissing = "认证失败: 缺少token参数";
inline constexpr std::string_view kMsgTokenUserUnknown = "TOKEN无效!!!";

// The operators' gate: a caller whose level is not the operators' "9".
inline constexpr int64_t kErrCodeNotOperator = 10003;
inline constexpr std::string_view kMsgNotOperator = "无权进行此操作!";

// The routes' common failure {"code":-1,"msg":<msg>}.
void AnswerFailure(HttpRec& rec, std::string_view msg);

// A resource that needs a caller, asked for without one (or with a token
// that names nobody).
void ReplyLoginAgain(HttpRec& rec);
// A request that needs its caller's record and has none.
void ReplyTokenBad(HttpRec& rec);
// The database connection could not be prepared.
void ReplyPrepareDBFailed(HttpRec& rec);
// A query found no row where the route answers an empty list:
// {"code":16,"msg":"未查询到！"}.
void ReplyEmptyList(HttpRec& rec);

// A failure with an error code: {"code":-1,"errcode":<errcode>,"msg":<msg>},
// in that order (a token route's handler failure, the DB-resource engine's).
void ReplyFailure(HttpRec& rec, int64_t errcode, std::string_view msg);

// A token refused: {"code":-1,"msg":<msg>,"errcode":10002}, in that order.
void ReplyTokenFailure(HttpRec& rec, std::string_view msg);
// No token in the request.
void ReplyTokenMissing(HttpRec& rec);
// A valid token of a user id that has no user row.
void ReplyTokenUserUnknown(HttpRec& rec);
// A caller below the operators' level on an operators' route:
// {"code":-1,"msg":"无权进行此操作!","errcode":10003}, in that order.
void ReplyNotOperator(HttpRec& rec);

}  // namespace gnss
