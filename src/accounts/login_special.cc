#include "accounts/login_special.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "accounts/sys_login.h"
#include "data/app_config.h"
#include "data/dao_helper.h"
#include "data/data_source.h"
#include "data/db_driver.h"
#include "data/super_value.h"
#include "foundation/attempt_limit.h"
#include "foundation/base64.h"
#include "foundation/file_helpers.h"
#include "foundation/logger.h"
#include "foundation/panic.h"
#include "foundation/plain_log.h"
#include "http/http_client.h"
#include "web/replies.h"
#include "web/route_form.h"

namespace gnss {
namespace {

// The exchange holds the request's thread; a service that stalls is a
// failed exchange after this long.
constexpr std::chrono::milliseconds kExchangeTimeout{10000};

// The reason of a parse error without the excerpt of the parsed text that
// the reader puts before it (the configuration holds the AppSecret).
std::string ParseReason(const Error& err) {
  const std::string& text = err.message();
  static constexpr std::string_view kMark = "：";
  const size_t at = text.rfind(kMark);
  if (at == std::string::npos) return "不是JSON";
  return text.substr(at + kMark.size());
}

// Standard base64 with its "=" filling; nothing else is accepted.
Result<std::string> Base64Field(std::string_view text, std::string_view what) {
  std::optional<std::string> bytes = Base64Decode(text);
  if (!bytes) return Fail<std::string>(std::string(what) + "不是base64");
  return Ok(std::move(*bytes));
}

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

SuperValue AnsweredRecord(const XcxLoginRec& x) {
  SuperValue out;
  out.SetKeyValue("allmsg", AnyValue(x.allmsg));
  out.SetKeyValue("phonenumbermsg", AnyValue(x.phonenumbermsg));
  out.SetKeyValue("AppId", AnyValue(x.AppId));
  out.SetKeyValue("openid", AnyValue(x.openid));
  out.SetKeyValue("encryptedData", AnyValue(x.encryptedData));
  out.SetKeyValue("iv", AnyValue(x.iv));
  out.SetKeyValue("phoneNumber", AnyValue(x.phoneNumber));
  out.SetKeyValue("Number_of_accounts", AnyValue(x.Number_of_accounts));
  out.SetKeyValue("user_agree", AnyValue(x.user_agree));
  out.SetKeyValue("Privacy_policy", AnyValue(x.Privacy_policy));
  return out;
}

void AnswerSuccess(HttpRec& rec, const XcxLoginRec& x) {
  rec.Resp.SetKeyValue("code", AnyValue(0));
  rec.Resp.SetKeyValue("allneedmsg", AnsweredRecord(x));
  rec.Resp.SetKeyValue("Number_of_accounts", AnyValue(x.Number_of_accounts));
  rec.ResponseAsJSON();
}

// The customer's row made or refreshed: `written` says so. A write that
// failed is answered here with the record (written stays false); the
// failures before it are returned. The connection is the work's own, taken
// only after the exchange with the service and closed here, as its close
// fails the write.
std::optional<RouteFailure> WriteCustomer(HttpRec& rec, XcxLoginRec& x, const std::string& nick,
                                          const std::string& avatar, bool& written_out) {
  DAOHelper dao{std::string(kHostSource)};
  dao.Updatetable = "sys_users";
  dao.Keyfields = "FID";
  if (Error err = dao.PrepareDBConn()) return DatabaseFailure(err.message(), err);
  static constexpr std::string_view kSql = "select FID from sys_users where FID=?";
  const AnyValue args[] = {AnyValue(x.phoneNumber)};
  auto [rows, err] = dao.Conn()->GetRowList(kSql, args);
  if (err) {
    (void)dao.Close();  // nothing was written
    RouteFailure failure = QueryFailure(kSql, err);
    failure.reply = err.message();  // the page shows the server's reason
    return failure;
  }
  SuperValue row;
  row.SetKeyValue("FID", AnyValue(x.phoneNumber));
  row.SetKeyValue("FName", AnyValue(nick));
  row.SetKeyValue("FData", AnyValue(avatar));
  if (!rows.empty()) {
    PrintStdoutLine("有");
    x.Number_of_accounts = static_cast<int64_t>(rows.size());
    auto [written, werr] = dao.UpdateEx(&row, "", nullptr, nullptr);
    Error closed = dao.Close();
    if (werr || closed) {
      // The server's text may quote the number it refused.
      PrintStdoutLine("更新失败:" + DbErrorCodeText(werr ? werr : closed));
      rec.ResponseJSONValues("code", -1, "PhoneNumber", x.phoneNumber);
      return std::nullopt;
    }
    PrintStdoutLine("更新行数:" + std::to_string(written.rows));
    written_out = true;
    return std::nullopt;
  }
  PrintStdoutLine("没有");
  row.SetKeyValue("FTempleText", AnyValue(std::string(kDefaultTempleText)));
  auto [written, werr] = dao.InsertEx(&row, "", nullptr, nullptr);
  Error closed = dao.Close();
  if (werr || closed) {
    PrintStdoutLine("插入失败:" + DbErrorCodeText(werr ? werr : closed));
    rec.ResponseJSONValues("code", -1, "allneedmsg", AnsweredRecord(x));
    return std::nullopt;
  }
  PrintStdoutLine("插入行数:" + std::to_string(written.rows));
  written_out = true;
  return std::nullopt;
}

// The decrypted phone record as the diagnostics show it: without the
// number, which is the customer's, not the console's.
std::string PrintablePhoneRecord(const std::string& plain) {
  auto [record, err] = NewSVFromBuf(plain);
  if (err || !record.IsObject()) return "解密结果不是JSON对象";
  record.RemoveKey("phoneNumber");
  record.RemoveKey("purePhoneNumber");
  return record.ToString();
}

// The number with all but its last four characters hidden, enough to tell
// logins apart.
std::string MaskedPhone(const std::string& phone) {
  constexpr size_t kShown = 4;
  if (phone.size() <= kShown) return std::string(phone.size(), '*');
  return std::string(phone.size() - kShown, '*') + phone.substr(phone.size() - kShown);
}

// A member of a parsed value of the request as JSON: an object member as it
// is, a text member parsed within the request's bounds.
Result<SuperValue> NestedJSON(HttpRec& rec, const SuperValue& outer, std::string_view name) {
  return rec.ReadJsonText(outer.StringByName(name, ""));
}

RouteOutcome OnHttpSysUserLoginSpecial(RouteCall& call) {
  HttpRec& rec = call.rec;
  auto [file, read_err] = ReadFileData(kXcxConfigFile);
  if (read_err) {
    AppLogger().Warn("文件打开失败:" + read_err.message());
    return RouteFailure(read_err.message());
  }
  auto [conf, conf_err] = NewSVFromBuf(file);
  if (conf_err || !conf.IsObject()) {
    // The parse error quotes the file, which holds the AppSecret.
    const std::string reason =
        std::string(kXcxConfigFile) + ": " + (conf_err ? ParseReason(conf_err) : std::string("不是JSON对象"));
    AppLogger().Warn("登录json语句解析失败:" + reason);
    return RouteFailure(reason);
  }
  // Without the AppSecret the exchange would spend the customer's login
  // code for nothing: refused before it, as a configuration failure.
  if (conf.StringByName("appsecret", "").empty()) {
    const std::string reason = std::string(kXcxConfigFile) + ": 缺少appsecret";
    AppLogger().Warn(reason);
    return RouteFailure(reason);
  }
  XcxLoginRec x;
  const std::string num = rec.QryAsString("num");
  const std::string code = rec.QryAsString("rescode");
  x.allmsg = rec.QryAsString("allmsg");
  x.phonenumbermsg = rec.QryAsString("phonenumbermsg");
  x.AppId = conf.StringByName("appid", "");
  x.AppSecret = conf.StringByName("appsecret", "");
  x.user_agree = conf.StringByName("user_agree", "");
  x.Privacy_policy = conf.StringByName("Privacy_policy", "");

  // Only the openid and the phone-number logins use the session, and no
  // part of it is answered: any other "num" gets the answer the exchange
  // would leave it, without a call that carries the AppSecret.
  if (num != "1" && num != "2") {
    AnswerSuccess(rec, x);
    return Answered{};
  }
  // Each exchange holds a thread of ours and spends a call of the
  // mini-program's at the service: a client asking more often than logins
  // come is refused for a while.
  if (!loginLimits()->TakeExchange(ClientHostOf(rec))) return RouteFailure(std::string(kMsgLoginTooManyFailures));

  const std::string url = AppConfigString(kXcxServerSetting, kDefaultXcxServer) + std::string(kXcxSessionPath);
  auto [reply, http_err] = HttpPostForm(
      url, {{"appid", x.AppId}, {"secret", x.AppSecret}, {"js_code", code}, {"grant_type", "authorization_code"}},
      AppConfigString(kXcxCaFileSetting, ""), kExchangeTimeout);
  if (http_err) {
    AppLogger().Warn("微信官方接口调用出现问题：" + http_err.message());
    return RouteFailure(http_err.message());
  }
  SuperValue session;
  if (auto [parsed, perr] = NewSVFromBuf(reply.body); !perr && parsed.IsObject()) session = std::move(parsed);
  x.session_key = session.StringByName("session_key", "");

  auto [allmsg, aerr] = rec.ReadJsonText(x.allmsg);
  if (aerr) {
    return RouteFailure(aerr.message());
  }
  if (num == "1") {
    x.openid = session.StringByName("openid", "");
    const std::string raw = allmsg.StringByName("rawData", "");
    PrintStdoutLine(raw);
    PrintStdoutLine("SHA1 : " + b(raw + x.session_key));
  } else {
    auto [phonemsg, perr] = rec.ReadJsonText(x.phonenumbermsg);
    if (perr) {
      return RouteFailure(perr.message());
    }
    auto [detail, derr] = NestedJSON(rec, phonemsg, "detail");
    if (derr) {
      return RouteFailure(derr.message());
    }
    x.encryptedData = detail.StringByName("encryptedData", "");
    x.iv = detail.StringByName("iv", "");
    auto [info, ierr] = NestedJSON(rec, allmsg, "userInfo");
    if (ierr) {
      return RouteFailure(ierr.message());
    }
    const std::string nick = info.StringByName("nickName", "");
    const std::string avatar = info.StringByName("avatarUrl", "");
    (void)encode(x.encryptedData);
    PrintStdoutLine(nick);
    PrintStdoutLine(avatar);
    if (x.session_key.empty()) {
      rec.ResponseJSONValues("code", -88, "msg", std::string(kMsgNoSessionKey));
      return Answered{};
    }
    auto [plain, cerr] = DecryptXcxData(x.AppId, x.session_key, x.encryptedData, x.iv);
    if (cerr) {
      AppLogger().Warn("Decrypt函数出现问题：" + cerr.message());
      return RouteFailure(cerr.message());
    }
    if (auto [record, rerr] = NewSVFromBuf(plain); !rerr) x.phoneNumber = record.StringByName("phoneNumber", "");
    PrintStdoutLine(PrintablePhoneRecord(plain));
    PrintStdoutLine(MaskedPhone(x.phoneNumber));
    // A record without a number would make the row of an empty user id.
    if (x.phoneNumber.empty()) {
      AppLogger().Warn(std::string(kMsgNoPhoneNumber));
      return RouteFailure(std::string(kMsgNoPhoneNumber));
    }
    bool written = false;
    if (std::optional<RouteFailure> failure = WriteCustomer(rec, x, nick, avatar, written)) return *failure;
    if (!written) return Answered{};  // with the record
    // Bound to this client: only it may take the number's token.
    verifiedPhones().Record(x.phoneNumber, ClientHostOf(rec), ClockNow(call.env.clock));
  }
  AnswerSuccess(rec, x);
  return Answered{};
}

}  // namespace

std::string b(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

std::string encode(std::string_view text) {
  std::string out;
  AppendBase64(out, text);
  PrintStdoutLine(out);
  return out;
}

Result<std::string> DecryptXcxData(std::string_view app_id, std::string_view session_key,
                                   std::string_view encrypted_data, std::string_view iv) {
  auto [key, kerr] = Base64Field(session_key, "session_key");
  if (kerr) return {std::string(), kerr};
  auto [ivb, verr] = Base64Field(iv, "iv");
  if (verr) return {std::string(), verr};
  auto [data, derr] = Base64Field(encrypted_data, "encryptedData");
  if (derr) return {std::string(), derr};
  if (key.size() != 16) return Fail<std::string>("session_key长度不对");
  if (ivb.size() != 16) return Fail<std::string>("iv长度不对");
  if (data.empty() || data.size() % 16 != 0) return Fail<std::string>("encryptedData长度不对");
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail<std::string>("解密初始化失败");
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(ivb.data())) != 1) {
    return Fail<std::string>("解密初始化失败");
  }
  std::string out(data.size() + 16, '\0');
  int n = 0;
  int tail = 0;
  if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1) {
    return Fail<std::string>("解密失败");
  }
  out.resize(static_cast<size_t>(n + tail));
  auto [record, perr] = NewSVFromBuf(out);
  if (perr || !record.IsObject()) return Fail<std::string>("解密结果不是JSON");
  if (record.StringByPath("watermark.appid", "") != app_id) return Fail<std::string>("watermark的appid不符");
  return Ok(std::move(out));
}

namespace {

const Route kLoginSpecialRoutes[] = {
    {.path = kLoginSpecialRoute, .gate = RouteGate::kNone, .work = OnHttpSysUserLoginSpecial},
};

}  // namespace

RouteGroup LoginSpecialRoutes() {
  return kLoginSpecialRoutes;
}

}  // namespace gnss
