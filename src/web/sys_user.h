// The system users the request pipeline answers for: the record SysUserRec,
// the process-wide user cache (entries reloaded from sys_users when older
// than 10 s), the password check of the login routes and the lookup of API
// keys in users_key. Thread-safe: a cached record is never changed once
// published (a reload publishes a new one), so readers may keep it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/any_value.h"
#include "foundation/attempt_limit.h"
#include "foundation/clock.h"
#include "foundation/result.h"
#include "foundation/time_value.h"

namespace gnss {
inline constexpr std::string_view kErrKeyNotFound = "未查询到此key对应的用户或key已经失效!";
// The refusal of a login name without a user row (Sprintf format).
inline constexpr std::string_view kFmtNoSuchUser = "用户[%s]不存在";
// The characters that sys_users.FID holds: a longer id has no row.
inline constexpr size_t kUserIdMaxChars = 64;
// The characters that users_key.fkey holds: a longer text is no API key.
inline constexpr size_t kApiKeyMaxChars = 128;
// Ids without a row remembered at most, each for the cache age.
inline constexpr size_t kUnknownUsersKept = 1024;
// The level (sys_users.FLevel) of the operators, who see every owner's rows
// and may change the station network.
inline constexpr std::string_view kOperatorLevel = "9";

// One cached system user. It rides in HttpRec::TagData; its text form is the
// user id, never the password.
class SysUserRec : public ValueObject {
 public:
  std::string FID;     // sys_users.FID; empty when no such user exists
  std::string Pass;    // sys_users.FPass, the stored password form
  std::string FName;   // always empty
  std::string OrgID;   // sys_users.FLevel; "9" sees the rows of all owners
  std::string RoleID;  // always empty
  int64_t Status = 0;  // always 0
  std::string RecID;   // always empty
  Time lastReloadT;    // when the entry was last loaded

  std::string TextForm() const override { return FID; }
  std::string_view TypeName() const override { return "SysUserRec"; }
};

using SysUserPtr = std::shared_ptr<const SysUserRec>;

// The cached user of the id, loaded on first use and reloaded when its entry
// is more than the cache age (10 s) old; never null. Only users with a row
// hold an entry: an id without one (also one whose row went away since the
// last load) gets an empty FID and is remembered for the cache age among at
// most kUnknownUsersKept such ids, and an id longer than FID can hold is
// answered so without a lookup. Load failures are logged as "DB" and leave
// what the entry held.
SysUserPtr CheckGetUser(std::string_view id);
// True when the id fits sys_users.FID (at most kUserIdMaxChars characters).
bool FitsUserId(std::string_view id);
// Fills FID, Pass and OrgID from the user's row in sys_users on "host";
// leaves the record unchanged when there is no row.
Error qryUserByID(std::string_view id, SysUserRec& rec);
// None when the stored password equals pass byte for byte. An unknown user
// gives "用户[%s]不存在"; a wrong password, and any password against an empty
// stored one, give "用户[%s]密码不匹配".
Error CheckUserPass(std::string_view id, std::string_view pass);
// The same against the user that CheckGetUser gave for the id.
Error CheckUserPass(const SysUserRec& user, std::string_view id, std::string_view pass);
// What the lookup of an API key in users_key found.
struct ApiKeyOwner {
  enum Found { kOwner, kUnknown, kNoConnection, kQueryFailed };
  Found found = kUnknown;
  std::string user;  // kOwner: the user id the key stands for
  Error err;         // kNoConnection, kQueryFailed: the database's error
};
// Looks the key up among the keys still valid (fendtime after the database's
// NOW()), matching it byte for byte, on connections kept between lookups; the failures are logged (the
// keys not found counted in one record a second at most). A text longer than
// kApiKeyMaxChars is not found, without a lookup.
ApiKeyOwner FindApiKeyOwner(std::string_view key);
// The user id of an API key that is still valid; otherwise an error with the
// text to answer, and *unknown (when given) says whether the key named
// nobody (rather than the lookup failing).
Result<std::string> check_user_key(std::string_view key, bool* unknown = nullptr);
// The wrong API keys per client address, wherever a caller presents one (a
// text of "token" that is no session token, the "key" of the account API).
KeyGuard& ApiKeyGuard();

// The clock of the cache's entry ages; an empty one is the real clock (the
// default). Tests set the time with it instead of waiting for entries to age.
void ConfigUserCacheClock(Clock clock);

// For tests of the cache's bounds: the entries of users with a row, the ids
// remembered without one, and the lookups made so far.
struct UserCacheCounts {
  int64_t known = 0;
  int64_t unknown = 0;
  int64_t lookups = 0;
};
UserCacheCounts UserCacheSizes();

}  // namespace gnss
