// The request pipeline of a handler function: ProjPlainHandler wraps a
// handler without login, ProjTokenHandler one that needs a session token
// or an API key in the parameter "token" (the gate the route form's token
// rows pass too). Both wrappers set the CORS headers, make the request's
// HttpRec and decode its JSON body; the token wrapper finds the calling
// system user and answers every failure itself. The wrappers run on the
// thread serving their request; everything they use there belongs to that
// request.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "foundation/result.h"
#include "http/http_server.h"
#include "web/http_rec.h"
#include "web/sys_user.h"

namespace gnss {

inline constexpr std::string_view kErrTokenParamMissing = "缺少TOKEN参数";

// An application route handler: (user, rec) -> (code, error). user is null on
// routes without token. On token routes a code other than 0 is a failure and
// must come with an error, answered as {"code":-1,"errcode":code,"msg":error}
// unless the handler has answered already; 0 means the handler answered (or
// chose not to). On routes without token the result is not looked at.
//
//   mux.Handle("/api/web/sys/Bill", ProjTokenHandler([](const SysUserRec* user, HttpRec& rec) -> Result<int> {
//     rec.SetValues("code", 0, "id", user->FID);
//     rec.ResponseAsJSON();
//     return {0, Error()};
//   }));
using ProjHandler = std::function<Result<int>(const SysUserRec* user, HttpRec& rec)>;

// The wrappers as route-table handlers.
HttpHandler ProjPlainHandler(ProjHandler handler);
HttpHandler ProjTokenHandler(ProjHandler handler);

// The user of a request from its parameter "token" (body first, then URL
// query), kept in TagData for later calls; null after answering the failure
// ({"code":-1,"msg":...,"errcode":10002}) itself. The record may have an
// empty FID (a token of an id without a user row).
SysUserPtr CheckGetUserFromRequest(HttpRec& rec);
// The token gate: the caller of a token that names a user with a row; null
// after answering the failure (the token check's, or "TOKEN无效!!!" for a
// user id without a row) itself.
SysUserPtr PassTokenGate(HttpRec& rec);
// The operators' gate: the token gate, then a caller whose level is exactly
// kOperatorLevel; null after answering the failure (the token gate's, or
// {"code":-1,"msg":"无权进行此操作!","errcode":10003}) itself.
SysUserPtr PassOperatorGate(HttpRec& rec);
// The user of a request from the first URL query value of "token" only,
// answering nothing: "缺少TOKEN参数" when it is missing or empty, the token
// check's error when it fails. A record with an empty FID comes back like
// any other.
Result<SysUserPtr> CheckGetUserFromR(const HttpRequest& r);

}  // namespace gnss
