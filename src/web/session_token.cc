#include "web/session_token.h"

#include <jwt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "data/app_config.h"
#include "data/super_value.h"
#include "foundation/base64.h"
#include "foundation/logger.h"
#include "foundation/no_destructor.h"
#include "foundation/text_tools.h"
#include "foundation/value_convert.h"
#include "web/replies.h"
#include "web/sys_user.h"

namespace gnss {
namespace {

constexpr size_t kRandomKeyBytes = 32;  // 256 bits
constexpr size_t kSignatureBytes = 32;  // HMAC-SHA256
constexpr size_t kPassMarkBytes = 16;   // of an HMAC-SHA256: 128 bits
// Far above the few hundred bytes of the tokens MakeToken makes (a user id
// holds at most 64 characters). The token library decodes a token's parts
// on the stack and reads their JSON before it checks the signature, so a
// longer text, one text of a body of many megabytes, is no token of ours
// and is never handed to it: one of 14 MB overran a handler's stack.
constexpr size_t kMaxTokenBytes = 4096;

struct TokenKeyState {
  std::shared_mutex mu;
  std::string key;   // guarded by mu
  bool set = false;  // guarded by mu
  std::once_flag init_once;
};

TokenKeyState& KeyState() {
  static NoDestructor<TokenKeyState> state;
  return *state;
}

std::string TokenKey() {
  InitTokenKey();
  TokenKeyState& s = KeyState();
  std::shared_lock lock(s.mu);
  return s.key;
}

struct JwtFree {
  void operator()(jwt_t* jwt) const { jwt_free(jwt); }
};
using JwtPtr = std::unique_ptr<jwt_t, JwtFree>;

struct MallocFree {
  void operator()(char* p) const { std::free(p); }
};

// The HMAC-SHA256 of the signed part under the key, compared with the
// token's signature in constant time.
bool SignatureMatches(std::string_view signed_part, std::string_view signature_segment, const std::string& key) {
  const std::optional<std::string> given = Base64Decode(signature_segment, Base64Form::kUrl);
  if (!given || given->size() != kSignatureBytes) return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), mac, &mac_len) == nullptr ||
      mac_len != kSignatureBytes) {
    return false;
  }
  return CRYPTO_memcmp(mac, given->data(), kSignatureBytes) == 0;
}

// The claims of a token verified under the key as an object, or none.
std::optional<SuperValue> VerifiedClaims(std::string_view text, const std::string& key) {
  if (text.size() > kMaxTokenBytes) return std::nullopt;
  size_t first = text.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = text.find('.', first + 1);
  if (second == std::string_view::npos || text.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  if (key.empty()) return std::nullopt;

  jwt_t* raw = nullptr;
  std::string token(text);
  if (jwt_decode(&raw, token.c_str(), reinterpret_cast<const unsigned char*>(key.data()),
                 static_cast<int>(key.size())) != 0 ||
      raw == nullptr) {
    return std::nullopt;
  }
  JwtPtr jwt(raw);
  // The library verifies by whatever algorithm the header names; only HS256
  // is a session token.
  if (jwt_get_alg(jwt.get()) != JWT_ALG_HS256) return std::nullopt;
  if (!SignatureMatches(text.substr(0, second), text.substr(second + 1), key)) return std::nullopt;
  // "crit" names header extensions the verifier must understand; we know
  // none, so a token that has it (whatever it lists) is none of ours.
  const std::optional<std::string> header_text = Base64Decode(text.substr(0, first), Base64Form::kUrl);
  if (!header_text) return std::nullopt;
  auto [header, header_err] = NewSVFromBuf(*header_text);
  if (header_err || !header.IsObject() || header.ValueByName("crit")) return std::nullopt;

  const std::optional<std::string> claims_text =
      Base64Decode(text.substr(first + 1, second - first - 1), Base64Form::kUrl);
  if (!claims_text) return std::nullopt;
  auto [claims, err] = NewSVFromBuf(*claims_text);
  if (err || !claims.IsObject()) return std::nullopt;
  return claims;
}

// The password mark under the key; none when the digest cannot be made.
std::optional<std::string> PassMarkUnder(const std::string& key, std::string_view id, std::string_view pass) {
  // The length keeps (id, pass) pairs apart, and the ":" keeps the text
  // apart from every signed part of a token, which holds none.
  std::string text = std::to_string(id.size());
  text += ':';
  text.append(id);
  text.append(pass);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
           text.size(), mac, &mac_len) == nullptr ||
      mac_len < kPassMarkBytes) {
    return std::nullopt;
  }
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(mac), kPassMarkBytes), Base64Form::kUrl);
}

}  // namespace

const Time& tokenEpoch() {
  static const Time epoch = Time::FromCivil(2010, 2, 1, 7, 28, 0, 0, Zone::Utc());
  return epoch;
}

void InitTokenKey() {
  TokenKeyState& s = KeyState();
  std::call_once(s.init_once, [&s] {
    {
      std::shared_lock lock(s.mu);
      if (s.set) return;
    }
    std::string key = AppConfigString(kTokenKeySetting, "");
    if (key.empty()) {
      key.resize(kRandomKeyBytes);
      if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
        // Without a random source, a key nobody knows is still better than none.
        AppLogger().Errf("生成随机令牌密钥失败");
      }
      AppLogger().Warnf("配置中没有\"token-key\"，使用进程启动时生成的随机密钥，令牌在进程结束后失效");
    }
    std::unique_lock lock(s.mu);
    if (!s.set) {
      s.key = std::move(key);
      s.set = true;
    }
  });
}

void SetTokenKey(std::string key) {
  TokenKeyState& s = KeyState();
  std::unique_lock lock(s.mu);
  s.key = std::move(key);
  s.set = true;
}

std::string MakeToken(std::string_view id, std::string_view pass, const Time& expiry) {
  const std::string key = TokenKey();
  double minutes = std::chrono::duration<double>(expiry.Sub(tokenEpoch())).count() / 60.0;
  long e = static_cast<long>(std::trunc(minutes));
  const std::optional<std::string> mark = PassMarkUnder(key, id, pass);
  if (!mark) return "";

  jwt_t* raw = nullptr;
  if (jwt_new(&raw) != 0 || raw == nullptr) return "";
  JwtPtr jwt(raw);
  std::string user(id);
  const std::string mark_claim(kTokenPassClaim);
  if (jwt_add_grant_int(jwt.get(), "e", e) != 0 || jwt_add_grant(jwt.get(), "u", user.c_str()) != 0 ||
      jwt_add_grant(jwt.get(), mark_claim.c_str(), mark->c_str()) != 0 ||
      jwt_set_alg(jwt.get(), JWT_ALG_HS256, reinterpret_cast<const unsigned char*>(key.data()),
                  static_cast<int>(key.size())) != 0) {
    return "";
  }
  std::unique_ptr<char, MallocFree> out(jwt_encode_str(jwt.get()));
  return out ? std::string(out.get()) : std::string();
}

std::string MakeToken(std::string_view id, const Time& expiry) {
  return MakeToken(id, CheckGetUser(id)->Pass, expiry);
}

std::string TokenPassMark(std::string_view id, std::string_view pass) {
  return PassMarkUnder(TokenKey(), id, pass).value_or("");
}

namespace {

// The text tried as an API key; with a host, counted and limited per address.
Result<std::string> IdOfApiKey(std::string_view text, const std::string_view* host) {
  if (host == nullptr) return check_user_key(text);
  KeyGuard& guard = ApiKeyGuard();
  if (!guard.Allowed(*host)) return Fail<std::string>(std::string(kMsgKeyTooManyFailures));
  bool unknown = false;
  Result<std::string> id = check_user_key(text, &unknown);
  if (unknown) guard.Failed(*host);
  return id;
}

// The user id of the text. For a verified session token, *user is set to the
// user whose stored password its mark was checked against.
Result<std::string> IdOfText(std::string_view text, const std::string_view* host, SysUserPtr* user) {
  const std::string key = TokenKey();
  std::optional<SuperValue> claims = VerifiedClaims(text, key);
  if (!claims) return IdOfApiKey(text, host);
  int64_t e = GetInt64Value(claims->VarByName("e"), -1);
  if (e <= 0) return Fail<std::string>(std::string(kErrTokenInvalid));
  // Minutes beyond what a duration holds lie centuries ahead: not expired.
  const bool far = e > std::numeric_limits<Duration::rep>::max() / kMinute.count();
  if (!far && Time::Now().After(tokenEpoch().Add(kMinute * e))) {
    return Fail<std::string>(std::string(kErrTokenExpired));
  }
  AnyValue u = claims->VarByName("u");
  AnyValue given = claims->VarByName(kTokenPassClaim);
  // A token made before tokens carried the mark cannot be tied to a password.
  if (!u.IsText() || !given.IsText()) return Fail<std::string>(std::string(kErrTokenInvalid));
  std::string id = u.AsText();
  SysUserPtr loaded = CheckGetUser(id);
  // An id without a row names nobody: its callers refuse it themselves.
  if (!loaded->FID.empty()) {
    const std::optional<std::string> want = PassMarkUnder(key, id, loaded->Pass);
    if (!want || !ConstantTimeEquals(given.AsText(), *want)) return Fail<std::string>(std::string(kErrTokenInvalid));
  }
  *user = std::move(loaded);
  return Ok(std::move(id));
}

}  // namespace

Result<std::string> GetIDFromToken(std::string_view text) {
  SysUserPtr user;
  return IdOfText(text, nullptr, &user);
}

Result<SysUserPtr> GetUserFromToken(std::string_view text, std::string_view host) {
  SysUserPtr user;
  auto [id, err] = IdOfText(text, &host, &user);
  if (err) return Fail<SysUserPtr>(err.message());
  // An API key names its user by id alone.
  if (!user) user = CheckGetUser(id);
  return Ok(std::move(user));
}

}  // namespace gnss
