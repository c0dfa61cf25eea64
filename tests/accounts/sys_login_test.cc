/*
 * Runs the password, phone-number and code-exchange logins over real HTTP connections and checks
 * the replies, the users' rows, the tokens, standard output and the log. A phone login takes two
 * requests: the first has the peer exchange the code, decrypts the record and notes the number as
 * verified, and the second trades that note for one token. The fixture's server, peer, folder and
 * configuration files are shared by its tests, so a test that rewrites a file puts the good text
 * back. The failure counts start afresh around each test, and tests about limits install a clock
 * they move by hand. The last test works on the store of verified numbers alone, with times passed
 * in.
 */
#include "accounts/sys_login.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "accounts/login_special.h"
#include "data/app_config.h"
#include "data/super_value.h"
#include "foundation/base64.h"
#include "foundation/format.h"
#include "http/http_client.h"
#include "http/route_table.h"
#include "support/capture_fd.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/test_sync.h"
#include "support/user_db_fixture.h"
#include "support/web_fixture.h"
#include "web/session_token.h"
#include "web/sys_user.h"
#include "web/tokentest_route.h"

namespace gnss {
namespace {

using testing::HttpReply;
using testing::JsonAscii;

// The app id and secret go both to the peer's command line and into the mini-program's file, so
// the two sides agree only while both are built from these constants.
const char kTokenKey[] = "login-test-token-key";
const char kAppId[] = "wx-test-appid-5c";
const char kAppSecret[] = "app-secret-3f9d0b";
// A code for which the peer hands out a session key. Other texts do as well, as the tests with
// codes of their own show; "refused-code", "e500" and "stall" are the ones used to provoke
// failures.
const char kGoodCode[] = "good-code-91x";
// 16 bytes of key, in base64 as the platform hands it out.
const char kSessionKeyRaw[] = "sessionkey-16byt";

// The peer receives this encoded form on its command line, while Encrypt uses the raw 16 bytes. A
// record decrypts only because both come from the same constant.
std::string SessionKey() {
  return Base64Encode(kSessionKeyRaw);
}

// The phone-number record as the platform encrypts it.
std::string Encrypt(const std::string& plain, const std::string& iv_raw) {
  // CBC with the default padding adds 1 to 16 bytes, so 32 spare bytes always hold the result: a
  // plain text of 20 bytes becomes 32, and one of 32 becomes 48.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(plain.size() + 32, '\0');
  int n = 0;
  int tail = 0;
  // AES-128 reads exactly 16 bytes through each of these pointers and is told no length, so the
  // key constant and iv_raw must both hold at least that many.
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(kSessionKeyRaw),
                     reinterpret_cast<const unsigned char*>(iv_raw.data()));
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  // The final call writes the padded last block behind the n bytes already written. The length of
  // the cipher text is therefore n plus tail, and the buffer is cut to that before encoding.
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + tail));
  return Base64Encode(out);
}

// The claims of a token.
SuperValue Claims(const std::string& token) {
  // The claims are the part between the first and second dot. The signature behind the second dot
  // is not looked at here; the tests send the token to the Tokentest route for that.
  const size_t a = token.find('.');
  const size_t b = token.find('.', a + 1);
  std::string part = token.substr(a + 1, b - a - 1);
  // Tokens use the URL alphabet of base64 without padding, but EVP_DecodeBlock wants the standard
  // alphabet in groups of four. A part of 42 characters, for example, gets two "=" to reach 44.
  for (char& c : part) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (part.size() % 4 != 0) part += '=';
  std::string raw(part.size(), '\0');
  // EVP_DecodeBlock counts the padding as decoded zero bytes: 44 characters ending in "==" report
  // 33 bytes of which 31 are text. That is why trailing zero bytes are dropped before parsing.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                          reinterpret_cast<const unsigned char*>(part.data()), static_cast<int>(part.size()));
  // A failed decoding returns -1, which would turn into a huge size when cast. It becomes an empty
  // text instead.
  raw.resize(static_cast<size_t>(std::max(n, 0)));
  while (!raw.empty() && raw.back() == '\0') raw.pop_back();
  return NewSVFromBuf(raw).value;
}

// The process's own environment but for the internal key.
RouteEnv EnvWithKey(std::string key) {
  RouteEnv env;
  env.internal_key = std::move(key);
  return env;
}

// The minute a token issued at this time should expire in, counted from the token epoch: 30 days
// are 43200 minutes, and a part of a minute is dropped. Issued 90 seconds after the epoch, it
// gives 43201. Callers work it out for the times before and after the request, since the minute
// may turn in between.
int64_t ExpiryMinutesFor(const Time& issued) {
  return issued.Add(kHour * 24 * 30).Sub(tokenEpoch()).count() / kMinute.count();
}

// The login routes on a real server with the users in a real database, and
// the code-to-session service played over HTTPS by a local peer whose
// certificate the application configuration names. The process works in a
// folder of its own, where the application configuration and the
// mini-program's file are.
class LoginTest : public testing::UserDbTest {
 protected:
  // The steps depend on each other. The folder holds the certificate, the port file and the codes
  // file, so it comes first; the peer must have told its port before the configuration can name
  // it; and the configuration, the token key and the routes are in place before the server takes
  // requests. A failed ASSERT leaves server_ null, which SetUp reports for each test.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    std::string cert;
    std::string key;
    ASSERT_TRUE(testing::MakeTestCertificate(*dir_, cert, key));
    const std::string data = GNSS_ACCOUNTS_TEST_DATA;
    const std::string port_file = dir_->path() + "/peer-port";
    const std::string cmd = "/usr/bin/python3 " + data + "/xcx_peer.py " + cert + " " + key + " " + kAppId + " " +
                            kAppSecret + " " + SessionKey() + " " + CodesFile() + " > " + port_file;
    // Opened for writing, so the process holds the peer's standard input for as long as the suite
    // runs. The peer's own output cannot come back over this pipe and is redirected to the port
    // file.
    peer_ = ::popen(cmd.c_str(), "w");
    ASSERT_NE(peer_, nullptr);
    std::string port;
    (void)testing::AwaitTrueWithin(  // the check below says it
        std::chrono::seconds(10),
        [&] {
          // The file exists, empty or half written, before the port is complete. Waiting for the
          // newline keeps a cut number such as "41" of "41873" from being taken as the port.
          port = testing::ReadFileText(port_file);
          return port.find('\n') != std::string::npos;
        },
        std::chrono::milliseconds(50));
    ASSERT_NE(port.find('\n'), std::string::npos) << "the code-to-session peer did not start";
    port.pop_back();
    // From here on relative names mean the suite's folder. The configuration is loaded from there,
    // and GrantPeriodComesFromTheConfiguration reads the file back by its bare name.
    ASSERT_EQ(::chdir(dir_->path().c_str()), 0);
    dir_->Write("accounts_tests.config.json",
                R"({"xcx-server":"https://127.0.0.1:)" + port + R"(","xcx-cafile":")" + cert + R"("})");
    ASSERT_TRUE(LoadConfigFromAnyWhere().has_value());
    WriteXcxConfig(GoodXcxConfig());
    SetTokenKey(kTokenKey);
    CheckDefaultHttpServeMux();
    // The application's table lives for the process: a repeated suite finds
    // its routes mounted.
    static bool mounted = false;
    if (!mounted) {
      ASSERT_FALSE(MountRoutes(*DefaultHttpHandleMap(), {TokentestRoutes(), LoginSpecialRoutes(), SysLoginRoutes()}));
      mounted = true;
    }
    server_ = new testing::TestServer(DefaultServeMux().AsHandler());
  }
  static void TearDownTestSuite() {
    // The server goes first, so no request is being handled while the peer and the folder it
    // relies on are taken away.
    delete server_;
    server_ = nullptr;
    if (peer_ != nullptr) ::pclose(peer_);  // the peer ends with its input
    peer_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    UserDbTest::SetUp();
    // The base class may skip the test or fail while preparing the database. Its outcome does not
    // end this function, so it has to be asked for before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NE(server_, nullptr) << "the suite's set-up failed";
    // Each test counts its own failed logins.
    ConfigLoginLimits(Clock());
  }
  void TearDown() override {
    // A test's manual clock is a local of the test body and is gone by now, so the limits are put
    // back on the real clock and their counts dropped.
    ConfigLoginLimits(Clock());
    UserDbTest::TearDown();
  }

  // The login codes that reached the code-to-session peer, one a line.
  static std::string CodesFile() { return dir_->path() + "/peer-codes"; }

  // The two agreement texts come back unchanged in the replies of the special login, where several
  // tests compare them literally.
  static std::string GoodXcxConfig() {
    return std::string(R"({"appid":")") + kAppId + R"(","appsecret":")" + kAppSecret +
           R"(","user_agree":"agree-text","Privacy_policy":"privacy-text"})";
  }
  static void WriteXcxConfig(const std::string& text) { dir_->Write(std::string(kXcxConfigFile), text); }

  static HttpReply Post(std::string_view route, const std::string& body, const std::string& query = "") {
    return testing::RawRequest(server_->port(), "POST", std::string(route) + query,
                               "Content-Type: application/json\r\n", body);
  }
  // The same from another client address of the loopback net.
  static HttpReply PostFrom(const std::string& source, std::string_view route, const std::string& body) {
    return testing::RawRequestFrom(source, server_->port(), "POST", std::string(route),
                                   "Content-Type: application/json\r\n", body);
  }
  // Reads the top-level "token" of the phone entry's reply. A refusal has no such member and reads
  // as "", so an empty result means no token was granted. The password routes put theirs under
  // "data" instead.
  static std::string TokenOf(const HttpReply& r) { return NewSVFromBuf(r.body).value.StringByName("token", ""); }

  // A phone-number login body with a record of the phone encrypted for the appid.
  static std::string PhoneLogin(const std::string& code, const std::string& record, const std::string& nick = "nick") {
    // The iv must be 16 bytes and travels in base64 next to the record it encrypted. It is the
    // same each time, so equal records give equal bodies.
    const std::string iv = "iv-of-16-bytes!!";
    return R"({"num":"2","rescode":")" + code + R"(","allmsg":{"userInfo":{"nickName":")" + nick +
           R"(","avatarUrl":"http://a/1.png"}},)"
           R"("phonenumbermsg":{"detail":{"encryptedData":")" +
           Encrypt(record, iv) + R"(","iv":")" + Base64Encode(iv) + R"("}}})";
  }
  // The server compares the watermark's appid with its own configuration. Passing another appid
  // makes a record that decrypts well and is still refused.
  static std::string PhoneRecord(const std::string& phone, const std::string& appid = kAppId) {
    return R"({"phoneNumber":")" + phone + R"(","watermark":{"appid":")" + appid + R"(","timestamp":1}})";
  }

  // A missing row reads as "", while a row whose three columns are empty reads as "||", so the
  // tests can tell the two apart.
  std::string RowOf(const std::string& id) {
    auto conn = Connect("charset=utf8mb4");
    auto [row, err] = conn->GetFirstRow("select FName, FData, FTempleText from sys_users where FID=?", {AnyValue(id)});
    EXPECT_TRUE(conn->Close().ok());
    if (err || !row) return "";
    return (*row)[0].AsString() + "|" + (*row)[1].AsString() + "|" + (*row)[2].AsString();
  }

  // These belong to the suite, not to a test object: they are created once in SetUpTestSuite,
  // deleted in TearDownTestSuite and set to null there, so a repeated suite starts from nothing.
  static testing::TempDir* dir_;
  static FILE* peer_;
  static testing::TestServer* server_;
};

testing::TempDir* LoginTest::dir_ = nullptr;
FILE* LoginTest::peer_ = nullptr;
testing::TestServer* LoginTest::server_ = nullptr;

// Each case is posted to both password routes, which must answer alike. The user with an empty
// stored password is refused even when the password sent is empty too, so such a row cannot be
// logged in to.
TEST_F(LoginTest, PasswordLoginsAnswerTheirCasesAndATokenTheGateTakes) {
  const std::string op = UserId("op");
  const std::string empty = UserId("empty");
  const std::string unknown = UserId("nobody");
  AddUser(op, "pw-1", "9");
  AddUser(empty, "", "3");
  const std::string refused = R"({"code":-1,"msg":")";
  struct Case {
    std::string body;
    std::string query;
    std::string reply;  // "" for the success
  } cases[] = {
      {R"({"username":")" + unknown + R"(","password":"pw-1"})", "",
       refused + JsonAscii("用户[" + unknown + "]不存在") + R"(","errcode":10001})"},
      {R"({"username":")" + op + R"(","password":"pw-2"})", "",
       refused + JsonAscii("用户[" + op + "]密码不匹配") + R"(","errcode":10001})"},
      {R"({"username":")" + empty + R"(","password":""})", "",
       refused + JsonAscii("用户[" + empty + "]密码不匹配") + R"(","errcode":10001})"},
      {R"({"username":")" + empty + R"(","password":"anything"})", "",
       refused + JsonAscii("用户[" + empty + "]密码不匹配") + R"(","errcode":10001})"},
      // An empty body member wins over the URL query.
      {R"({"username":")" + op + R"(","password":""})", "?password=pw-1",
       refused + JsonAscii("用户[" + op + "]密码不匹配") + R"(","errcode":10001})"},
      {R"({"username":")" + op + R"(","password":"pw-1"})", "", ""},
      {"", "?username=" + op + "&password=pw-1", ""},
  };
  for (const Case& c : cases) {
    for (std::string_view route : {kSysVrsLoginRoute, kSysVrsTestLoginRoute}) {
      SCOPED_TRACE(std::string(route) + " " + c.body + c.query);
      // The request is bracketed by two readings of the clock. The token's expiry has to match one
      // of them, which holds even if the minute turns while the request is under way.
      const Time before = Time::Now();
      HttpReply r = Post(route, c.body, c.query);
      const Time after = Time::Now();
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.Header("content-type"), "application/json");
      EXPECT_EQ(r.Header("access-control-allow-origin"), "*");
      if (!c.reply.empty()) {
        EXPECT_EQ(r.body, c.reply);
        continue;
      }
      auto [reply, err] = NewSVFromBuf(r.body);
      ASSERT_FALSE(err) << r.body;
      const std::string token = reply.StringByPath("data.token", "");
      // The token differs from run to run, so the one received is put into the expected text.
      // Comparing the whole body then also proves that the reply has no further members. The level
      // "9" is the one AddUser stored.
      EXPECT_EQ(r.body, R"({"code":0,"data":{"token":")" + token + R"("},"level":"9"})");
      SuperValue claims = Claims(token);
      EXPECT_EQ(claims.StringByName("u", ""), op);
      const int64_t e = claims.IntByName("e", 0);
      EXPECT_TRUE(e == ExpiryMinutesFor(before) || e == ExpiryMinutesFor(after)) << e;
      // Decoding the claims does not show that the token is accepted. Sending it to a route that
      // checks tokens does, and the answer must name the same user.
      HttpReply gate = testing::RawRequest(server_->port(), "GET", "/api/web/sys/Tokentest?token=" + token);
      EXPECT_EQ(gate.body, R"({"code":0,"phonenumber":")" + op + R"("})");
    }
  }
}

// Follows one number through both steps: refused while unverified, then verified twice, then given
// a token once. The first login finds no row and reports 0 accounts, the second finds the row of
// the first and reports 1 while changing the nickname.
TEST_F(LoginTest, PhoneLoginMakesThenRefreshesTheRowAndGrantsOneToken) {
  const std::string phone = UserId("13800000001");
  const std::string stranger = UserId("13800000002");
  const std::string refusal =
      R"({"code":-1,"msg":")" + JsonAscii(std::string(kMsgPhoneNotVerified)) + R"(","errcode":10001})";
  EXPECT_EQ(Post(kSysLoginRoute, R"({"strUserID":")" + phone + R"("})").body, refusal);

  HttpReply first = Post(kLoginSpecialRoute, PhoneLogin(kGoodCode, PhoneRecord(phone)));
  auto [reply, err] = NewSVFromBuf(first.body);
  ASSERT_FALSE(err) << first.body;
  EXPECT_EQ(reply.IntByName("code", -5), 0) << first.body;
  EXPECT_EQ(reply.IntByName("Number_of_accounts", -5), 0);
  EXPECT_EQ(reply.StringByPath("allneedmsg.phoneNumber", ""), phone);
  EXPECT_EQ(reply.StringByPath("allneedmsg.AppId", ""), kAppId);
  EXPECT_EQ(reply.StringByPath("allneedmsg.user_agree", ""), "agree-text");
  // The exchange gives the server a session key, and its configuration holds the app secret.
  // Neither name may turn up in what the client receives.
  EXPECT_EQ(first.body.find("session_key"), std::string::npos);
  EXPECT_EQ(first.body.find("AppSecret"), std::string::npos);
  EXPECT_EQ(RowOf(phone), "nick|http://a/1.png|" + std::string(kDefaultTempleText));

  HttpReply again = Post(kLoginSpecialRoute, PhoneLogin(kGoodCode, PhoneRecord(phone), "nick-2"));
  EXPECT_NE(again.body.find(R"(,"Number_of_accounts":1})"), std::string::npos) << again.body;
  EXPECT_EQ(RowOf(phone), "nick-2|http://a/1.png|" + std::string(kDefaultTempleText));

  // Two verified logins, yet the entry yields a single token.
  HttpReply token = Post(kSysLoginRoute, R"({"strUserID":")" + phone + R"("})");
  auto [t, terr] = NewSVFromBuf(token.body);
  ASSERT_FALSE(terr);
  ASSERT_EQ(t.IntByName("code", -5), 0) << token.body;
  EXPECT_EQ(token.body, R"({"code":0,"token":")" + t.StringByName("token", "") + R"("})");
  EXPECT_EQ(Claims(t.StringByName("token", "")).StringByName("u", ""), phone);
  HttpReply gate =
      testing::RawRequest(server_->port(), "GET", "/api/web/sys/Tokentest?token=" + t.StringByName("token", ""));
  EXPECT_EQ(gate.body, R"({"code":0,"phonenumber":")" + phone + R"("})");
  EXPECT_EQ(Post(kSysLoginRoute, R"({"strUserID":")" + phone + R"("})").body, refusal);
  EXPECT_EQ(Post(kSysLoginRoute, R"({"strUserID":")" + stranger + R"("})").body, refusal);
  EXPECT_EQ(Post(kSysLoginRoute, R"({"strUserID":""})", "?strUserID=" + phone).body, refusal);
}

// Every failing login must leave neither a row nor a verified number behind. The replies tell two
// kinds apart: -88 when the exchange yields no session key, as for a refused code or a status of
// 500, and -1 for a record that decrypts but does not fit.
TEST_F(LoginTest, PhoneLoginFailuresWriteNothing) {
  const std::string phone = UserId("13900000009");
  struct Case {
    std::string name;
    std::string body;
    std::string reply;
  } cases[] = {
      {"bad watermark", PhoneLogin(kGoodCode, PhoneRecord(phone, "wx-other")),
       R"({"code":-1,"msg":")" + JsonAscii("watermark的appid不符") + R"("})"},
      {"no phone number", PhoneLogin(kGoodCode, R"({"watermark":{"appid":")" + std::string(kAppId) + R"("}})"),
       R"({"code":-1,"msg":")" + JsonAscii(std::string(kMsgNoPhoneNumber)) + R"("})"},
      {"code refused", PhoneLogin("refused-code", PhoneRecord(phone)),
       R"({"code":-88,"msg":")" + JsonAscii(std::string(kMsgNoSessionKey)) + R"("})"},
      {"service answers 500", PhoneLogin("e500", PhoneRecord(phone)),
       R"({"code":-88,"msg":")" + JsonAscii(std::string(kMsgNoSessionKey)) + R"("})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Post(kLoginSpecialRoute, c.body).body, c.reply);
  }
  // A service that never answers is a failed exchange after the time-out.
  HttpReply stalled = Post(kLoginSpecialRoute, PhoneLogin("stall", PhoneRecord(phone)));
  EXPECT_TRUE(stalled.body.starts_with(R"({"code":-1,"msg":")")) << stalled.body;
  // Without its first letter the word matches both "Timeout" and "timeout", so the check does not
  // hang on how the client spells it.
  EXPECT_NE(stalled.body.find("imeout"), std::string::npos) << stalled.body;
  EXPECT_EQ(RowOf(phone), "");
  // The record without a phone number must not have made a row with an empty id.
  EXPECT_EQ(RowOf(""), "");
  EXPECT_NE(Post(kSysLoginRoute, R"({"strUserID":")" + phone + R"("})").body.find("10001"), std::string::npos);
}

TEST_F(LoginTest, OpenidLoginAndCodeExchangeOnlyWriteNothing) {
  HttpReply one = Post(kLoginSpecialRoute,
                       std::string(R"({"num":"1","rescode":")") + kGoodCode + R"(","allmsg":"{\"rawData\":\"raw\"}"})");
  auto [reply, err] = NewSVFromBuf(one.body);
  ASSERT_FALSE(err) << one.body;
  EXPECT_EQ(reply.IntByName("code", -5), 0);
  EXPECT_EQ(reply.StringByPath("allneedmsg.openid", ""), "openid-1");
  // The number is compared as exact text: "01" and " 1" are neither "1" nor "2". Such a request
  // still succeeds, and its allmsg is handed back as sent although it is no JSON, because nothing
  // parses it on this way.
  for (const char* num : {"3", "01", " 1", ""}) {
    SCOPED_TRACE(num);
    HttpReply r = Post(kLoginSpecialRoute,
                       std::string(R"({"num":")") + num + R"(","rescode":")" + kGoodCode + R"(","allmsg":"not json"})");
    EXPECT_EQ(r.body, R"({"code":0,"allneedmsg":{"allmsg":"not json","phonenumbermsg":"","AppId":")" +
                          std::string(kAppId) +
                          R"(","openid":"","encryptedData":"","iv":"","phoneNumber":"","Number_of_accounts":0,)"
                          R"("user_agree":"agree-text","Privacy_policy":"privacy-text"},"Number_of_accounts":0})");
  }
}

// Runs a good and a failing phone login, an openid login, both ways to a token and a malformed
// configuration while standard output and the log are captured. It then looks for each secret and
// token in both. The captures have to be in place before the first request.
TEST_F(LoginTest, NoSecretOrTokenInTheLogOrOnStandardOutput) {
  testing::LogCapture capture;
  std::vector<std::string> tokens;
  {
    testing::CapturedFd out(1);
    const std::string phone = UserId("13700000007");
    AddUser(UserId("op"), "pw-1", "9");
    EXPECT_NE(Post(kLoginSpecialRoute, PhoneLogin(kGoodCode, PhoneRecord(phone))).body.find(R"({"code":0)"),
              std::string::npos);
    (void)Post(kLoginSpecialRoute, PhoneLogin(kGoodCode, PhoneRecord(phone, "wx-other")));
    (void)Post(kLoginSpecialRoute,
               std::string(R"({"num":"1","rescode":")") + kGoodCode + R"(","allmsg":"{\"rawData\":\"raw\"}"})");
    tokens.push_back(
        NewSVFromBuf(Post(kSysLoginRoute, R"({"strUserID":")" + phone + R"("})").body).value.StringByName("token", ""));
    tokens.push_back(
        NewSVFromBuf(Post(kSysVrsLoginRoute, R"({"username":")" + UserId("op") + R"(","password":"pw-1"})").body)
            .value.StringByPath("data.token", ""));
    // A malformed file names itself and the reason, never its text.
    WriteXcxConfig(std::string(R"({"appid":")") + kAppId + R"(","appsecret":")" + kAppSecret + R"(",)");
    // The file just written ends after a comma, so parsing fails on a text that holds the secret.
    // The reply may give the file's name and the reason but nothing of the content.
    HttpReply bad = Post(kLoginSpecialRoute, R"({"num":"2"})");
    WriteXcxConfig(GoodXcxConfig());
    EXPECT_TRUE(bad.body.starts_with(R"({"code":-1,"msg":"gnss-zubxcx.config.json: )")) << bad.body;
    EXPECT_EQ(bad.body.find(kAppSecret), std::string::npos);
    // Output still in the stdio buffer would reach the descriptor only after Restore and be
    // missed, so it is flushed first.
    std::fflush(stdout);
    out.Restore();
    const std::string printed = out.Text();
    // The diagnostics did run, with the number masked.
    EXPECT_NE(printed.find(std::string(phone.size() - 4, '*') + phone.substr(phone.size() - 4)), std::string::npos);
    for (const std::string& secret : {std::string(kAppSecret), SessionKey(), std::string(kGoodCode)}) {
      EXPECT_EQ(printed.find(secret), std::string::npos) << secret;
    }
    for (const std::string& token : tokens) {
      // An empty token would be found at position 0 of any text and fail the next check for the
      // wrong reason. This assertion says plainly that a login gave no token.
      ASSERT_FALSE(token.empty());
      EXPECT_EQ(printed.find(token), std::string::npos);
    }
  }
  // Shows that the capture did receive the log. Without it, the searches below would also pass on
  // an empty log.
  EXPECT_NE(capture.log().Find("gnss-zubxcx.config.json").message, "");
  for (const auto& line : capture.log().lines()) {
    for (const std::string& secret : {std::string(kAppSecret), SessionKey(), std::string(kGoodCode)}) {
      EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
    }
    for (const std::string& token : tokens) EXPECT_EQ(line.message.find(token), std::string::npos);
  }
}

// The decrypted record and the number line go to standard output without
// the number, on the way that makes the customer's row and on the one that
// refreshes it.
TEST_F(LoginTest, ThePhoneLoginPrintsNoPhoneNumber) {
  const std::string phone = UserId("13200000002");
  // The number stands in two members of the record, so masking only "phoneNumber" would not be
  // enough.
  const std::string record = R"({"phoneNumber":")" + phone + R"(","purePhoneNumber":")" + phone +
                             R"(","countryCode":"86","watermark":{"appid":")" + std::string(kAppId) +
                             R"(","timestamp":1}})";
  // Both rounds use the same number, so the first inserts the row and the second finds and updates
  // it. Each has its own capture, which keeps a correct first round from hiding a wrong second
  // one.
  for (const char* way : {"insert", "update"}) {
    testing::CapturedFd out(1);
    HttpReply r = Post(kLoginSpecialRoute, PhoneLogin(kGoodCode, record, "nick-print"));
    std::fflush(stdout);
    out.Restore();
    const std::string printed = out.Text();
    EXPECT_NE(r.body.find(R"({"code":0)"), std::string::npos) << way << ": " << r.body;
    // The nickname and country code prove that the record was printed at all; only then does the
    // absence of the number mean anything. The number itself must show as stars but for its last
    // four characters.
    EXPECT_NE(printed.find("nick-print"), std::string::npos) << way << ": " << printed;
    EXPECT_NE(printed.find(R"("countryCode":"86")"), std::string::npos) << way << ": " << printed;
    EXPECT_NE(printed.find(std::string(phone.size() - 4, '*') + phone.substr(phone.size() - 4)), std::string::npos)
        << way << ": " << printed;
    EXPECT_EQ(printed.find(phone), std::string::npos) << way << ": " << printed;
    // Looks for the bare digits as well as for the id that UserId made of them, in case only part
    // of the id was printed.
    EXPECT_EQ(printed.find("13200000002"), std::string::npos) << way << ": " << printed;
  }
  EXPECT_EQ(RowOf(phone), "nick-print|http://a/1.png|" + std::string(kDefaultTempleText));
}

// A number and a number written as text both set the period: 120 gives 120 seconds and "15" gives
// 15. A missing member, a text that is no number, zero and a negative value all fall back to 60.
TEST_F(LoginTest, GrantPeriodComesFromTheConfiguration) {
  const std::string config = testing::ReadFileText("accounts_tests.config.json");
  struct Case {
    std::string member;
    Duration grant;
  } cases[] = {
      {"", kSecond * 60},
      {R"(,"login-grant-seconds":120)", kSecond * 120},
      {R"(,"login-grant-seconds":"15")", kSecond * 15},
      {R"(,"login-grant-seconds":"abc")", kSecond * 60},
      {R"(,"login-grant-seconds":0)", kSecond * 60},
      {R"(,"login-grant-seconds":-5)", kSecond * 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    // Drops the closing brace, adds the member and closes the object again. Each non-empty member
    // therefore starts with a comma, and the file must end with the brace and no newline, as
    // SetUpTestSuite wrote it.
    dir_->Write("accounts_tests.config.json", config.substr(0, config.size() - 1) + c.member + "}");
    ASSERT_TRUE(LoadConfigFromAnyWhere().has_value());
    EXPECT_EQ(LoginGrantPeriod(), c.grant);
  }
  // Later tests read the same configuration, so the first text is written back and loaded; writing
  // it alone would leave the last case in force.
  dir_->Write("accounts_tests.config.json", config);
  ASSERT_TRUE(LoadConfigFromAnyWhere().has_value());
}

TEST_F(LoginTest, TheExchangeChecksTheCertificateAndTheHostName) {
  const std::string server = AppConfigString(kXcxServerSetting, "");
  const std::string ca = AppConfigString(kXcxCaFileSetting, "");
  const std::string port = server.substr(server.rfind(':') + 1);
  const std::vector<std::pair<std::string, std::string>> form = {{"js_code", "x"}};
  const std::string path = std::string(kXcxSessionPath);
  // Each failing case changes one thing only. The second leaves out the CA file but keeps the
  // host, and the third keeps the CA file but names the host differently, so the failure can be
  // put down to that one check.
  struct Case {
    std::string name;
    std::string url;
    std::string ca;
    bool reaches;
  } cases[] = {
      {"trusted", server + path, ca, true},
      {"system store only", server + path, "", false},
      {"another host name", "https://localhost:" + port + path, ca, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [reply, err] = HttpPostForm(c.url, form, c.ca, std::chrono::milliseconds(5000));
    EXPECT_EQ(!err, c.reaches) << err.message();
    if (c.reaches) {
      EXPECT_EQ(reply.status, 200);
    }
  }
}

// A verified number is tied to the address that verified it. Were it tied to the number alone,
// whoever asked first would get the token, and a refused stranger could use up the entry before
// its owner asks.
TEST_F(LoginTest, ThePhoneTokenGoesOnlyToTheClientThatVerifiedTheNumber) {
  const std::string phone = UserId("13600000006");
  const std::string ask = R"({"strUserID":")" + phone + R"("})";
  const std::string refusal =
      R"({"code":-1,"msg":")" + JsonAscii(std::string(kMsgPhoneNotVerified)) + R"(","errcode":10001})";
  HttpReply verified = PostFrom("127.0.0.5", kLoginSpecialRoute, PhoneLogin(kGoodCode, PhoneRecord(phone)));
  ASSERT_TRUE(verified.body.starts_with(R"({"code":0,)")) << verified.body;
  // Callers at other addresses polling for the number are refused and use
  // nothing up.
  for (const char* other : {"127.0.0.6", "127.0.0.1", "127.0.0.6"}) {
    EXPECT_EQ(PostFrom(other, kSysLoginRoute, ask).body, refusal) << other;
  }
  const std::string token = TokenOf(PostFrom("127.0.0.5", kSysLoginRoute, ask));
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(testing::RawRequest(server_->port(), "GET", "/api/web/sys/Tokentest?token=" + token).body,
            R"({"code":0,"phonenumber":")" + phone + R"("})");
  EXPECT_EQ(PostFrom("127.0.0.5", kSysLoginRoute, ask).body, refusal);
}

TEST_F(LoginTest, AClientNamingManyUnverifiedNumbersIsRefusedForAWhile) {
  // This clock moves only on Advance, so however long the requests take, all the refusals fall at
  // one instant and count within the same minute.
  testing::ManualClock clock(Time::Now());
  ConfigLoginLimits(clock.AsClock());
  testing::LogCapture capture;
  for (int i = 0; i < kPhoneRefusalsPerAddress; ++i) {
    // Each try names another number, so the count that fills up can only be the address's. The
    // numbers run from 13500001000 upwards and never meet 13500000001, which is verified below.
    const std::string guess = R"({"strUserID":")" + UserId("1350000" + std::to_string(1000 + i)) + R"("})";
    ASSERT_NE(PostFrom("127.0.0.7", kSysLoginRoute, guess).body.find(JsonAscii(std::string(kMsgPhoneNotVerified))),
              std::string::npos);
  }
  // Its own verified number too, until the minute has passed.
  const std::string phone = UserId("13500000001");
  const std::string ask = R"({"strUserID":")" + phone + R"("})";
  // The special login is still answered: refusals at the token entry hold back only that entry.
  ASSERT_TRUE(PostFrom("127.0.0.7", kLoginSpecialRoute, PhoneLogin(kGoodCode, PhoneRecord(phone)))
                  .body.starts_with(R"({"code":0,)"));
  const std::string too_many =
      R"({"code":-1,"msg":")" + JsonAscii(std::string(kMsgLoginTooManyFailures)) + R"(","errcode":10001})";
  EXPECT_EQ(PostFrom("127.0.0.7", kSysLoginRoute, ask).body, too_many);
  EXPECT_EQ(PostFrom("127.0.0.7", kSysLoginRoute, ask).body, too_many);
  int reported = 0;
  // Adds one for each line naming the address. Two requests were refused for being too many, yet
  // only the first is logged.
  for (const auto& line : capture.log().lines()) reported += line.message.find("127.0.0.7") != std::string::npos;
  EXPECT_EQ(reported, 1);
  clock.Advance(kMinute);
  // The two refusals above did not use up the verified number, so its token is still to be had
  // once the limit lets the address ask again.
  EXPECT_FALSE(TokenOf(PostFrom("127.0.0.7", kSysLoginRoute, ask)).empty());
}

// The database takes case, trailing blanks and accents alike: ten wrong
// passwords a minute under any spellings of one user, on either route,
// refuse every spelling from that address, and only there.
TEST_F(LoginTest, PasswordLoginsOfAUserStopAfterTenFailuresFromOneAddress) {
  testing::ManualClock clock(Time::Now());
  ConfigLoginLimits(clock.AsClock());
  const std::string victim = UserId("victim1");
  const std::string other = UserId("other");
  AddUser(victim, "right-pw", "1");
  AddUser(other, "pw-o", "1");
  std::string shouted = victim;
  // std::toupper is defined only for values of unsigned char and EOF. A plain char may be
  // negative, hence the casts.
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Upper case, two accented letters and a trailing blank: different byte strings that the
  // database matches to one row. A count kept by the text as sent would give each spelling tries
  // of its own.
  const std::string spellings[] = {victim, shouted, UserId("vïctim1"), UserId("víctim1"), victim + " "};
  auto login = [&](std::string_view route, const std::string& source, const std::string& name,
                   const std::string& pass) {
    return PostFrom(source, route, R"({"username":")" + name + R"(","password":")" + pass + R"("})").body;
  };
  testing::LogCapture capture;
  for (int i = 0; i < kPasswordFailuresPerName; ++i) {
    // Goes round the five spellings, so ten failures give each spelling two, and no spelling
    // reaches the limit by itself. The routes are mixed too: tries 0, 3, 6 and 9 go to the test
    // login.
    const std::string& name = spellings[i % std::size(spellings)];
    EXPECT_NE(
        login(i % 3 == 0 ? kSysVrsTestLoginRoute : kSysVrsLoginRoute, "127.0.0.8", name, "wrong-" + std::to_string(i))
            .find(JsonAscii("密码不匹配")),
        std::string::npos)
        << i;
    clock.Advance(kSecond);
  }
  const std::string too_many =
      R"({"code":-1,"msg":")" + JsonAscii(std::string(kMsgLoginTooManyFailures)) + R"(","errcode":10001})";
  for (const std::string& name : spellings) {
    SCOPED_TRACE(name);
    EXPECT_EQ(login(kSysVrsLoginRoute, "127.0.0.8", name, "right-pw"), too_many);
    EXPECT_EQ(login(kSysVrsTestLoginRoute, "127.0.0.8", name, "right-pw"), too_many);
  }
  // The user from elsewhere, and another user from there, log in.
  EXPECT_TRUE(login(kSysVrsLoginRoute, "127.0.0.9", victim, "right-pw").starts_with(R"({"code":0,)"));
  EXPECT_TRUE(login(kSysVrsTestLoginRoute, "127.0.0.9", spellings[2], "right-pw").starts_with(R"({"code":0,)"));
  EXPECT_TRUE(login(kSysVrsLoginRoute, "127.0.0.8", other, "pw-o").starts_with(R"({"code":0,)"));
  int reported = 0;
  for (const auto& line : capture.log().lines()) {
    // The line must name the row's id whichever spelling was refused. Ten requests are refused
    // above, two for each spelling, and one line is written.
    reported += line.message.find("[" + victim + "]从地址[127.0.0.8]") != std::string::npos;
  }
  EXPECT_EQ(reported, 1);
  // A minute after the first failure one more try is free.
  clock.Advance(kSecond * 50);
  EXPECT_TRUE(login(kSysVrsLoginRoute, "127.0.0.8", spellings[3], "right-pw").starts_with(R"({"code":0,)"));
}

// A hundred failures a minute from one address refuse the address, but not
// when they come with the internal key (the casters' gateway, whose address
// carries all its customers): those count by user and address, and names
// without a user on the gateway's count, which holds back such names only.
TEST_F(LoginTest, FailuresCarryingTheInternalKeyAreNotCountedByAddress) {
  // Declared before the server that handles requests with it, so it is destroyed after that
  // server. The same order is kept wherever a test makes a server of its own.
  ServeMux keyed_mux;
  ASSERT_FALSE(MountRoutes(keyed_mux, {SysLoginRoutes()}, EnvWithKey("gateway-key")));
  testing::TestServer keyed(keyed_mux.AsHandler());
  const std::string op = UserId("gw-op");
  AddUser(op, "pw-g", "1");
  const std::string too_many =
      R"({"code":-1,"msg":")" + JsonAscii(std::string(kMsgLoginTooManyFailures)) + R"(","errcode":10001})";
  struct Case {
    // The member ends with its comma so that it can be put in front of "username", and is empty
    // for a request without a key. Each case has its own source address and fresh limits, so none
    // inherits the failures of another.
    std::string name, source, key_member;
    bool address_refused;
  } cases[] = {
      {"vrslogin with the key", "127.0.0.21", R"("internal-key":"gateway-key",)", false},
      {"vrslogin with another key", "127.0.0.22", R"("internal-key":"gateway-kez",)", true},
      {"vrslogin without a key", "127.0.0.23", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigLoginLimits(Clock());
    auto login = [&](const std::string& name, const std::string& pass) {
      return testing::RawRequestFrom(
                 c.source, keyed.port(), "POST", std::string(kSysVrsLoginRoute), testing::kJsonContentType,
                 "{" + c.key_member + R"("username":")" + name + R"(","password":")" + pass + R"("})")
          .body;
    };
    // Ten names, ten failures each: no user is held, the address is full.
    for (int i = 0; i < kPasswordFailuresPerAddress; ++i) {
      ASSERT_NE(login(UserId("gw-guess-" + std::to_string(i % 10)), "x").find(JsonAscii("不存在")), std::string::npos)
          << i;
    }
    const std::string reply = login(op, "pw-g");
    if (c.address_refused) {
      EXPECT_EQ(reply, too_many);
    } else {
      EXPECT_TRUE(reply.starts_with(R"({"code":0,)")) << reply;
    }
  }
}

// The cache counters must stand still: no lookup was made, and the name was remembered neither as
// known nor as unknown. Long names can thus neither load the database nor fill the cache, though
// the refusal still repeats the name in full.
TEST_F(LoginTest, ANameLongerThanAnyUserIdIsRefusedWithoutALookup) {
  const std::string huge(100000, 'n');
  const UserCacheCounts before = UserCacheSizes();
  HttpReply r = Post(kSysVrsLoginRoute, R"({"username":")" + huge + R"(","password":"x"})");
  EXPECT_EQ(r.body, R"({"code":-1,"msg":")" + JsonAscii("用户[" + huge + "]不存在") + R"(","errcode":10001})");
  const UserCacheCounts after = UserCacheSizes();
  EXPECT_EQ(after.lookups, before.lookups);
  EXPECT_EQ(after.known, before.known);
  EXPECT_EQ(after.unknown, before.unknown);
}

// A missing secret and an empty one are treated alike, for a "num" that would need the exchange
// and for one that would not. The code sent is used by no other test, since the peer's file
// gathers the codes of the whole suite.
TEST_F(LoginTest, AMissingAppSecretIsRefusedBeforeTheExchange) {
  const std::string phone = UserId("13400000004");
  const std::string refused =
      R"({"code":-1,"msg":")" + JsonAscii(std::string(kXcxConfigFile) + ": 缺少appsecret") + R"("})";
  const std::string no_secret = std::string(R"({"appid":")") + kAppId + R"(","user_agree":"a"})";
  const std::string empty_secret = std::string(R"({"appid":")") + kAppId + R"(","appsecret":""})";
  for (const std::string& config : {no_secret, empty_secret}) {
    SCOPED_TRACE(config);
    WriteXcxConfig(config);
    EXPECT_EQ(Post(kLoginSpecialRoute, PhoneLogin("code-without-secret", PhoneRecord(phone))).body, refused);
    EXPECT_EQ(Post(kLoginSpecialRoute, R"({"num":"3","rescode":"code-without-secret"})").body, refused);
  }
  WriteXcxConfig(GoodXcxConfig());
  // The peer sees the codes that are exchanged, and saw none of those.
  EXPECT_EQ(Post(kLoginSpecialRoute, R"({"num":"1","rescode":"code-with-secret","allmsg":"{\"rawData\":\"r\"}"})")
                .body.find(R"({"code":0,)"),
            0u);
  const std::string codes = testing::ReadFileText(CodesFile());
  EXPECT_NE(codes.find("code-with-secret\n"), std::string::npos) << codes;
  EXPECT_EQ(codes.find("code-without-secret"), std::string::npos) << codes;
  EXPECT_EQ(RowOf(phone), "");
}

// Ten wrong passwords for one user from each of 40 addresses, on either
// route: the user's first 100 failures are answered, then every address is
// refused, the right password included, but for the one the user logged in
// from three weeks ago; its login ends the count.
TEST_F(LoginTest, FortyAddressesGuessingOneUserMeetItsCeilingButNotItsOwnAddress) {
  // The clock stands still during the guessing, and each address fails at most ten times, which
  // the limit for one user from one address still lets through. Only the user's own ceiling can
  // therefore cause the refusals.
  testing::ManualClock clock(Time::Now());
  ConfigLoginLimits(clock.AsClock());
  testing::LogCapture capture;
  const std::string victim = UserId("ceiling");
  AddUser(victim, "right-pw", "1");
  auto login = [&](std::string_view route, const std::string& source, const std::string& pass) {
    return PostFrom(source, route, R"({"username":")" + victim + R"(","password":")" + pass + R"("})").body;
  };
  const std::string too_many =
      R"({"code":-1,"msg":")" + JsonAscii(std::string(kMsgLoginTooManyFailures)) + R"(","errcode":10001})";
  ASSERT_TRUE(login(kSysVrsLoginRoute, "127.0.0.60", "right-pw").starts_with(R"({"code":0,)"));
  clock.Advance(kHour * 24 * 21);
  int mismatched = 0;
  int refused = 0;
  // 40 addresses with ten tries each make 400. The first ten addresses use up the 100 that are
  // answered as a wrong password, and the other 300 tries get the refusal. The two counters tell
  // these replies apart.
  for (int a = 1; a <= 40; ++a) {
    for (int i = 0; i < 10; ++i) {
      const std::string reply = login(i % 2 == 0 ? kSysVrsLoginRoute : kSysVrsTestLoginRoute,
                                      "127.0.1." + std::to_string(a), "wrong-" + std::to_string(i));
      mismatched += reply.find(JsonAscii("密码不匹配")) != std::string::npos;
      refused += reply == too_many;
    }
  }
  EXPECT_EQ(mismatched, kFailuresPerAccount);
  EXPECT_EQ(refused, 400 - kFailuresPerAccount);
  EXPECT_EQ(login(kSysVrsLoginRoute, "127.0.2.1", "right-pw"), too_many);
  EXPECT_EQ(login(kSysVrsTestLoginRoute, "127.0.2.1", "right-pw"), too_many);
  // The order matters: the stranger's address is refused just before this login and accepted just
  // after it, which shows that the login from the user's own address cleared the count.
  EXPECT_TRUE(login(kSysVrsTestLoginRoute, "127.0.0.60", "right-pw").starts_with(R"({"code":0,)"));
  EXPECT_TRUE(login(kSysVrsLoginRoute, "127.0.2.1", "right-pw").starts_with(R"({"code":0,)"));
  int lines = 0;
  for (const auto& line : capture.log().lines())
    lines += line.message.find("连续登录失败已达100次") != std::string::npos;
  EXPECT_EQ(lines, 1);
}

// A user past its ceiling is slowed, not locked for a day: from strangers'
// addresses, and through the casters' gateway it logged in through before
// (no gateway address is a user's own). Its right password is refused
// during its wait, with its row unchanged; each failure after a wait
// doubles the next; after the wait the right password logs it in and ends
// the row. Once a wait, the slowing is logged.
TEST_F(LoginTest, AUserPastItsCeilingIsSlowedNotLockedForADay) {
  ServeMux keyed_mux;
  ASSERT_FALSE(MountRoutes(keyed_mux, {SysLoginRoutes()}, EnvWithKey("gateway-key")));
  testing::TestServer keyed(keyed_mux.AsHandler());
  const std::string too_many =
      R"({"code":-1,"msg":")" + JsonAscii(std::string(kMsgLoginTooManyFailures)) + R"(","errcode":10001})";
  struct Case {
    // Strangers come from a new address for each guess, while everything through the gateway comes
    // from one address and carries the key. The same course of waits must result from both.
    std::string name, user;
    int port;
    std::string key_member;
    bool by_address;
  } cases[] = {
      {"strangers' addresses", UserId("slowed-a"), server_->port(), "", true},
      {"the gateway", UserId("slowed-g"), keyed.port(), R"("internal-key":"gateway-key",)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ManualClock clock(Time::Now());
    ConfigLoginLimits(clock.AsClock());
    testing::LogCapture capture;
    AddUser(c.user, "right-pw", "1");
    auto conn = Connect();
    // Joins password and level into one cell, so a single comparison shows whether anything wrote
    // to the user's row while it was slowed.
    const std::string row_sql = "SELECT CONCAT(FPass, '/', FLevel) FROM sys_users WHERE FID = ?";
    const std::string row = testing::Cell(*conn, row_sql, {AnyValue(c.user)});
    int address = 0;
    auto login = [&](const std::string& pass) {
      // The lambda holds address by reference, so raising the variable between calls moves the
      // next login to another address. It gets no higher than 101 and stays a valid last part of
      // an IPv4 address.
      const std::string source = c.by_address ? Sprintf("127.0.7.%d", address) : "127.0.0.31";
      return testing::RawRequestFrom(
                 source, c.port, "POST", std::string(kSysVrsLoginRoute), testing::kJsonContentType,
                 "{" + c.key_member + R"("username":")" + c.user + R"(","password":")" + pass + R"("})")
          .body;
    };
    const std::string mismatch = JsonAscii("密码不匹配");
    ASSERT_TRUE(login("right-pw").starts_with(R"({"code":0,)"));
    // Through the gateway the pair's ten a minute pace the guesses.
    for (int i = 0; i < kFailuresPerAccount; ++i) {
      ++address;
      // Seven seconds apart, no more than nine failures fall within a minute (0, 7 and so on to
      // 56), one short of the ten that would hold this user at one address.
      clock.Advance(kSecond * 7);
      ASSERT_NE(login("wrong-" + std::to_string(i)).find(mismatch), std::string::npos) << i;
    }
    // The hundredth failure starts a wait of 60 seconds: the right password is refused at 0 and at
    // 59, and at 60 a wrong one is checked again. That failure doubles the wait to 120 seconds, so
    // the right password is refused at 119 and logs in at 120.
    ++address;
    EXPECT_EQ(login("right-pw"), too_many);
    clock.Advance(kMinute - kSecond);
    EXPECT_EQ(login("right-pw"), too_many);
    clock.Advance(kSecond);
    EXPECT_NE(login("wrong").find(mismatch), std::string::npos);
    clock.Advance(kMinute * 2 - kSecond);
    EXPECT_EQ(login("right-pw"), too_many);
    EXPECT_EQ(testing::Cell(*conn, row_sql, {AnyValue(c.user)}), row);
    clock.Advance(kSecond);
    EXPECT_TRUE(login("right-pw").starts_with(R"({"code":0,)"));
    // Had the success not ended the count, this failure would start the next and longer wait, and
    // the login after it would be refused.
    EXPECT_NE(login("wrong").find(mismatch), std::string::npos);
    EXPECT_TRUE(login("right-pw").starts_with(R"({"code":0,)"));
    int first = 0;
    int slowed = 0;
    for (const auto& line : capture.log().lines()) {
      first +=
          line.message.find("[" + c.user + "]连续登录失败已达100次, 放慢登录: 等待60秒后再校验") != std::string::npos;
      // Counts every slowing, where the counter above takes only the one of 60 seconds. Two waits
      // give two lines, although the first wait refused two requests.
      slowed += line.message.find("放慢登录") != std::string::npos;
    }
    EXPECT_EQ(first, 1);
    EXPECT_EQ(slowed, 2);
    EXPECT_TRUE(conn->Close().ok());
  }
}

// Only "num" "1" and "2" use the session: any other is answered as the
// exchange would leave it, with no call to the service.
TEST_F(LoginTest, AnUnservedNumIsAnsweredWithoutAnExchange) {
  const std::string answer = R"({"code":0,"allneedmsg":{"allmsg":"","phonenumbermsg":"","AppId":")" +
                             std::string(kAppId) +
                             R"(","openid":"","encryptedData":"","iv":"","phoneNumber":"","Number_of_accounts":0,)"
                             R"("user_agree":"agree-text","Privacy_policy":"privacy-text"},"Number_of_accounts":0})";
  // Each body has a code of its own, so a call made by mistake would show in the peer's file which
  // body caused it. The last one has no "num" at all and is treated like an empty one.
  const std::string bodies[] = {
      R"({"num":"3","rescode":"unserved-1"})",  R"({"num":"01","rescode":"unserved-2"})",
      R"({"num":" 1","rescode":"unserved-3"})", R"({"num":"2 ","rescode":"unserved-4"})",
      R"({"num":"","rescode":"unserved-5"})",   R"({"rescode":"unserved-6"})",
  };
  for (const std::string& body : bodies) EXPECT_EQ(Post(kLoginSpecialRoute, body).body, answer) << body;
  ASSERT_TRUE(
      Post(kLoginSpecialRoute, R"({"num":"1","rescode":"served-1","allmsg":"{}"})").body.starts_with(R"({"code":0,)"));
  const std::string codes = testing::ReadFileText(CodesFile());
  // The two checks belong together. "served-1" is also the tail of "unserved-1", so only the
  // absence of "unserved-" shows that the first match came from the served request.
  EXPECT_NE(codes.find("served-1\n"), std::string::npos) << codes;
  EXPECT_EQ(codes.find("unserved-"), std::string::npos) << codes;
}

// A client address may have 20 code exchanges a minute (an IPv6 client by
// its /64); past them it is refused with the logins' refusal and no call,
// logged once, while other addresses go on.
TEST_F(LoginTest, CodeExchangesAreBoundedPerClientAddress) {
  testing::ManualClock clock(Time::Now());
  ConfigLoginLimits(clock.AsClock());
  testing::LogCapture capture;
  auto exchange = [&](const std::string& source, const std::string& code) {
    // An empty object as allmsg is enough for a reply with code 0, and no row comes of it, so
    // these requests exercise the count of exchanges and nothing else.
    return PostFrom(source, kLoginSpecialRoute, R"({"num":"1","rescode":")" + code + R"(","allmsg":"{}"})").body;
  };
  for (int i = 0; i < kExchangesPerAddress; ++i) {
    ASSERT_TRUE(exchange("127.0.0.70", "bounded-" + std::to_string(i)).starts_with(R"({"code":0,)")) << i;
  }
  const std::string too_many = R"({"code":-1,"msg":")" + JsonAscii(std::string(kMsgLoginTooManyFailures)) + R"("})";
  // Both forms of the special login draw on the same count, so the phone login is refused as well.
  // This route's refusal has the logins' message but no "errcode".
  EXPECT_EQ(exchange("127.0.0.70", "over-1"), too_many);
  EXPECT_EQ(PostFrom("127.0.0.70", kLoginSpecialRoute, PhoneLogin("over-2", PhoneRecord(UserId("13100000001")))).body,
            too_many);
  EXPECT_TRUE(exchange("127.0.0.71", "other-address").starts_with(R"({"code":0,)"));
  const std::string codes = testing::ReadFileText(CodesFile());
  // The twentieth code is number 19, counting from 0, so its presence shows that the limit did not
  // cut in one too early. The name is tied to a limit of 20.
  EXPECT_NE(codes.find("bounded-19\n"), std::string::npos) << codes;
  EXPECT_NE(codes.find("other-address\n"), std::string::npos) << codes;
  EXPECT_EQ(codes.find("over-"), std::string::npos) << codes;
  int lines = 0;
  for (const auto& line : capture.log().lines()) lines += line.message.find("[127.0.0.70]") != std::string::npos;
  EXPECT_EQ(lines, 1);
  EXPECT_EQ(RowOf(UserId("13100000001")), "");
  clock.Advance(kMinute);
  EXPECT_TRUE(exchange("127.0.0.70", "after-a-minute").starts_with(R"({"code":0,)"));
}

// A browser's preflight of a login, its parameters in the URL, gets the CORS
// headers and nothing else: no token, no attempt counted, no verified phone
// number used up.
TEST_F(LoginTest, APreflightIssuesNoTokenAndCountsNoAttempt) {
  testing::ManualClock clock(Time::Now());
  ConfigLoginLimits(clock.AsClock());
  const std::string op = UserId("preflight");
  AddUser(op, "right-pw", "9");
  const std::string phone = UserId("13300000003");
  ASSERT_TRUE(PostFrom("127.0.0.11", kLoginSpecialRoute, PhoneLogin(kGoodCode, PhoneRecord(phone)))
                  .body.starts_with(R"({"code":0,)"));
  auto preflight = [&](std::string_view route, const std::string& query) {
    SCOPED_TRACE(std::string(route) + query);
    HttpReply r = testing::RawRequestFrom("127.0.0.11", server_->port(), "OPTIONS", std::string(route) + query,
                                          "Origin: http://foreign.example\r\nAccess-Control-Request-Method: POST\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.Header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.Header("access-control-allow-methods"), "POST, GET, OPTIONS, DELETE");
    EXPECT_EQ(r.Header("access-control-allow-headers"), "Origin, X-Requested-With, Content-Type, Accept");
  };
  for (std::string_view route : {kSysVrsLoginRoute, kSysVrsTestLoginRoute}) {
    // These parameters would log the user in if the request were handled as a login, so the empty
    // body shows that it was not.
    preflight(route, "?username=" + op + "&password=right-pw");
    // One more than the limit, with the clock standing still: had preflights been counted, the
    // login at the end would be refused. The preflights and the logins share one address because
    // failures are counted by address.
    for (int i = 0; i <= kPasswordFailuresPerName; ++i) preflight(route, "?username=" + op + "&password=wrong");
  }
  // The number was verified from this address just before, so a handled request would take the
  // entry and leave nothing for the last line of the test.
  preflight(kSysLoginRoute, "?strUserID=" + phone);
  for (int i = 0; i <= kPhoneRefusalsPerAddress; ++i) {
    preflight(kSysLoginRoute, "?strUserID=" + UserId("1330000" + std::to_string(1000 + i)));
  }
  // Nothing was counted or taken: the logins that follow succeed.
  const std::string login = R"({"username":")" + op + R"(","password":"right-pw"})";
  EXPECT_TRUE(PostFrom("127.0.0.11", kSysVrsLoginRoute, login).body.starts_with(R"({"code":0,)"));
  EXPECT_FALSE(TokenOf(PostFrom("127.0.0.11", kSysLoginRoute, R"({"strUserID":")" + phone + R"("})")).empty());
}

// With an internal key set, "vrstestlogin" logs in only a request carrying
// it; the others get the empty response and are not counted as failures.
// "vrslogin" takes no key.
TEST_F(LoginTest, WithAnInternalKeyTheTestLoginTakesOnlyRequestsCarryingIt) {
  testing::ManualClock clock(Time::Now());
  ConfigLoginLimits(clock.AsClock());
  ServeMux keyed_mux;
  // Two servers run the same routes, one with a key in its environment and one with an empty key.
  // An empty key means that none is asked for, so the test login is open there.
  ASSERT_FALSE(MountRoutes(keyed_mux, {SysLoginRoutes()}, EnvWithKey("testlogin-key")));
  testing::TestServer keyed(keyed_mux.AsHandler());
  ServeMux open_mux;
  ASSERT_FALSE(MountRoutes(open_mux, {SysLoginRoutes()}, EnvWithKey("")));
  testing::TestServer open(open_mux.AsHandler());
  const std::string op = UserId("tester");
  AddUser(op, "pw-t", "9");
  const std::string login = R"("username":")" + op + R"(","password":"pw-t")";
  const std::string wrong = R"("username":")" + op + R"(","password":"wrong")";
  struct Case {
    std::string name;
    const testing::TestServer* server;
    std::string_view route;
    std::string query, body;
    bool logs_in;
  };
  const std::string route_query = "?internal-key=testlogin-key";
  // A wrong key and an empty one count as no key. The right one is taken from the body or from the
  // URL, even when the login itself comes in the body. A request turned away has status 200 and an
  // empty body, so only the body tells it from a login.
  const Case cases[] = {
      {"no key", &keyed, kSysVrsTestLoginRoute, "", "{" + login + "}", false},
      {"another key", &keyed, kSysVrsTestLoginRoute, "", R"({"internal-key":"testlogin-kez",)" + login + "}", false},
      {"an empty key", &keyed, kSysVrsTestLoginRoute, "?internal-key=", "{" + login + "}", false},
      {"the key in the body", &keyed, kSysVrsTestLoginRoute, "", R"({"internal-key":"testlogin-key",)" + login + "}",
       true},
      {"the key in the query", &keyed, kSysVrsTestLoginRoute, route_query, "{" + login + "}", true},
      {"vrslogin without the key", &keyed, kSysVrsLoginRoute, "", "{" + login + "}", true},
      {"no key set", &open, kSysVrsTestLoginRoute, "", "{" + login + "}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = testing::RawRequest(c.server->port(), "POST", std::string(c.route) + c.query,
                                      testing::kJsonContentType, c.body);
    EXPECT_EQ(r.status, 200);
    if (c.logs_in) {
      EXPECT_TRUE(r.body.starts_with(R"({"code":0,"data":{"token":")")) << r.body;
    } else {
      EXPECT_EQ(r.body, "");
    }
  }
  // Wrong passwords without the key are no tries of the name: the right one
  // with the key still logs in.
  for (int i = 0; i <= kPasswordFailuresPerName; ++i) {
    EXPECT_EQ(testing::RawRequest(keyed.port(), "POST", std::string(kSysVrsTestLoginRoute), testing::kJsonContentType,
                                  "{" + wrong + "}")
                  .body,
              "");
  }
  EXPECT_TRUE(testing::RawRequest(keyed.port(), "POST", std::string(kSysVrsTestLoginRoute) + route_query,
                                  testing::kJsonContentType, "{" + login + "}")
                  .body.starts_with(R"({"code":0,)"));
}

// A user id that holds CR LF and ESC cannot write a record of its own into
// the log nor reach an operator's terminal as an escape sequence: the
// refusal that names it is one record with those bytes escaped. (A name
// without a row is named by no refusal: only its address is counted.)
TEST_F(LoginTest, AForgedNameIsLoggedAsOneEscapedRecord) {
  testing::ManualClock clock(Time::Now());
  ConfigLoginLimits(clock.AsClock());
  testing::LogCapture capture;
  // The record names the row's id.
  const std::string forged = UserId("evil\r\n2026/01/01 00:00:00 [eror] forged\x1b[2j");
  AddUser(forged, "pw", "1");
  // In this raw string the backslashes are JSON escapes, which the server's parser turns into the
  // same CR, LF and ESC bytes as in the row's id. UserId is applied to both texts alike, so the
  // request names that very row.
  const std::string body =
      R"({"username":")" + UserId(R"(evil\r\n2026/01/01 00:00:00 [eror] forged\u001b[2j)") + R"(","password":"x"})";
  std::string line;
  // Sends wrong passwords until the refusal is logged, at most one more than the limit. Find gives
  // an empty message while there is no such line, which keeps the loop going.
  for (int i = 0; i <= kPasswordFailuresPerName && line.empty(); ++i) {
    (void)PostFrom("127.0.0.12", kSysVrsLoginRoute, body);
    line = capture.log().Find("登录失败次数过多").message;
  }
  ASSERT_FALSE(line.empty()) << "no refusal was logged";
  // The raw string holds backslashes and letters, not control bytes: the record must show the
  // escapes as readable text, all in one line.
  EXPECT_EQ(line, "vrslogin: 用户[" + UserId(R"(evil\r\n2026/01/01 00:00:00 [eror] forged\x1b[2j)") +
                      "]从地址[127.0.0.12]登录失败次数过多, 暂停登录");
  EXPECT_EQ(line.find_first_of("\r\n\x1b"), std::string::npos) << line;
  for (const auto& record : capture.log().lines()) {
    EXPECT_EQ(record.message.find_first_of("\r\n\x1b"), std::string::npos) << record.message;
  }
  EXPECT_EQ(FoldUserName(forged), forged);
}

TEST(VerifiedPhonesTest, AnEntryIsGoodOnceAndOnlyWithinTheGrant) {
  // Times are passed in, so the edges can be tried exactly. With a grant of 60 seconds an entry is
  // good at 59 and no longer at 60. A successful Take removes it, which is why the same call fails
  // the second time.
  VerifiedPhones phones;
  const Time t0 = Time::FromUnix(1'800'000'000);
  const std::string c = "10.0.0.1";
  phones.Record("a", c, t0);
  phones.Record("b", c, t0);
  EXPECT_TRUE(phones.Take("a", c, t0.Add(kSecond * 59), kSecond * 60));
  EXPECT_FALSE(phones.Take("a", c, t0.Add(kSecond * 59), kSecond * 60));
  EXPECT_FALSE(phones.Take("b", c, t0.Add(kSecond * 60), kSecond * 60));
  phones.Record("b", c, t0.Add(kSecond * 100));
  EXPECT_FALSE(phones.Take("b", c, t0, kSecond * 60));  // a record from the future is no grant
  EXPECT_FALSE(phones.Take("c", c, t0, kSecond * 60));
}

}  // namespace
}  // namespace gnss
