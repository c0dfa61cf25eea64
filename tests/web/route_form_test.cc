#include "web/route_form.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "data/db_conn.h"
#include "foundation/block_counter.h"
#include "foundation/panic.h"
#include "foundation/text_tools.h"
#include "foundation/time_helpers.h"
#include "support/capture_fd.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/route_call.h"
#include "support/user_db_fixture.h"
#include "web/session_token.h"

namespace gnss {
namespace {

// The reply of a hand-made request to a row's wrapper, without a server.
struct Served {
  ResponseWriter w;
  std::string body() const { return w.body(); }
  std::string Header(std::string_view name) const { return w.SentHeader().Get(name); }
};

Served Serve(const Route& route, const std::string& body, RouteEnv env = {}) {
  HttpRequest r;
  r.method = "POST";
  r.path = std::string(route.path);
  r.target = r.path;
  r.headers.Set("Content-Type", "application/json");
  r.body = body;
  Served out;
  RouteHandler(route, std::make_shared<const RouteEnv>(std::move(env)))(out.w, r);
  return out;
}

RouteOutcome Answers(RouteCall& call) {
  call.rec.ResponseJSONValues("code", 0, "user", call.user != nullptr ? call.user->FID : std::string("none"));
  return Answered{};
}

int work_runs = 0;  // runs of CountsAndAnswers, on the test's thread

RouteOutcome CountsAndAnswers(RouteCall& call) {
  ++work_runs;
  return Answers(call);
}

RouteOutcome FailsWithLog(RouteCall&) {
  return RouteFailure("已拒绝", "DB", "拒绝的原因");
}

RouteOutcome AnswersThenFails(RouteCall& call) {
  call.rec.ResponseJSONValues("code", 0);
  return RouteFailure("不再回答");
}

RouteOutcome Faults(RouteCall&) {
  Panic(AnyValue(std::string("a fault in the work")));
}

RouteOutcome TellsTheClock(RouteCall& call) {
  call.rec.ResponseJSONValues("now", DateTimeString(ClockNow(call.env.clock)));
  return Answered{};
}

TEST(RouteForm, ARowAnswersThroughItsWrapperWithItsHeaders) {
  const Route open{"/open", RouteGate::kNone, Answers};
  Served served = Serve(open, "{}");
  EXPECT_EQ(served.body(), R"({"code":0,"user":"none"})");
  EXPECT_EQ(served.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(served.Header("Access-Control-Allow-Methods"), "POST, GET, OPTIONS, DELETE");
  EXPECT_EQ(served.Header("Content-Type"), "application/json");
  EXPECT_EQ(served.Header("X-Content-Type-Options"), "nosniff");

  const Route bare{"/bare", RouteGate::kNone, Answers, RouteHeaders::kNone};
  Served plain = Serve(bare, "{}");
  EXPECT_EQ(plain.body(), R"({"code":0,"user":"none"})");
  EXPECT_FALSE(plain.w.SentHeader().Has("Access-Control-Allow-Origin"));
  EXPECT_EQ(plain.Header("X-Content-Type-Options"), "nosniff");
}

TEST(RouteForm, TheTokenGateAnswersAMissingTokenBeforeTheWork) {
  const Route gated{"/gated", RouteGate::kToken, Answers};
  EXPECT_EQ(Serve(gated, "{}").body(),
            R"({"code":-1,"msg":")" + testing::JsonAscii("认证失败: 缺少token参数") + R"(","errcode":10002})");
}

TEST(RouteForm, AReturnedFailureIsLoggedAndAnsweredOnce) {
  testing::LogCapture log;
  Served served = Serve({"/fails", RouteGate::kNone, FailsWithLog}, "{}");
  EXPECT_EQ(served.body(), R"({"code":-1,"msg":")" + testing::JsonAscii("已拒绝") + R"("})");
  EXPECT_EQ(log.log().Find("拒绝的原因").type, "DB");
  // A work that answered keeps its answer.
  EXPECT_EQ(Serve({"/answered", RouteGate::kNone, AnswersThenFails}, "{}").body(), R"({"code":0})");
}

RouteOutcome FailsAHugeStatement(RouteCall&) {
  static const std::string statement = "SELECT " + std::string(size_t{1} << 20, '?');
  return QueryFailure(statement, Error("Error 1390 (HY000): Prepared statement contains too many placeholders"));
}

RouteOutcome FailsWithAHugeError(RouteCall&) {
  return QueryFailure("SELECT 1", Error(std::string(size_t{1} << 20, 'e')));
}

// A failed statement's line shows the statement's front and the whole
// error, and a line stays within the bound of a "SQL" record whatever is long.
TEST(RouteForm, AFailedStatementIsLoggedWithinTheBound) {
  testing::LogCapture log;
  const std::string query_failed = R"({"code":-1,"msg":")" + testing::JsonAscii("查询语句有错误！") + R"("})";
  EXPECT_EQ(Serve({"/huge", RouteGate::kNone, FailsAHugeStatement}, "{}").body(), query_failed);
  EXPECT_EQ(Serve({"/error", RouteGate::kNone, FailsWithAHugeError}, "{}").body(), query_failed);
  std::vector<testing::CapturedLog::Line> lines = log.log().LinesOfType("SQL");
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_LE(line.message.size(), kLoggedTextBound);
  EXPECT_TRUE(lines[0].message.starts_with("SQL(SELECT ???")) << lines[0].message.substr(0, 40);
  EXPECT_TRUE(
      lines[0].message.ends_with("??...(1048583 bytes))执行异常:Error 1390 (HY000): Prepared statement "
                                 "contains too many placeholders"))
      << lines[0].message.substr(lines[0].message.size() - 120);
  EXPECT_TRUE(lines[1].message.starts_with("SQL(SELECT 1)执行异常:eee")) << lines[1].message.substr(0, 40);
  EXPECT_TRUE(lines[1].message.ends_with("eee...(1048602 bytes)"))
      << lines[1].message.substr(lines[1].message.size() - 40);
}

TEST(RouteForm, AFaultInTheWorkEndsOnlyThatRequestAndItsDumpNamesThePath) {
  testing::CapturedFd out(1);  // the dump's notice
  const uint32_t base = PanicDumpCount();
  Served served = Serve({"/faults", RouteGate::kNone, Faults}, "{}");
  out.Restore();
  EXPECT_EQ(served.body(), "");
  ASSERT_EQ(PanicDumpCount(), base + 1);
  const std::string path = PanicDumpFileName(base + 1);
  const std::string file = testing::ReadFileText(path);
  EXPECT_NE(file.find("a fault in the work"), std::string::npos);
  EXPECT_TRUE(file.ends_with("\n数据:/faults")) << file;
  std::filesystem::remove(path);
}

TEST(RouteForm, TheEnvironmentGivenAtMountingReachesTheWork) {
  testing::ManualClock clock(Time::FromCivil(2031, 5, 6, 7, 8, 9, 0, Zone::Local()));
  RouteEnv env;
  env.clock = clock.AsClock();
  const Route row{"/now", RouteGate::kNone, TellsTheClock};
  EXPECT_EQ(Serve(row, "{}", env).body(), R"({"now":"2031-05-06 07:08:09"})");
  EXPECT_EQ(testing::CallRoute(row, "{}", nullptr, env).body, R"({"now":"2031-05-06 07:08:09"})");
  SysUserRec user;
  user.FID = "u1";
  EXPECT_EQ(testing::CallRoute({"/who", RouteGate::kToken, Answers}, "{}", &user).body, R"({"code":0,"user":"u1"})");
}

RouteOutcome TellsThePrices(RouteCall& call) {
  const PackagePrices prices = PackagePricesOf(call.env);
  auto two = prices.fees.find("2");
  call.rec.ResponseJSONValues("set", prices.set ? 1 : 0, "two", two == prices.fees.end() ? std::string() : two->second);
  return Answered{};
}

// The body of a POST of "{}" to the path, served by the table in process.
std::string ServeOn(const ServeMux& mux, const std::string& path) {
  HttpRequest r;
  r.method = "POST";
  r.path = path;
  r.target = path;
  r.headers.Set("Content-Type", "application/json");
  r.body = "{}";
  ResponseWriter w;
  mux.AsHandler()(w, r);
  return w.body();
}

// In a process of its own (the configuration is process-wide): the routes
// mounted once without prices and once with none given, then the
// configuration changed; the exit code names the first check that failed.
[[noreturn]] void MountWithConfiguredPrices() {
  testing::TempDir dir;
  if (::chdir(dir.path().c_str()) != 0) std::_Exit(2);
  dir.Write("web_tests.config.json", R"({"package-fees":{"2":"30"}})");
  if (!LoadConfigFromAnyWhere()) std::_Exit(3);
  const Route rows[] = {{"/prices", RouteGate::kNone, TellsThePrices}};
  RouteEnv none;
  none.package_prices = PackagePrices{};
  ServeMux configured;
  ServeMux given;
  if (MountRoutes(configured, {rows})) std::_Exit(4);
  if (MountRoutes(given, {rows}, none)) std::_Exit(5);
  dir.Write("web_tests.config.json", "{}");
  if (!LoadConfigFromAnyWhere()) std::_Exit(6);
  if (ServeOn(configured, "/prices") != R"({"set":1,"two":"30"})") std::_Exit(7);
  if (ServeOn(given, "/prices") != R"({"set":0,"two":""})") std::_Exit(8);
  std::_Exit(0);
}

// The package prices given at mounting reach the works; without them the
// configuration's, as it was when the routes were mounted.
TEST(RouteForm, PackagePricesComeFromTheConfigurationUnlessGiven) {
  EXPECT_EXIT(MountWithConfiguredPrices(), ::testing::ExitedWithCode(0), "");
}

// The outside services' gate: without a key set it lets every request in;
// with one, only a request carrying it, and the others get the route's
// parameter error (or nothing at all).
TEST(RouteForm, TheInternalKeyGateChecksTheOperatorsKey) {
  const Route row{"/internal", RouteGate::kInternalKey, Answers, RouteHeaders::kNone, "缺少必要参数!"};
  const Route silent{"/internal2", RouteGate::kInternalKey, Answers, RouteHeaders::kNone};
  const std::string refused = R"({"code":-1,"msg":")" + testing::JsonAscii("缺少必要参数!") + R"("})";
  const std::string passed = R"({"code":0,"user":"none"})";
  RouteEnv none;
  none.internal_key = "";
  RouteEnv keyed;
  keyed.internal_key = "k3y-of-the-operator";
  struct Case {
    const char* name;
    const RouteEnv* env;
    std::string query;
    std::string body;
    bool passes;
  };
  for (const Case& c : std::vector<Case>{
           {"no key set", &none, "", "{}", true},
           {"no key set, any key sent", &none, "", R"({"internal-key":"x"})", true},
           {"key in the body", &keyed, "", R"({"internal-key":"k3y-of-the-operator"})", true},
           {"key in the query", &keyed, "internal-key=k3y-of-the-operator", "{}", true},
           {"no key sent", &keyed, "", "{}", false},
           {"another key", &keyed, "", R"({"internal-key":"k3y-of-the-operatoR"})", false},
           {"a prefix of the key", &keyed, "", R"({"internal-key":"k3y"})", false},
           {"the key twice", &keyed, "", R"({"internal-key":"k3y-of-the-operatork3y-of-the-operator"})", false},
           {"an empty key", &keyed, "internal-key=", "{}", false},
       }) {
    HttpRequest r;
    r.method = "POST";
    r.path = "/internal";
    r.raw_query = c.query;
    r.target = c.query.empty() ? r.path : r.path + "?" + c.query;
    r.headers.Set("Content-Type", "application/json");
    r.body = c.body;
    ResponseWriter w;
    RouteHandler(row, std::make_shared<const RouteEnv>(*c.env))(w, r);
    EXPECT_EQ(w.body(), c.passes ? passed : refused) << c.name;
    EXPECT_FALSE(w.SentHeader().Has("Access-Control-Allow-Origin")) << c.name;
  }
  // A route whose parameter errors name no reply refuses with none.
  EXPECT_EQ(Serve(silent, "{}", keyed).body(), "");
  EXPECT_EQ(Serve(silent, R"({"internal-key":"k3y-of-the-operator"})", keyed).body(), passed);
}

// The start's warning of an internal key a guesser could find: one line
// naming its length in characters, never the key, and none for a key of 32
// characters or more, or for none.
TEST(RouteForm, AShortInternalKeyIsWarnedOfByItsLength) {
  const std::string warning31 = ShortInternalKeyWarning(std::string(31, 'k'));
  EXPECT_EQ(warning31, "\"internal-key\"只有31个字符, 少于32个, 容易被猜中; 请换一个更长的随机key");
  EXPECT_EQ(warning31.find("kkkk"), std::string::npos);
  EXPECT_NE(ShortInternalKeyWarning("k3y-of-the-operator").find("只有19个字符"), std::string::npos);
  // Characters, not bytes: ten three-byte characters are ten.
  EXPECT_NE(ShortInternalKeyWarning("钥匙钥匙钥匙钥匙钥匙").find("只有10个字符"), std::string::npos);
  EXPECT_EQ(ShortInternalKeyWarning(std::string(32, 'k')), "");
  EXPECT_EQ(ShortInternalKeyWarning(std::string(64, 'k')), "");
  EXPECT_EQ(ShortInternalKeyWarning(""), "");
}

// The operators' gate on a real user table: only a caller whose level is
// exactly "9" reaches the work; the others get the fixed refusal.
class OperatorGateTest : public testing::UserDbTest {};

TEST_F(OperatorGateTest, OnlyALevelNineCallerReachesTheWork) {
  SetTokenKey(testing::kTenCharTokenKey);
  const Route row{"/operators", RouteGate::kOperator, CountsAndAnswers};
  const int start = work_runs;
  const std::string refused = R"({"code":-1,"msg":")" + testing::JsonAscii("无权进行此操作!") + R"(","errcode":10003})";
  struct Case {
    std::string level;                 // sys_users.FLevel
    std::optional<std::string> reply;  // none: the work's answer
  };
  const Case cases[] = {{"9", std::nullopt}, {"1", refused}, {"", refused}, {"09", refused}, {"9 ", refused}};
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("level \"" + c.level + "\"");
    const std::string user = UserId("level" + std::to_string(++id));
    AddUser(user, "pw", c.level);
    const std::string token = MakeToken(user, Time::Now().Add(kHour));
    const int before = work_runs;
    testing::HttpReply reply = testing::ServeRoute(row, "POST", "token=" + token, "{}");
    EXPECT_EQ(reply.body, c.reply.value_or(R"({"code":0,"user":")" + user + R"("})"));
    EXPECT_EQ(reply.Header("access-control-allow-origin"), "*");
    EXPECT_EQ(work_runs - before, c.reply ? 0 : 1);
  }
  // Without a token, or with one of a user without a row: the token gate's replies.
  EXPECT_EQ(testing::ServeRoute(row, "POST", "", "{}").body,
            R"({"code":-1,"msg":")" + testing::JsonAscii("认证失败: 缺少token参数") + R"(","errcode":10002})");
  EXPECT_EQ(testing::ServeRoute(row, "POST", "token=" + MakeToken(UserId("nobody"), Time::Now().Add(kHour)), "{}").body,
            R"({"code":-1,"msg":")" + testing::JsonAscii("TOKEN无效!!!") + R"(","errcode":10002})");
  EXPECT_EQ(work_runs - start, 1);
}

// The failures the works share keep the replies and the log lines that
// clients and log readers know.
TEST(RouteForm, TheSharedFailuresKeepTheirRepliesAndLogLines) {
  const Error err("server gone");
  struct Case {
    RouteFailure failure;
    const char* reply;
    const char* type;
    const char* log;
  };
  const Case cases[] = {
      {DatabaseFailure("更新失败!", err), "更新失败!", "DB", "重载数据库配置时出现了异常：server gone"},
      {QueryFailure("select 1", err), "查询语句有错误！", "SQL", "SQL(select 1)执行异常:server gone"},
      {LookupFailure(err), "查询区域配置方法调用异常!", "DB", "查询区域配置方法调用异常：server gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    EXPECT_EQ(c.failure.reply, c.reply);
    EXPECT_EQ(c.failure.log_type, c.type);
    EXPECT_EQ(c.failure.log, c.log);
    EXPECT_EQ(std::string_view(c.failure.where.file_name()), std::string_view(__FILE__));
  }
}

// The rows that name a data source: the work runs on a prepared connection
// of it, which holds a token of the connection limit while the work runs and
// is closed on every way out (an answer, a failure, a fault); a connection
// that cannot be prepared is answered and the work does not run.
class RouteConnectionTest : public testing::UserDbTest {
 protected:
  void SetUp() override {
    UserDbTest::SetUp();
    ConfigDBConnBlock(&block_);
    held = nullptr;
    held_tokens = -1;
  }
  void TearDown() override {
    ConfigDBConnBlock(nullptr);
    UserDbTest::TearDown();
  }

  static BlockCounter block_;
  static const DAOHelper* held;  // the connection the last work ran on
  static int32_t held_tokens;    // the tokens in use while it ran
};

BlockCounter RouteConnectionTest::block_(4);
const DAOHelper* RouteConnectionTest::held = nullptr;
int32_t RouteConnectionTest::held_tokens = -1;

TEST_F(RouteConnectionTest, TheWorkRunsOnTheRowsConnectionClosedOnEveryWayOut) {
  struct Case {
    const char* name;
    RouteWork work;
    std::string reply;
  };
  const RouteWork answers = [](RouteCall& call) -> RouteOutcome {
    held = call.dao;
    held_tokens = block_.UseCnt();
    auto [row, err] = call.dao->GetFirstRow("select 7");
    call.rec.ResponseJSONValues("code", 0, "cell", err || !row ? std::string("error") : (*row)[0].AsString(""));
    return Answered{};
  };
  const RouteWork fails = [](RouteCall& call) -> RouteOutcome {
    held = call.dao;
    held_tokens = block_.UseCnt();
    return RouteFailure("已拒绝");
  };
  const RouteWork faults = [](RouteCall& call) -> RouteOutcome {
    held = call.dao;
    held_tokens = block_.UseCnt();
    Panic(AnyValue(std::string("a fault on the connection")));
  };
  const std::string refused = R"({"code":-1,"msg":")" + testing::JsonAscii("已拒绝") + R"("})";
  for (const Case& c : {Case{"answer", answers, R"({"code":0,"cell":"7"})"}, Case{"failure", fails, refused},
                        Case{"fault", faults, ""}}) {
    SCOPED_TRACE(c.name);
    testing::CapturedFd out(1);  // the fault's dump notice
    const uint32_t dumps = PanicDumpCount();
    held = nullptr;
    held_tokens = -1;
    const Route row{.path = "/on-host", .gate = RouteGate::kNone, .work = c.work, .data_source = "host"};
    EXPECT_EQ(testing::CallRoute(row, "{}").body, c.reply);
    out.Restore();
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held_tokens, 1);
    EXPECT_EQ(block_.UseCnt(), 0);
    for (uint32_t i = dumps + 1; i <= PanicDumpCount(); ++i) std::filesystem::remove(PanicDumpFileName(i));
  }
  // A row without a source gives its work no connection.
  held_tokens = -1;
  EXPECT_EQ(testing::CallRoute({"/none", RouteGate::kNone, fails}, "{}").body, refused);
  EXPECT_EQ(held_tokens, 0);
  EXPECT_EQ(held, nullptr);
}

TEST_F(RouteConnectionTest, AConnectionThatCannotBePreparedIsAnsweredAndTheWorkDoesNotRun) {
  testing::LogCapture log;
  const int before = work_runs;
  const Route row{
      .path = "/nowhere", .gate = RouteGate::kNone, .work = CountsAndAnswers, .data_source = "no-such-source"};
  EXPECT_EQ(testing::ServeRoute(row, "POST", "", "{}").body,
            R"({"code":-1,"msg":")" + testing::JsonAscii("准备数据库时出现了异常!") + R"("})");
  EXPECT_EQ(work_runs, before);
  EXPECT_EQ(log.log().Find("重载数据库配置时出现了异常：").type, "DB");
  EXPECT_EQ(block_.UseCnt(), 0);
}

// A browser's preflight carries no credentials and its URL may hold a whole
// request's parameters: it is answered with the row's headers alone, before
// any gate or work, whatever the row's gate.
TEST(RouteForm, APreflightGetsTheHeadersAndNeitherGateNorWork) {
  RouteEnv keyed;
  keyed.internal_key = "k3y-of-the-operator";
  struct Case {
    Route row;
    bool cross_origin;
  };
  const Case cases[] = {
      {{"/open", RouteGate::kNone, CountsAndAnswers}, true},
      {{"/token", RouteGate::kToken, CountsAndAnswers}, true},
      {{"/operators", RouteGate::kOperator, CountsAndAnswers}, true},
      {{"/internal", RouteGate::kInternalKey, CountsAndAnswers, RouteHeaders::kNone, "缺少必要参数!"}, false},
      {{"/bare", RouteGate::kNone, CountsAndAnswers, RouteHeaders::kNone}, false},
  };
  const int start = work_runs;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.row.path));
    testing::HttpReply reply =
        testing::ServeRoute(c.row, "OPTIONS", "token=x&internal-key=k3y-of-the-operator", R"({"num":"1"})", keyed);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.Header("access-control-allow-origin"), c.cross_origin ? "*" : "");
    EXPECT_EQ(reply.Header("access-control-allow-methods"), c.cross_origin ? "POST, GET, OPTIONS, DELETE" : "");
    EXPECT_EQ(reply.Header("access-control-allow-headers"),
              c.cross_origin ? "Origin, X-Requested-With, Content-Type, Accept" : "");
    EXPECT_EQ(reply.Header("content-type"), "");
  }
  EXPECT_EQ(work_runs, start);
  // Any other method runs the row as before.
  EXPECT_EQ(testing::ServeRoute(cases[0].row, "GET", "", "").body, R"({"code":0,"user":"none"})");
  EXPECT_EQ(work_runs, start + 1);
}

TEST(RouteForm, ADuplicatePathIsRefusedAndNothingIsMounted) {
  const Route first[] = {{"/a", RouteGate::kNone, Answers}, {"/b", RouteGate::kNone, Answers}};
  const Route again[] = {{"/c", RouteGate::kNone, Answers}, {"/a", RouteGate::kNone, Answers}};
  ServeMux mux;
  Error err = MountRoutes(mux, {first, again});
  EXPECT_EQ(err.message(), "route registered twice: /a");
  // Nothing was mounted: the whole set mounts afterwards.
  EXPECT_TRUE(MountRoutes(mux, {first}).ok());

  GoHttpServeMux table("");
  ASSERT_TRUE(MountRoutes(table, {first}).ok());
  const Route later[] = {{"/d", RouteGate::kNone, Answers}, {"/b", RouteGate::kNone, Answers}};
  EXPECT_EQ(MountRoutes(table, {later}).message(), "route registered twice: /b");
  EXPECT_EQ(table.match("/d"), nullptr);
}

}  // namespace
}  // namespace gnss
