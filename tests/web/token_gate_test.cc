#include "web/token_gate.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>

#include "foundation/base64.h"
#include "foundation/format.h"
#include "http/route_table.h"
#include "support/manual_clock.h"
#include "support/route_call.h"
#include "support/user_db_fixture.h"
#include "support/web_fixture.h"
#include "web/route_form.h"
#include "web/session_token.h"
#include "web/sys_user.h"
#include "web/tokentest_route.h"

namespace gnss {
namespace {

using testing::HttpReply;
using testing::JsonAscii;
using testing::RawRequest;
using testing::TestServer;

// A token from its header and claims texts, signed as the algorithm says
// (HS256 and HS512 under `key`, "none" without signature, anything else with
// a made-up signature).
// The header holds "alg" and "typ", then the members of `more_header` (a
// JSON object's members without braces) when given.
std::string SignToken(const std::string& alg, const std::string& claims,
                      const std::string& key = testing::kTenCharTokenKey, const std::string& more_header = "") {
  std::string header = R"({"alg":")" + alg + R"(","typ":"JWT")" + (more_header.empty() ? "" : "," + more_header) + "}";
  std::string head = Base64Encode(header, Base64Form::kUrl) + "." + Base64Encode(claims, Base64Form::kUrl);
  const EVP_MD* md = alg == "HS256" ? EVP_sha256() : alg == "HS512" ? EVP_sha512() : nullptr;
  if (alg == "none") return head + ".";
  if (md == nullptr) return head + "." + Base64Encode("not a signature of any kind, just bytes", Base64Form::kUrl);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(head.data()), head.size(),
       mac, &len);
  return head + "." + Base64Encode(std::string_view(reinterpret_cast<char*>(mac), len), Base64Form::kUrl);
}

int64_t MinutesFromEpoch(const Time& t) {
  return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::minutes>(t.Sub(tokenEpoch())).count());
}

// The password mark of a token, made by hand: the first 16 bytes of the
// HMAC-SHA256 under the key of the id's length, ":", the id and the stored
// password, in base64url.
std::string PassMark(const std::string& id, const std::string& pass,
                     const std::string& key = testing::kTenCharTokenKey) {
  const std::string text = std::to_string(id.size()) + ":" + id + pass;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &len);
  return Base64Encode(std::string_view(reinterpret_cast<char*>(mac), 16), Base64Form::kUrl);
}

// The claims of a token of the user with the stored password "pw".
std::string Claims(int64_t e, const std::string& u) {
  return Sprintf(R"({"e":%d,"u":"%s","p":"%s"})", e, u, PassMark(u, "pw"));
}

std::string TokenReply(const std::string& msg) {
  return R"({"code":-1,"msg":")" + JsonAscii(msg) + R"(","errcode":10002})";
}

// The answer of CheckGetUserFromR for the request's URL query.
RouteOutcome FromR(RouteCall& call) {
  auto [user, err] = CheckGetUserFromR(*call.rec.ReqR);
  if (err) {
    call.rec.ResponseJSONValues("err", err.message());
  } else {
    call.rec.ResponseJSONValues("id", user->FID);
  }
  return Answered{};
}

const Route kFromRRoute{.path = "/fromr", .gate = RouteGate::kNone, .work = FromR};

// The token route served in process as the mounted row gets its requests,
// with the users and keys in a real database.
class TokenGateTest : public testing::UserDbTest {
 protected:
  void SetUp() override {
    UserDbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    SetTokenKey(testing::kTenCharTokenKey);
    user_ = UserId("u1");
    AddUser(user_, "pw", "1");
  }

  // From an address of the test's own: the wrong keys of other tests, and
  // of this one's earlier runs, count on theirs.
  HttpReply Serve(const Route& route, const std::string& method, const std::string& query,
                  const std::string& body = "") {
    return testing::ServeRoute(route, method, query, body, {}, client_);
  }
  static const Route& Tokentest() { return testing::RouteOf(TokentestRoutes(), kTokentestRoute); }
  HttpReply Get(const std::string& query) { return Serve(Tokentest(), "GET", query); }
  std::string Valid(const std::string& id) { return MakeToken(id, Time::Now().Add(kHour)); }

  std::string user_;
  const std::string client_ = testing::FreshRemoteAddr();
};

TEST_F(TokenGateTest, TokensAndKeysGiveTheUserOrTheExactFailure) {
  const int64_t now_min = MinutesFromEpoch(Time::Now());
  AddKey("key-valid", user_, "NOW() + INTERVAL 1 DAY");
  // As long as users_key.fkey holds.
  const std::string longest_key(kApiKeyMaxChars, 'k');
  AddKey(longest_key, user_, "NOW() + INTERVAL 1 DAY");
  AddKey("key-expired", user_, "NOW() - INTERVAL 1 SECOND");
  const std::string ok = R"({"code":0,"phonenumber":")" + user_ + R"("})";
  const std::string no_key = TokenReply("未查询到此key对应的用户或key已经失效!");
  const std::string invalid = TokenReply("TOKEN is invalid");
  const std::string valid = Valid(user_);
  const std::string mark = R"(,"p":")" + PassMark(user_, "pw") + "\"";
  const std::string e_ahead = R"({"e":)" + std::to_string(now_min + 5);
  struct Case {
    std::string name, token, want;
  };
  const Case cases[] = {
      {"valid", valid, ok},
      {"valid, made by hand", SignToken("HS256", Claims(now_min + 5, user_)), ok},
      {"expired", MakeToken(user_, Time::Now().Add(-kMinute * 2)), TokenReply("TOKEN expired")},
      {"e missing", SignToken("HS256", R"({"u":")" + user_ + "\"" + mark + "}"), invalid},
      {"e zero", SignToken("HS256", Claims(0, user_)), invalid},
      {"e negative", SignToken("HS256", Claims(-5, user_)), invalid},
      {"e as a numeric text",
       SignToken("HS256", R"({"e":")" + std::to_string(now_min + 5) + R"(","u":")" + user_ + "\"" + mark + "}"), ok},
      {"u a number", SignToken("HS256", e_ahead + R"(,"u":12,"p":")" + PassMark("12", "pw") + "\"}"), invalid},
      {"u missing", SignToken("HS256", e_ahead + mark + "}"), invalid},
      // A token of the form before the mark, or one whose mark is not that
      // of the user's stored password as it stands.
      {"p missing", SignToken("HS256", e_ahead + R"(,"u":")" + user_ + R"("})"), invalid},
      {"p of another password",
       SignToken("HS256", e_ahead + R"(,"u":")" + user_ + R"(","p":")" + PassMark(user_, "pw2") + R"("})"), invalid},
      {"p of another user with that password",
       SignToken("HS256", e_ahead + R"(,"u":")" + user_ + R"(","p":")" + PassMark(user_ + "x", "pw") + R"("})"),
       invalid},
      {"p under another key",
       SignToken("HS256",
                 e_ahead + R"(,"u":")" + user_ + R"(","p":")" + PassMark(user_, "pw", "another key") + R"("})"),
       invalid},
      {"p the password itself", SignToken("HS256", e_ahead + R"(,"u":")" + user_ + R"(","p":"pw"})"), invalid},
      {"p empty", SignToken("HS256", e_ahead + R"(,"u":")" + user_ + R"(","p":""})"), invalid},
      {"p a number", SignToken("HS256", e_ahead + R"(,"u":")" + user_ + R"(","p":1})"), invalid},
      {"HS512 under the key", SignToken("HS512", Claims(now_min + 5, user_)), no_key},
      {"alg none", SignToken("none", Claims(now_min + 5, user_)), no_key},
      {"RS256", SignToken("RS256", Claims(now_min + 5, user_)), no_key},
      {"other key", SignToken("HS256", Claims(now_min + 5, user_), "another key"), no_key},
      {"signature changed", valid.substr(0, valid.size() - 2) + (valid.back() == 'A' ? "BB" : "AA"), no_key},
      {"two segments", valid.substr(0, valid.rfind('.')), no_key},
      {"four segments", valid + ".x", no_key},
      {"claims an array", SignToken("HS256", R"([1,2])"), no_key},
      {"claims a text", SignToken("HS256", R"("e")"), no_key},
      // A critical header extension is one we cannot honour, whatever it names.
      {"crit naming a claim",
       SignToken("HS256", Claims(now_min + 5, user_), testing::kTenCharTokenKey, R"("crit":["e"])"), no_key},
      {"crit naming an extension",
       SignToken("HS256", Claims(now_min + 5, user_), testing::kTenCharTokenKey, R"("crit":["b64"],"b64":true)"),
       no_key},
      {"crit empty", SignToken("HS256", Claims(now_min + 5, user_), testing::kTenCharTokenKey, R"("crit":[])"), no_key},
      {"crit not a list", SignToken("HS256", Claims(now_min + 5, user_), testing::kTenCharTokenKey, R"("crit":null)"),
       no_key},
      {"crit escaped",
       SignToken("HS256", Claims(now_min + 5, user_), testing::kTenCharTokenKey, R"("cr\u0069t":["x"])"), no_key},
      {"other header member",
       SignToken("HS256", Claims(now_min + 5, user_), testing::kTenCharTokenKey, R"("kid":"k1")"), ok},
      // Signed right, but of a size no token of ours has: never decoded.
      {"past 4 KiB",
       SignToken("HS256", Claims(now_min + 5, user_), testing::kTenCharTokenKey,
                 R"("kid":")" + std::string(4096, 'k') + "\""),
       no_key},
      {"API key", "key-valid", ok},
      {"API key as long as a key may be", longest_key, ok},
      // The collation would take these for the key; the bytes do not.
      {"API key in another case", "KEY-VALID", no_key},
      {"API key and a blank", "key-valid%20", no_key},
      {"API key accented", "key-v%C3%A1lid", no_key},
      {"API key expired", "key-expired", no_key},
      {"API key unknown", "no-such-key", no_key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = Get("token=" + c.token);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.want);
    EXPECT_EQ(r.Header("access-control-allow-origin"), "*");
  }
}

TEST_F(TokenGateTest, MissingTokenAndUnknownUser) {
  EXPECT_EQ(Get("").body, TokenReply("认证失败: 缺少token参数"));
  EXPECT_EQ(Get("token=").body, TokenReply("认证失败: 缺少token参数"));
  // A valid token of an id with no row: "TOKEN无效!!!", and the id stays cached
  // without a user even once the row exists.
  const std::string ghost = UserId("ghost");
  const std::string token = Valid(ghost);
  EXPECT_EQ(Get("token=" + token).body, TokenReply("TOKEN无效!!!"));
  AddUser(ghost, "pw", "1");
  EXPECT_EQ(Get("token=" + token).body, TokenReply("TOKEN无效!!!"));
}

TEST_F(TokenGateTest, AUserWhoseRowIsGoneIsRefusedAtTheNextReload) {
  testing::ManualClock clock(Time::Now());
  testing::UserCacheClockScope on_clock(clock);
  const std::string gone = UserId("gone");
  AddUser(gone, "pw", "1");
  AddKey("key-of-gone", gone, "NOW() + INTERVAL 1 DAY");
  const std::string ok = R"({"code":0,"phonenumber":")" + gone + R"("})";
  const std::string token = Valid(gone);
  EXPECT_EQ(Get("token=" + token).body, ok);
  EXPECT_EQ(Get("token=key-of-gone").body, ok);
  Exec("DELETE FROM sys_users WHERE FID = '" + gone + "'");
  // The cached entry serves until it is reloaded ...
  EXPECT_EQ(Get("token=" + token).body, ok);
  clock.Advance(kSecond * 11);
  // ... which finds no row: the token and the key stop working.
  EXPECT_EQ(Get("token=" + token).body, TokenReply("TOKEN无效!!!"));
  EXPECT_EQ(Get("token=key-of-gone").body, TokenReply("TOKEN无效!!!"));
  EXPECT_EQ(Serve(kFromRRoute, "GET", "token=" + token).body, R"({"id":""})");
}

// A password change, by any route or in sys_users itself, ends the tokens
// made before it once the user cache has loaded the new row (at most 10 s
// later), at the token gate and in CheckGetUserFromR alike, and a token made
// after it passes. A user without a password (a mini-program customer) has
// tokens of the empty one.
TEST_F(TokenGateTest, APasswordChangeEndsTheTokensMadeBeforeIt) {
  testing::ManualClock clock(Time::Now());
  testing::UserCacheClockScope on_clock(clock);
  struct Case {
    const char* name;
    std::string from, to;  // FPass as SQL
  };
  const Case cases[] = {
      {"a new password", "'pw'", "'pw2'"},       {"the same letters in another case", "'pw'", "'PW'"},
      {"a trailing blank", "'pw'", "'pw '"},     {"a first password for a customer", "''", "'set'"},
      {"the password taken away", "'pw'", "''"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = UserId("chg" + std::to_string(n++));
    AddUser(id, "", "1");
    Exec("UPDATE sys_users SET FPass = " + c.from + " WHERE FID = '" + id + "'");
    const std::string ok = R"({"code":0,"phonenumber":")" + id + R"("})";
    const std::string is_id = R"({"id":")" + id + R"("})";
    const std::string before = "token=" + Valid(id);
    EXPECT_EQ(Get(before).body, ok);
    EXPECT_EQ(Serve(kFromRRoute, "GET", before).body, is_id);
    Exec("UPDATE sys_users SET FPass = " + c.to + " WHERE FID = '" + id + "'");
    // Until the cache loads the row again, the token serves ...
    EXPECT_EQ(Get(before).body, ok);
    clock.Advance(kSecond * 11);
    // ... and then no more.
    EXPECT_EQ(Get(before).body, TokenReply("TOKEN is invalid"));
    EXPECT_EQ(Serve(kFromRRoute, "GET", before).body, R"({"err":"TOKEN is invalid"})");
    const std::string after = "token=" + Valid(id);
    EXPECT_EQ(Get(after).body, ok);
    EXPECT_EQ(Serve(kFromRRoute, "GET", after).body, is_id);
  }
}

TEST_F(TokenGateTest, BodyTokenBeatsQueryTokenAndFromRReadsOnlyTheQuery) {
  const std::string other = UserId("u2");
  AddUser(other, "pw", "2");
  const std::string body = R"({"token":")" + Valid(user_) + R"("})";
  EXPECT_EQ(Serve(Tokentest(), "POST", "token=" + Valid(other), body).body,
            R"({"code":0,"phonenumber":")" + user_ + R"("})");
  // Every method but a preflight runs the same steps.
  EXPECT_EQ(Serve(Tokentest(), "DELETE", "token=" + Valid(other)).body,
            R"({"code":0,"phonenumber":")" + other + R"("})");
  EXPECT_EQ(Serve(Tokentest(), "OPTIONS", "token=" + Valid(other)).body, "");

  EXPECT_EQ(Serve(kFromRRoute, "POST", "", body).body, R"({"err":")" + JsonAscii("缺少TOKEN参数") + R"("})");
  EXPECT_EQ(Serve(kFromRRoute, "POST", "token=" + Valid(other), body).body, R"({"id":")" + other + R"("})");
  EXPECT_EQ(Serve(kFromRRoute, "GET", "token=" + MakeToken(other, Time::Now().Add(-kHour))).body,
            R"({"err":"TOKEN expired"})");
  // An id without a row comes back like any other, with an empty FID.
  EXPECT_EQ(Serve(kFromRRoute, "GET", "token=" + Valid(UserId("nobody"))).body, R"({"id":""})");
}

std::atomic<int> handled_requests{0};

RouteOutcome CountRequest(RouteCall&) {
  ++handled_requests;
  return NoReply{};
}

const Route kCountingRoutes[] = {
    {.path = "/plain-count", .gate = RouteGate::kNone, .work = CountRequest},
    {.path = "/token-count", .gate = RouteGate::kToken, .work = CountRequest},
};

TEST_F(TokenGateTest, ABodyThatFailsToArriveIsNeverHandled) {
  // A chunked body over the server's limit fails while the row's wrapper
  // reads it: the server answers 413, and neither the gate nor the work may
  // act on the empty request that is left.
  handled_requests = 0;
  ServeMux mux;
  ASSERT_FALSE(MountRoutes(mux, {kCountingRoutes}));
  HttpServerOptions options;
  options.max_body_bytes = 100;
  TestServer small(mux.AsHandler(), options);
  for (const std::string& target : {std::string("/plain-count"), "/token-count?token=" + Valid(user_)}) {
    SCOPED_TRACE(target);
    auto replies = testing::RawExchange(small.port(), "POST " + target +
                                                          " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                                          "Transfer-Encoding: chunked\r\n\r\nc8\r\n" +
                                                          std::string(200, ' ') + "\r\n0\r\n\r\n");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 413);
    EXPECT_EQ(handled_requests.load(), 0);
  }
  // within the limit the same request is handled
  EXPECT_EQ(RawRequest(small.port(), "POST", "/plain-count", testing::kJsonContentType, "{}").status, 200);
  EXPECT_EQ(handled_requests.load(), 1);
}

}  // namespace
}  // namespace gnss
