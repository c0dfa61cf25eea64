// The token gate of the route form: the calling system user of a request
// from its parameter "token", a session token or an API key (body first,
// then URL query), with the failures answered here as
// {"code":-1,"msg":...,"errcode":10002}; the operators' gate on top of it;
// and the same lookup from the URL query alone, answering nothing, for the
// DB-resource controller. They run on the thread serving their request;
// everything they use there belongs to that request.
#pragma once

#include <string_view>

#include "foundation/result.h"
#include "http/http_server.h"
#include "web/http_rec.h"
#include "web/sys_user.h"

namespace gnss {

inline constexpr std::string_view kErrTokenParamMissing = "缺少TOKEN参数";

// The two lookups of a request's user by its "token": CheckGetUserFromRequest
// of a request with its record (HttpRec), answering its own failure, and
// CheckGetUserFromR of the bare request ("R"), answering nothing.
//
// The user of a request from its parameter "token" (body first, then URL
// query), kept in TagData for later calls; null after answering the failure
// ({"code":-1,"msg":...,"errcode":10002}) itself. The record may have an
// empty FID (a token of an id without a user row).
SysUserPtr CheckGetUserFromRequest(HttpRec& rec);
// The user of a request from the first URL query value of "token" only,
// answering nothing: "缺少TOKEN参数" when it is missing or empty, the token
// check's error when it fails. A record with an empty FID comes back like
// any other.
Result<SysUserPtr> CheckGetUserFromR(const HttpRequest& r);

// The token gate: the caller of a token that names a user with a row; null
// after answering the failure (the token check's, or "TOKEN无效!!!" for a
// user id without a row) itself.
SysUserPtr PassTokenGate(HttpRec& rec);
// The operators' gate: the token gate, then a caller whose level is exactly
// kOperatorLevel; null after answering the failure (the token gate's, or
// {"code":-1,"msg":"无权进行此操作!","errcode":10003}) itself.
SysUserPtr PassOperatorGate(HttpRec& rec);

}  // namespace gnss
