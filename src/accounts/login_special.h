// The route "/api/web/sys/loginSpecial": the login of the WeChat
// mini-program's customers. The login code is exchanged at the WeChat
// code-to-session service for the session key, the customer's phone number
// is decrypted with it, the customer's row of sys_users (FID the phone
// number) is made or refreshed, and the number is recorded as verified for
// "/api/web/sys/login". The mini-program's AppId and AppSecret come from
// "gnss-zubxcx.config.json" in the working folder, read on every request.
// Handlers run on the server's threads and share only the database and
// verifiedPhones.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/result.h"
#include "web/route_form.h"

namespace gnss {

inline constexpr std::string_view kLoginSpecialRoute = "/api/web/sys/loginSpecial";
inline constexpr std::string_view kXcxConfigFile = "gnss-zubxcx.config.json";
// Members of the application configuration: the address (scheme, host and
// port) of the code-to-session service, and a PEM file of the certificate
// authorities trusted for it (the system's when absent).
inline constexpr std::string_view kXcxServerSetting = "xcx-server";
inline constexpr std::string_view kXcxCaFileSetting = "xcx-cafile";
inline constexpr std::string_view kDefaultXcxServer = "https://api.weixin.qq.com";
inline constexpr std::string_view kXcxSessionPath = "/sns/jscode2session";
inline constexpr std::string_view kDefaultTempleText = "账号:$id$\n密码:$pass$\n到期时间:$exptime$";
inline constexpr std::string_view kMsgNoSessionKey = "session_key为空";
inline constexpr std::string_view kMsgNoPhoneNumber = "解密数据中没有手机号";

// One request's login record.
struct XcxLoginRec {
  std::string allmsg;
  std::string phonenumbermsg;
  std::string AppId;
  std::string AppSecret;    // never answered, logged or printed
  std::string session_key;  // never answered, logged or printed
  std::string openid;
  std::string encryptedData;
  std::string iv;
  std::string phoneNumber;
  int64_t Number_of_accounts = 0;
  std::string user_agree;
  std::string Privacy_policy;
};

// The SHA-1 digest of the bytes as lower-case hexadecimal: the "SHA1 : "
// line the login prints of the raw user data and the session key.
std::string b(std::string_view text);
// The bytes in standard base64, also written as one line to standard output:
// the line the login prints of the encrypted data.
std::string encode(std::string_view text);
// The decrypted JSON text of the mini-program's encrypted data: AES-128-CBC
// with the base64 session key and iv over the base64 data, PKCS#7 filling
// removed; a record whose watermark names another AppId is an error.
Result<std::string> DecryptXcxData(std::string_view app_id, std::string_view session_key,
                                   std::string_view encrypted_data, std::string_view iv);

// The route, without token.
RouteGroup LoginSpecialRoutes();

}  // namespace gnss
