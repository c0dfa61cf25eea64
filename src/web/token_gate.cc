/*
 * Stacks three checks: token lookup, then a user row, then operator level. The one that fails
 * writes the reply, so the gates above just pass the null on. The bare-request lookup neither
 * reads nor sets TagData.
 */
#include "web/token_gate.h"

#include <memory>

#include "web/replies.h"
#include "web/session_token.h"

namespace gnss {

SysUserPtr CheckGetUserFromRequest(HttpRec& rec) {
  if (rec.TagData.kind() == ValueKind::kObject) {
    // An object of another type casts to null and falls through to the token lookup.
    if (auto kept = std::dynamic_pointer_cast<const SysUserRec>(rec.TagData.AsObject())) return kept;
  }
  std::string token = rec.QryAsString("token");
  if (token.empty()) {
    ReplyTokenMissing(rec);
    return nullptr;
  }
  auto [user, err] = GetUserFromToken(token, ClientHostOf(rec));
  if (err) {
    ReplyTokenFailure(rec, err.message());
    return nullptr;
  }
  // Kept even with an empty FID, so later calls skip the token check.
  rec.TagData = AnyValue(std::shared_ptr<const ValueObject>(user));
  return user;
}

SysUserPtr PassTokenGate(HttpRec& rec) {
  SysUserPtr user = CheckGetUserFromRequest(rec);
  if (!user) return nullptr;
  if (user->FID.empty()) {
    ReplyTokenUserUnknown(rec);
    return nullptr;
  }
  return user;
}

SysUserPtr PassOperatorGate(HttpRec& rec) {
  SysUserPtr user = PassTokenGate(rec);
  if (!user) return nullptr;
  // Compared as text: "09" is refused.
  if (user->OrgID != kOperatorLevel) {
    ReplyNotOperator(rec);
    return nullptr;
  }
  return user;
}

Result<SysUserPtr> CheckGetUserFromR(const HttpRequest& r) {
  std::string token = r.QueryValue("token");
  if (token.empty()) return Fail<SysUserPtr>(std::string(kErrTokenParamMissing));
  return GetUserFromToken(token, ClientHostOf(r.remote_addr));
}

}  // namespace gnss
