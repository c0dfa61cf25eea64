// Session tokens: JSON Web Tokens (compact form, HMAC-SHA256 only) with the
// claims "e" (expiry in whole minutes after tokenEpoch) and "u" (user id),
// issued by MakeToken and read back by GetIDFromToken, which falls back to
// the API keys of users_key for a text that is no valid token.
// Thread-safe. The token key is set once at start (InitTokenKey, or
// SetTokenKey) and only read afterwards; it is never logged or shown.
#pragma once

#include <string>
#include <string_view>

#include "foundation/result.h"
#include "foundation/time_value.h"

namespace gnss {

inline constexpr std::string_view kTokenKeySetting = "token-key";  // member of the application configuration
inline constexpr std::string_view kErrTokenExpired = "TOKEN expired";
inline constexpr std::string_view kErrTokenInvalid = "TOKEN is invalid";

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
// expiry, cut toward zero; "u" = id. The token is valid until the start of
// the minute in which expiry falls.
std::string MakeToken(std::string_view id, const Time& expiry);

// The user id of a session token, or of an API key when the text is no
// token verified under the key (three segments, header algorithm HS256 and
// no "crit" member, a valid signature, claims that are an object). A
// verified token gives kErrTokenExpired once its minute has passed,
// kErrTokenInvalid without a positive integer "e" or a text "u"; it is then
// not tried as an API key.
Result<std::string> GetIDFromToken(std::string_view text);
// The same for a request of the client address `host`: a text that is no
// verified token and names no API key is counted against the address
// (ApiKeyGuard), and past the limit such texts from the address are refused
// with kMsgKeyTooManyFailures without a lookup. Session tokens are verified
// as ever.
Result<std::string> GetIDFromToken(std::string_view text, std::string_view host);

}  // namespace gnss
