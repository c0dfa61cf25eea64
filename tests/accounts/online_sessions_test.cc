/*
 * Runs the real-time session view and the map view through the token gate and compares the session
 * or account ids that come back. The fixture makes a session table for the current month and one
 * for the month before, plus three users and three accounts; AddSessions then adds rows chosen to
 * meet or miss one condition of the views. Post makes a token for the given caller, so one request
 * can be sent as an ordinary owner or as a level 9 user. PositionFlags and DatabaseOfConnString
 * are tested on plain strings, without a database.
 */
#include "accounts/online_sessions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>
#include <string>

#include "accounts/session_reports.h"
#include "data/data_source.h"
#include "data/super_value.h"
#include "foundation/format.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/route_call.h"
#include "support/user_db_fixture.h"
#include "support/web_fixture.h"
#include "web/session_token.h"
#include "web/shard_name.h"

namespace gnss {
namespace {

using testing::HttpReply;
using testing::JsonAscii;

// Both views behind the token gate, served in process as they are mounted.
// The test's database is "host", "gnss" and "data" at once; the month of the
// process clock is the test's own, so its session table is new. Sessions are
// dated by the database clock: stored 8 hours ahead of it, as the casters
// write them.
class OnlineSessionsTest : public testing::UserDbTest {
 protected:
  void SetUp() override {
    UserDbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Post makes its tokens with MakeToken, so the key has to be set before the first request.
    SetTokenKey("online-view-key");
    ASSERT_TRUE(ConfigDatasourceAll("gnss", testing::MysqlConnString(database_), "mysql", "", "", ""));
    ASSERT_TRUE(ConfigDatasourceAll("data", testing::MysqlConnString(database_), "mysql", "", "", ""));
    // The counter is shared by all instances of the fixture: the first test gets 2400, the next
    // 2401. Using March keeps the month before in the same year.
    const int year = 2400 + next_year_.fetch_add(1);
    // Half an hour into the month, so a view that chose its table by UTC in a zone ahead of it
    // would read February's and find the wrong sessions.
    clock_ = std::make_unique<testing::ManualClock>(Time::FromCivil(year, 3, 1, 0, 30, 0, 0, Zone::Local()));
    month_ = SessionTableName(year, 3);
    std::string ddl(kMonthlySessionTableTemplate);
    // 11 is the length of the placeholder, which is replaced as a whole by the table's name.
    ddl.replace(ddl.find("$rep_table$"), 11, month_);
    Exec(ddl);
    // Last month's table: never read by the views.
    std::string old_ddl(kMonthlySessionTableTemplate);
    old_ddl.replace(old_ddl.find("$rep_table$"), 11, SessionTableName(year, 2));
    Exec(old_ddl);

    operator_ = UserId("op");
    owner_ = UserId("o1");
    other_ = UserId("o2");
    // The last argument is the level: 9 sees the sessions of other owners in the real-time view, 1
    // only its own.
    AddUser(operator_, "pw", "9");
    AddUser(owner_, "pw", "1");
    AddUser(other_, "pw", "1");
    AddAccount("acc1", owner_, "A");
    AddAccount("acc2", other_, "B");
    AddAccount("acc3", owner_, "B");

    env_.clock = clock_->AsClock();
    env_.session_db = database_;
  }
  void TearDown() override {
    // The two sources added by SetUp are taken away again before the base fixture tears down.
    RemoveDatasource("data");
    RemoveDatasource("gnss");
    UserDbTest::TearDown();
  }

  void AddAccount(const std::string& id, const std::string& owner, const std::string& type) {
    // The password follows from the id, pw-acc1 for acc1, and the map test looks for its beginning
    // in the reply. The type is what the ftype filter of the real-time view selects by.
    Exec(
        Sprintf("INSERT INTO frontend_users (FID, FPass, FState, FOwnerUserID, FType) VALUES ('%s', 'pw-%s', 1, "
                "'%s', '%s')",
                id, id, owner, type));
  }
  // A session whose last report lies `offset` seconds from the database
  // clock's current time (in the sessions' own 8-hour-ahead time).
  void AddSession(const std::string& table, const std::string& session, const std::string& account,
                  const std::string& owner, int flag, int state, int offset) {
    // 28800 is 8 hours in seconds. An offset of -40 is stored as NOW() plus 28760 seconds, which
    // the real-time view takes as 40 seconds ago.
    Exec(
        Sprintf("INSERT INTO %s (FSessionID, FUserID, FOwnerUserID, FLastPosiFlag, FState, FLastTime) VALUES "
                "('%s', '%s', '%s', %d, %d, NOW() + INTERVAL %d SECOND)",
                table, session, account, owner, flag, state, 28800 + offset));
  }
  // Of these the real-time view may show s1, s2, s3 and s8. s4 drops out by its state, s5, s6 and
  // s7 by their time, and s9 by its table. The map view has no time window, so s5, s6 and s7 do
  // count there.
  void AddSessions() {
    AddSession(month_, "s1", "acc1", owner_, 4, 0, 0);
    AddSession(month_, "s2", "acc1", owner_, 5, 0, 40);
    AddSession(month_, "s3", "acc2", other_, 4, 0, -40);
    AddSession(month_, "s4", "acc1", owner_, 4, 1, 0);       // disconnected
    AddSession(month_, "s5", "acc1", owner_, 4, 0, 200);     // ahead of the window
    AddSession(month_, "s6", "acc3", owner_, 1, 0, -200);    // behind it
    AddSession(month_, "s7", "acc1", owner_, 4, 0, -28800);  // stored without the 8 hours
    AddSession(month_, "s8", "acc3", owner_, 2, 0, 10);
    // Equal to s1 in all but its id and its table, so s9 in a reply can only mean that last
    // month's table was read.
    AddSession(SessionTableName(clock_->Now().Civil().year, 2), "s9", "acc1", owner_, 4, 0, 0);
  }

  HttpReply Post(std::string_view route, const std::string& user, const std::string& body,
                 const std::string& query = "") {
    // The token's hour runs from the real time, not from clock_, which stands in the year 2400 or
    // later. The token is therefore good only where the gate checks it against the real clock.
    const std::string token = MakeToken(user, Time::Now().Add(kHour));
    // The extra query is appended as it is and so has to begin with its own separator, as
    // "&num=36" does.
    return testing::ServeRoute(Row(route), "POST", "token=" + token + query, body, env_);
  }
  static const Route& Row(std::string_view route) {
    return route == kMapRoute ? testing::RouteOf(MapRoutes(), route) : testing::RouteOf(RealTimeDiffAccRoutes(), route);
  }
  // The "fsessionid" (or "fid") of each row of the reply's "list".
  static std::set<std::string> Ids(const std::string& body, const std::string& key = "fsessionid") {
    std::set<std::string> ids;
    auto [reply, err] = NewSVFromBuf(body);
    // A reply that cannot be used yields a marker that no test expects as an id, so the comparison
    // fails and shows the reason.
    if (err) return {"<no json>"};
    std::optional<SuperValue> list = reply.ValueByName("list");
    // The map view sends an empty result as an object, "list":{}, which ends here too; tests for
    // empty results therefore compare the body instead.
    if (!list || !list->IsArray()) return {"<no list>"};
    for (int64_t i = 0; i < list->Length(); ++i) ids.insert(list->ValueByIndex(i)->StringByName(key, "<none>"));
    return ids;
  }

  inline static std::atomic<int> next_year_{0};
  std::unique_ptr<testing::ManualClock> clock_;
  std::string month_, operator_, owner_, other_;
  RouteEnv env_;  // the clock_ and the test's database for the sessions
};

// Each digit of num names one value of FLastPosiFlag, so 45 asks for sessions with flag 4 or 5
// whatever the order of the digits. The JSON number 45 is taken like the text, while another
// character, or more than ten of them, is a parameter error even for level 9.
TEST_F(OnlineSessionsTest, RealTimeDiffAccListsConnectedSessionsOfTheLastTwoMinutes) {
  AddSessions();
  const std::string none = R"({"code":-1,"msg":")" + JsonAscii("未查询到！") + R"("})";
  const std::string param_error = R"({"code":-1,"msg":")" + JsonAscii("缺少必要参数!") + R"("})";
  struct Case {
    std::string name, caller, body;
    std::set<std::string> want;  // empty: the reply below
    std::string reply = "";      // empty: the "nothing found" reply
  } cases[] = {
      {"owner, flag 4", owner_, R"({"num":"4"})", {"s1"}},
      {"owner, flags 4 and 5", owner_, R"({"num":"45"})", {"s1", "s2"}},
      {"owner, flags 1245", owner_, R"({"num":"1245"})", {"s1", "s2", "s8"}},
      {"owner, type B", owner_, R"({"num":"1245","ftype":"B"})", {"s8"}},
      {"level 9 sees every owner", operator_, R"({"num":"4"})", {"s1", "s3"}},
      {"level 9, type B", operator_, R"({"num":"42","ftype":"B"})", {"s3", "s8"}},
      {"other owner", other_, R"({"num":"5"})", {}},
      {"other owner, own session", other_, R"({"num":"4"})", {"s3"}},
      {"a flag no session has", operator_, R"({"num":"7"})", {}},
      {"a flag named again", owner_, R"({"num":"4444"})", {"s1"}},
      {"every flag", owner_, R"({"num":"0123456789"})", {"s1", "s2", "s8"}},
      {"every flag, in another order", owner_, R"({"num":"9876543210"})", {"s1", "s2", "s8"}},
      {"a letter", operator_, R"({"num":"a"})", {}, param_error},
      {"a quote after a flag", operator_, R"({"num":"4'"})", {}, param_error},
      {"a blank", operator_, R"({"num":"4 5"})", {}, param_error},
      {"a number", operator_, R"({"num":45})", {"s1", "s2", "s3"}},
      {"more than the ten flags", operator_, R"({"num":"12345678901"})", {}, param_error},
  };
  for (const Case& c : cases) {
    HttpReply r = Post(kRealTimeDiffAccRoute, c.caller, c.body);
    EXPECT_EQ(r.status, 200) << c.name;
    if (c.want.empty()) {
      EXPECT_EQ(r.body, c.reply.empty() ? none : c.reply) << c.name;
    } else {
      EXPECT_EQ(Ids(r.body), c.want) << c.name << ": " << r.body;
      EXPECT_NE(r.body.find(R"("ftype":")"), std::string::npos) << c.name;
      EXPECT_TRUE(r.body.ends_with(R"(],"code":0})")) << c.name;
    }
  }
  // A missing num gets the same message as an empty result but with code 0 instead of -1.
  EXPECT_EQ(Post(kRealTimeDiffAccRoute, owner_, "{}").body, R"({"code":0,"msg":")" + JsonAscii("未查询到！") + R"("})");
}

// A "num" as long as a request body once made one term per byte: a
// statement of that size held in memory, sent to the server and logged whole.
TEST_F(OnlineSessionsTest, RealTimeDiffAccRefusesAHugeNumBeforeAnyQuery) {
  AddSessions();
  testing::LogCapture log;
  // The first text consists of nothing but a valid flag, so it can be refused only for its length;
  // the second is wrong in its characters as well.
  for (const std::string& num : {std::string(200000, '4'), std::string(200000, '%')}) {
    HttpReply r = Post(kRealTimeDiffAccRoute, operator_, R"({"num":")" + num + R"("})");
    EXPECT_EQ(r.body, R"({"code":-1,"msg":")" + JsonAscii("缺少必要参数!") + R"("})");
  }
  // The limit is on the bytes of SQL logged, not on the number of statements, so small statements
  // made on the way to the refusal do no harm.
  size_t sql_bytes = 0;
  for (const auto& line : log.log().LinesOfType("SQL")) sql_bytes += line.message.size();
  EXPECT_LE(sql_bytes, size_t{4096});
  // The text must not turn up whole under another log type either.
  for (const auto& line : log.log().lines()) EXPECT_LT(line.message.size(), size_t{4096}) << line.type;
}

// The first occurrence of each digit is kept in its place, so 4414 gives 41. The length counts
// before repeats are dropped: 99999999990 holds two different digits but has eleven characters and
// is refused. An empty text gives an empty text, not nullopt.
TEST(PositionFlagsTest, EachDigitOnceAndNothingElse) {
  struct Case {
    std::string num;
    std::optional<std::string> want;
  } cases[] = {
      {"4", "4"},
      {"1245", "1245"},
      {"4444", "4"},
      {"4414", "41"},
      {"0123456789", "0123456789"},
      {"99999999990", std::nullopt},  // longer than the flags, whatever it repeats
      {"12345678901", std::nullopt},
      {"a", std::nullopt},
      {"4'", std::nullopt},
      {"-1", std::nullopt},
      {"\xd9\xa4", std::nullopt},
      {"\xef\xbc\x94", std::nullopt},  // a full-width 4
      {std::string("4\0", 2), std::nullopt},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PositionFlags(c.num), c.want) << c.num;
}

// num chooses the operation: 36 reads the account that current_id in data names, 41 lists the
// caller's connected sessions, and another number or none is answered with a bare code 0. data may
// be an object or a string that holds one.
TEST_F(OnlineSessionsTest, MapAnswersOneAccountOrTheCallersConnectedSessions) {
  AddSessions();
  const std::string no_account = R"({"code":16,"msg":")" + JsonAscii("未查询到！") + R"("})";
  // One account, whole row with its password.
  HttpReply own = Post(kMapRoute, owner_, R"({"num":36,"data":"{\"current_id\":\"acc1\"}"})");
  // The expected text is exactly 34 characters long; it pins the member order up to the start of
  // the password.
  EXPECT_EQ(own.body.substr(0, 34), R"({"list":[{"fid":"acc1","fpass":"pw)") << own.body;
  EXPECT_EQ(Ids(own.body, "fid"), std::set<std::string>{"acc1"});
  EXPECT_NE(own.body.find(R"("ftype":"A")"), std::string::npos) << own.body;
  // Level 9 may read another owner's account with 36, but 41 still lists the caller's own sessions
  // only: the operator has none and gets an empty object although other owners are connected.
  struct Case {
    std::string name, caller, body, query;
    std::string want;  // "" when the account ids below are checked instead
    std::set<std::string> ids;
  } cases[] = {
      {"a foreign account", other_, R"({"num":36,"data":{"current_id":"acc1"}})", "", no_account, {}},
      {"level 9 reads any account", operator_, R"({"num":36,"data":{"current_id":"acc2"}})", "", "", {"acc2"}},
      {"no such account", owner_, R"({"num":36,"data":{"current_id":"none"}})", "", no_account, {}},
      {"data no object", owner_, R"({"num":36,"data":"[1]"})", "", no_account, {}},
      {"the query's num wins", owner_, R"({"num":41,"data":{"current_id":"acc3"}})", "&num=36", "", {"acc3"}},
      {"another operation", owner_, R"({"num":7})", "", R"({"code":0})", {}},
      {"no operation", owner_, R"({})", "", R"({"code":0})", {}},
      {"level 9 without own sessions", operator_, R"({"num":41})", "", R"({"list":{},"code":0})", {}},
      {"owner without sessions", other_ + "x", R"({"num":41})", "", "", {}},
  };
  for (const Case& c : cases) {
    HttpReply r = Post(kMapRoute, c.caller, c.body, c.query);
    if (!c.want.empty()) {
      EXPECT_EQ(r.body, c.want) << c.name;
    } else if (!c.ids.empty()) {
      EXPECT_EQ(Ids(r.body, "fid"), c.ids) << c.name << ": " << r.body;
    }
  }
  // Connected sessions of the month, all positions, no time window.
  HttpReply mine = Post(kMapRoute, owner_, R"({"num":41})");
  // s4 is missing because it is disconnected, s3 because it is another owner's, and s9 because it
  // lies in last month's table.
  EXPECT_EQ(Ids(mine.body), (std::set<std::string>{"s1", "s2", "s5", "s6", "s7", "s8"})) << mine.body;
  EXPECT_TRUE(mine.body.ends_with(R"(],"code":0})")) << mine.body;
  EXPECT_EQ(Ids(Post(kMapRoute, other_, R"({"num":41})").body), std::set<std::string>{"s3"});
}

// The month's table exists here but holds no rows. The map view answers that with code 0 and an
// empty object, the real-time view with code -1 and a message.
TEST_F(OnlineSessionsTest, ViewsWithoutSessionsOrTokenAnswerTheFixedReplies) {
  EXPECT_EQ(Post(kMapRoute, owner_, R"({"num":41})").body, R"({"list":{},"code":0})");
  EXPECT_EQ(Post(kRealTimeDiffAccRoute, operator_, R"({"num":"4"})").body,
            R"({"code":-1,"msg":")" + JsonAscii("未查询到！") + R"("})");
  for (std::string_view route : {kMapRoute, kRealTimeDiffAccRoute}) {
    // Called directly because Post would add a token; both routes must give the gate's refusal,
    // whatever the body asks for.
    HttpReply r = testing::ServeRoute(Row(route), "POST", "", R"({"num":41})", env_);
    EXPECT_EQ(r.body, R"({"code":-1,"msg":")" + JsonAscii("认证失败: 缺少token参数") + R"(","errcode":10002})")
        << route;
  }
}

// The name runs from the first slash to the next slash, a question mark or the end, so /db/extra
// gives db. Without a slash, or with nothing after it, the result is empty.
TEST(DatabaseOfConnStringTest, TakesTheNameAfterTheFirstSlash) {
  struct Case {
    std::string conn, want;
  } cases[] = {
      {"u:p@tcp(127.0.0.1:3306)/gnss_host?charset=utf8mb4", "gnss_host"},
      {"u:p@tcp(127.0.0.1:3306)/reze-rad-uzeve-zazi", "reze-rad-uzeve-zazi"},
      {"u:p@tcp(h:1)/db/extra", "db"},
      {"u:p@tcp(h:1)/", ""},
      {"u:p@tcp(h:1)", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DatabaseOfConnString(c.conn), c.want) << c.conn;
}

}  // namespace
}  // namespace gnss
