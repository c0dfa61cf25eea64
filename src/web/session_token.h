// Session tokens: JSON Web Tokens (compact form, HMAC-SHA256 only) with the
// claims "e" (expiry in whole minutes after tokenEpoch), "u" (user id) and
// "p" (a mark of the user's stored password), issued by MakeToken and read
// back by GetIDFromToken and GetUserFromToken, which fall back to the API
// keys of users_key for a text that is no valid token. A password change
// ends the tokens made before it once the user cache has loaded the new row.
// Thread-safe. The token key is set once at start (InitTokenKey, or
// SetTokenKey) and only read afterwards; it is never logged or shown.
#pragma once

#include <string>
#include <string_view>

#include "foundation/result.h"
#include "foundation/time_value.h"
#include "web/sys_user.h"

namespace gnss {

inline constexpr std::string_view kTokenKeySetting = "token-key";  // member of the application configuration
inline constexpr std::string_view kErrTokenExpired = "TOKEN expired";
inline constexpr std::string_view kErrTokenInvalid = "TOKEN is invalid";
// The claim that carries the password mark (TokenPassMark).
inline constexpr std::string_view kTokenPassClaim = "p";

// 2010-02-01 07:28:00 UTC: token expiry times count whole minutes from here.
const Time& tokenEpoch();

// Takes the token key from the member "token-key" of the application
// configuration; without it (or when it is empty) makes a random 256-bit key
// and logs a warning that tokens will not outlive the process. Runs once;
// MakeToken and GetIDFromToken call it themselves when nothing set a key.
void InitTokenKey();
// Sets the key (any bytes); replaces a key set before.
void SetTokenKey(std::string key);

// A signed token for the user id: "e" = the minutes from tokenEpoch to
// expiry, cut toward zero; "u" = id; "p" = TokenPassMark(id, pass), where
// pass is the user's stored password form (sys_users.FPass, empty for a
// user without one). The token is valid until the start of the minute in
// which expiry falls, and while the user's stored password stays the same.
std::string MakeToken(std::string_view id, std::string_view pass, const Time& expiry);
// The same with the stored password of the id's user as the user cache
// holds it now.
std::string MakeToken(std::string_view id, const Time& expiry);

// What a token carries of the stored password: the first 16 bytes of the
// HMAC-SHA256, under the token key, of the id's length in decimal, ":", the
// id and the password, in base64url without padding. It names the password
// to nobody without the key, and two users with one password get different
// marks.
std::string TokenPassMark(std::string_view id, std::string_view pass);

// The user id of a session token, or of an API key when the text is no
// token verified under the key (three segments, header algorithm HS256 and
// no "crit" member, a valid signature, claims that are an object). A
// verified token gives kErrTokenExpired once its minute has passed, and
// kErrTokenInvalid without a positive integer "e" or a text "u", or when its
// "p" is missing or no longer the mark of the stored password of its user
// as the user cache holds it (a user without a row is not checked: it names
// nobody); it is then not tried as an API key.
Result<std::string> GetIDFromToken(std::string_view text);
// The cached user of a request's token text from the client address `host`
// (a record with an empty FID for an id without a row), checked as
// GetIDFromToken checks it. A text that is no verified token and names no
// API key is counted against the address (ApiKeyGuard), and past the limit
// such texts from the address are refused with kMsgKeyTooManyFailures
// without a lookup. Session tokens are verified as ever.
Result<SysUserPtr> GetUserFromToken(std::string_view text, std::string_view host);

}  // namespace gnss
