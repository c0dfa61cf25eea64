#include "dbres/db_comm_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "data/data_source.h"
#include "dbres/db_comm_res.h"
#include "dbres/db_res.h"
#include "dbres/db_res_fixture.h"
#include "foundation/file_helpers.h"
#include "foundation/format.h"
#include "foundation/password_guard.h"
#include "foundation/text_tools.h"
#include "foundation/time_helpers.h"
#include "http/route_table.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/test_sync.h"
#include "support/user_db_fixture.h"
#include "support/web_fixture.h"
#include "web/session_token.h"

namespace gnss {
namespace {

using testing::HttpReply;
using testing::JsonAscii;
using testing::RawRequest;
using testing::TempDir;
using testing::TestServer;
using testing::WebTestData;

// The application's API over the sample resource file on a real server,
// with the tables its resources read.
class DBCommTest : public testing::UserDbTest {
 protected:
  void SetUp() override {
    UserDbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ConfigDatasourceAll("gnss", testing::MysqlConnString(database_), "mysql", "", "", "");
    SetTokenKey("db-comm-test-key");
    admin_ = UserId("admin");
    op_ = UserId("op");
    other_ = UserId("other");
    AddUser(admin_, "pa", "9");
    AddUser(op_, "po", "1");
    AddUser(other_, "px", "1");
    month_ = ParseTimeFmt("frontend_session_#yyyy##mm#", Time::Now());
    // frontend_users comes with the users subsystem's tables.
    Exec(
        Sprintf("INSERT INTO frontend_users (FID, FPass, FState, FExpireTime, FOwnerUserID) "
                "VALUES ('acc1', 'p1', 1, '2030-01-01 00:00:00', '%s'), "
                "('acc2', 'p2', 1, '2030-01-01 00:00:00', '%s')",
                op_, other_));
    std::string session =
        "(FSessionID varchar(50), FUserID varchar(80), FOwnerUserID varchar(80), "
        "FLoginTime datetime, FState int)";
    // Session ids start with m (this month), h (December 2023) and x (its shard 01).
    const std::pair<std::string, std::string> tables[] = {
        {month_, "m"}, {"frontend_session_202312", "h"}, {"frontend_session_202312_01", "x"}};
    for (const auto& [t, tag] : tables) {
      Exec("CREATE TABLE " + t + " " + session);
      Exec(
          Sprintf("INSERT INTO %s VALUES ('%s1', 'abc', '%s', '2023-12-31 10:00:00', 0), "
                  "('%s2', 'acc2', '%s', '2023-12-31 11:00:00', 0)",
                  t, tag, op_, tag, other_));
    }
    Exec("CREATE TABLE caster_site_msg (id varchar(64) PRIMARY KEY, snr varchar(64))");
    Exec("INSERT INTO caster_site_msg VALUES ('ST01', 'a'), ('ST02', 'b')");
    Exec("CREATE TABLE base_line (fprojectid varchar(64), flineid varchar(64), fbase varchar(64), frove varchar(64))");
    Exec("INSERT INTO base_line VALUES ('p1', 'B1-R1', 'B1', 'R1'), ('p2', 'B2-R2', 'B2', 'R2')");

    std::string sample = ReadFileData(WebTestData("../../../config/app.res")).value;
    ASSERT_FALSE(sample.empty());
    dir_.Write("app.res", sample);
    ConfigDBCommRes("", dir_.path() + "/app.res");
    auto [n, err] = ReloadResFromLocal();
    ASSERT_FALSE(err) << err.message();
    ASSERT_GT(n, 10);
    ConfigDBCommRateInterval(kSecond * 30);
    ConfigNtripAuthLimit(nullptr);
    ConfigDBCommInternalKey(std::nullopt);

    server_ = std::make_unique<TestServer>([](ResponseWriter& w, HttpRequest& r) {
      if (r.path == "/api/sys/res/update") return OnHttpResUpdate(w, r);
      DBResConfHttpController(w, r);
    });
  }
  void TearDown() override {
    server_.reset();
    ConfigDBCommInternalKey(std::nullopt);
    DBResCleanEx(1, "");
    RemoveDatasource("gnss");
    UserDbTest::TearDown();
  }

  std::string Token(const std::string& id) { return MakeToken(id, Time::Now().Add(kHour)); }
  // Every column of every account, and every bill, in key order: what a
  // refused write must leave as it was.
  std::string AccountsAndBills() {
    return Cell(
               "SET STATEMENT group_concat_max_len = 1048576 FOR SELECT GROUP_CONCAT(CONCAT_WS('|', FID, "
               "QUOTE(FPass), QUOTE(FState), QUOTE(FStartTime), QUOTE(FExpireTime), QUOTE(FIp), QUOTE(FSimNo), "
               "QUOTE(FChargeCap), QUOTE(FRemark), QUOTE(FOwnerUserID), QUOTE(FUpbuildUserID), QUOTE(FDate), "
               "QUOTE(FLastUptime), QUOTE(FMaxOnline), QUOTE(FServiceList), QUOTE(FChangePassNum), QUOTE(FType)) "
               "ORDER BY FID SEPARATOR '\n') FROM frontend_users") +
           "\n--\n" +
           Cell(
               "SET STATEMENT group_concat_max_len = 1048576 FOR SELECT GROUP_CONCAT(CONCAT_WS('|', "
               "QUOTE(AccountNumber), QUOTE(password), QUOTE(batch_num), QUOTE(activate_account), "
               "QUOTE(recharge_duration), QUOTE(fees), QUOTE(remarks), QUOTE(Phonenumber), QUOTE(Create_time), "
               "QUOTE(Opening_time), QUOTE(Expire_time)) ORDER BY AccountNumber, Create_time SEPARATOR '\n') "
               "FROM xcx_bill_records");
  }
  HttpReply Call(const std::string& target, const std::string& body = "{}") {
    return RawRequest(server_->port(), "POST", target, "Content-Type: application/json\r\n", body);
  }
  // The same from another client address of the loopback net.
  HttpReply CallFrom(const std::string& source, const std::string& target, const std::string& body = "{}") {
    return testing::RawRequestFrom(source, server_->port(), "POST", target, "Content-Type: application/json\r\n", body);
  }

  std::string admin_, op_, other_, month_;
  TempDir dir_;
  std::unique_ptr<TestServer> server_;
};

const std::string kLoginAgain = JsonAscii(R"({"code":-1,"msg":"请重新登录！！"})");

TEST_F(DBCommTest, LoginGate) {
  std::string op = "token=" + Token(op_);
  std::string orphan = "token=" + Token(UserId("nobody"));
  struct Case {
    std::string target, body, want;
  };
  const Case cases[] = {
      // an open resource, without token
      {"/api/web/ntripclt-auth/list?args.fid=acc1&args.fpass=p1", "{}",
       R"({"data":[{"fid":"acc1","fstate":"1","fexpiretime":"2030-01-01 00:00:00"}],"code":0})"},
      {"/api/web/ntripclt-auth/list?args.fid=acc1&args.fpass=wrong", "{}", R"({"data":[],"code":0})"},
      // an open name elsewhere in the path opens nothing
      {"/api/web/diff_account_manage/list/ntripclt-auth", "{}", kLoginAgain},
      {"/api/web/diff_account_manage/ntripclt-auth", "{}", kLoginAgain},
      {"/api/web/ntripclt-auth-x/list", "{}", kLoginAgain},
      // the token is read from the URL query only
      {"/api/web/diff_account_manage/del", R"({"token":")" + Token(op_) + R"(","data":{"fid":"acc1"}})", kLoginAgain},
      {"/api/web/diff_account_manage/del", R"({"data":{"fid":"acc1"}})", kLoginAgain},
      // a signed token of an id without a user is no caller
      {"/api/web/diff_account_manage/list?" + orphan, "{}", kLoginAgain},
      {"/api/web/diff_account_manage/list?token=garbage", "{}", kLoginAgain},
      // no "/" after the resource id: nothing is answered
      {"/api/web/diff_account_manage?" + op, "{}", ""},
      {"/api/web/sys/nothing?" + op, "{}",
       JsonAscii(R"({"code":-1,"errcode":503,"msg":"无法找到对应的数据资源[sys]"})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpReply r = Call(c.target, c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.want);
  }
  EXPECT_EQ(Cell("SELECT COUNT(*) FROM frontend_users"), "2");
}

TEST_F(DBCommTest, VerbsAndTheOwnerOfAddedAccounts) {
  std::string op = "?token=" + Token(op_);
  // "list" shows the caller's own accounts; any other verb is a query of
  // them too, and of every owner's for a level-"9" caller
  EXPECT_EQ(
      Call("/api/web/diff_account_manage/list" + op).body,
      Sprintf(
          R"({"data":[{"fid":"acc1","fstate":"1","fexpiretime":"2030-01-01 00:00:00","fowneruserid":"%s"}],"code":0})",
          op_));
  EXPECT_EQ(Call("/api/web/diff_account_manage/" + op).body, Call("/api/web/diff_account_manage/list" + op).body);
  EXPECT_EQ(Call("/api/web/diff_account_manage/LIST" + op).body, Call("/api/web/diff_account_manage/list" + op).body);
  std::string all = Call("/api/web/diff_account_manage/LIST?token=" + Token(admin_)).body;
  EXPECT_NE(all.find("acc2"), std::string::npos) << all;
  EXPECT_EQ(
      Call("/api/web/diff_account_manage/get?token=" + Token(admin_), R"({"fid":"acc2"})").body,
      Sprintf(
          R"({"data":{"fid":"acc2","fstate":"1","fexpiretime":"2030-01-01 00:00:00","fowneruserid":"%s"},"code":0})",
          other_));

  // add (an operator's): the new account belongs to the caller, whatever
  // the request says
  const std::string admin = "?token=" + Token(admin_);
  EXPECT_EQ(Call("/api/web/diff_account_manage/add" + admin,
                 Sprintf(R"({"data":{"fid":"acc3","fpass":"x","fowneruserid":"%s"}})", other_))
                .body,
            R"({"code":0,"upcnt":1})");
  EXPECT_EQ(Cell("SELECT CONCAT(FOwnerUserID, '/', FState) FROM frontend_users WHERE FID = 'acc3'"), admin_ + "/0");
  EXPECT_EQ(Call("/api/web/diff_account_manage/update" + admin, R"({"data":{"fid":"acc3","fpass":"y"}})").body,
            R"({"code":0,"upcnt":1})");
  EXPECT_EQ(Call("/api/web/diff_account_manage/exupdate" + admin, R"({"data":{"fid":"acc4","fpass":"z"}})").body,
            R"({"code":0,"upcnt":1})");
  EXPECT_EQ(Cell("SELECT FPass FROM frontend_users WHERE FID = 'acc4'"), "z");
  EXPECT_EQ(Call("/api/web/diff_account_manage/del" + admin, R"({"data":{"fid":"acc4"}})").body,
            R"({"code":0,"upcnt":1})");
  // a customer's update of its own account's password
  EXPECT_EQ(Call("/api/web/diff_account_manage/update" + op, R"({"data":{"fid":"acc1","fpass":"p1-new"}})").body,
            R"({"code":0,"upcnt":1})");
  EXPECT_EQ(Cell("SELECT CONCAT(FPass, '/', FOwnerUserID) FROM frontend_users WHERE FID = 'acc1'"), "p1-new/" + op_);
  EXPECT_EQ(Cell("SELECT COUNT(*) FROM frontend_users"), "3");

  // a flat body (no "data") is the record: its account gets its owner too
  EXPECT_EQ(Call("/api/web/diff_account_manage/add" + admin, R"({"fid":"acc6","fpass":"f"})").body,
            R"({"code":0,"upcnt":1})");
  EXPECT_EQ(Cell("SELECT IFNULL(FOwnerUserID, 'none') FROM frontend_users WHERE FID = 'acc6'"), admin_);
}

// A caller below level "9" against another owner's account: whatever the
// verb, the write kind or an owner named in the URL or body, nothing of the
// other owner is answered and its row stays as it was.
TEST_F(DBCommTest, EveryVerbKeepsToTheCallersOwnRows) {
  const std::string op = "token=" + Token(op_);
  const std::string own_list = Sprintf(
      R"({"data":[{"fid":"acc1","fstate":"1","fexpiretime":"2030-01-01 00:00:00","fowneruserid":"%s"}],"code":0})",
      op_);
  const std::string none = R"({"code":0,"upcnt":0})";
  const std::string refused = JsonAscii(R"({"code":-1,"msg":"无权修改NTRIP账号!"})");
  const std::string nothing = JsonAscii(R"({"code":-1,"errcode":504,"msg":"请指定更新的数据"})");
  struct Case {
    std::string verb_query, body, want;
  };
  const Case cases[] = {
      {"list?args.fuserid=" + other_, "{}", own_list},
      {"list?args.FUSERID=" + other_, "{}", own_list},
      {"list", Sprintf(R"({"args":{"fuserid":"%s"}})", other_), own_list},
      {"get", R"({"fid":"acc2"})", R"({"data":{},"code":0})"},
      {"get?args.fuserid=" + other_, R"({"args":{"fid":"acc2"}})", R"({"data":{},"code":0})"},
      {"get", R"([{"fid":"acc2"}])",
       R"({"data":{"fid":"acc1","fstate":"1","fexpiretime":"2030-01-01 00:00:00","fowneruserid":")" + op_ +
           R"("},"code":0})"},
      {"LIST", "{}", own_list},
      {"made-up?args.fuserid=" + other_, "{}", own_list},
      {"update", R"({"data":{"fid":"acc2","fpass":"x9"}})", none},
      {"update", Sprintf(R"({"data":{"fid":"acc2","fpass":"x9","FOWNERUSERID":"%s"}})", other_), none},
      {"update?data.FOwnerUserID=" + other_, R"({"data":{"fid":"acc2","fpass":"x9"}})", none},
      {"update", R"({"data":{"fid":"acc2","fstate":9}})", refused},
      // the verb alone names the write: the URL's "__type" makes no upsert,
      // insert or deletion of an update
      {"update?__type=0", R"({"data":{"fid":"acc2","fpass":"x9"}})", none},
      {"update?__type=2", R"({"data":{"fid":"acc2","fpass":"x9"}})", none},
      {"update?__type=3", R"({"data":{"fid":"acc2"}})", nothing},
      {"update?__type=x", R"({"data":{"fid":"acc2","fpass":"x9"}})", none},
      {"del", R"({"data":{"fid":"acc2"}})", refused},
      {"del?data.fowneruserid=" + other_, R"({"data":{"fid":"acc2"}})", refused},
      {"exupdate", R"({"data":{"fid":"acc2","fstate":9}})", refused},
      {"add?__type=0", R"({"data":{"fid":"acc2","fstate":9}})", refused},
      {"add?__type=3", R"({"data":{"fid":"acc2"}})", refused},
      {"add?__type=1", R"({"data":{"fid":"acc2","fstate":9}})", refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb_query + " " + c.body);
    std::string target = "/api/web/diff_account_manage/" + c.verb_query;
    target += (target.find('?') == std::string::npos ? "?" : "&") + op;
    std::string got = Call(target, c.body).body;
    EXPECT_TRUE(got.starts_with(c.want)) << got;
    EXPECT_EQ(got.find(other_), std::string::npos) << got;
    EXPECT_EQ(Cell("SELECT CONCAT(FState, '/', FOwnerUserID, '/', FPass) FROM frontend_users WHERE FID = 'acc2'"),
              "1/" + other_ + "/p2");
  }
  EXPECT_EQ(Cell("SELECT COUNT(*) FROM frontend_users"), "2");
}

// The fields an update leaves alone are matched as columns are, without
// regard to letter case; an update left with nothing to set is refused
// before any statement.
TEST_F(DBCommTest, IgnoredFieldsInAnySpelling) {
  const std::string admin = "?token=" + Token(admin_);
  const std::string nothing = JsonAscii(R"({"code":-1,"errcode":504,"msg":"请指定更新的数据"})");
  for (const char* spelling : {"fowneruserid", "FOwnerUserID", "FOWNERUSERID"}) {
    SCOPED_TRACE(spelling);
    EXPECT_EQ(Call("/api/web/diff_account_manage/update" + admin,
                   Sprintf(R"({"data":{"fid":"acc1","%s":"%s"}})", spelling, other_))
                  .body,
              nothing);
    EXPECT_EQ(Call("/api/web/diff_account_manage/update" + admin + "&data." + spelling + "=" + other_,
                   R"({"data":{"fid":"acc1"}})")
                  .body,
              nothing);
    EXPECT_EQ(Call("/api/web/diff_account_manage/update" + admin,
                   Sprintf(R"({"data":{"fid":"acc1","fstate":7,"%s":"%s"}})", spelling, other_))
                  .body,
              R"({"code":0,"upcnt":1})");
    EXPECT_EQ(Cell("SELECT CONCAT(FState, '/', FOwnerUserID) FROM frontend_users WHERE FID = 'acc1'"), "7/" + op_);
    Exec("UPDATE frontend_users SET FState = 1 WHERE FID = 'acc1'");
  }
}

// The text percent-encoded as a URL query value.
std::string QueryValue(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += Sprintf("%%%02X", static_cast<int64_t>(c));
    }
  }
  return out;
}

// Below level "9" the NTRIP accounts' resource changes nothing but an own
// account's password: every other column decides what is paid for or how
// much service is given and is the operators', whatever the letter case and
// the road (the body's "data", a flat body, the URL's "data.<name>"); an
// addition, an upsert or a deletion is refused whole. A customer and a user
// who only registered a phone number (no level) alike; an operator keeps
// every write.
TEST_F(DBCommTest, CustomersChangeOnlyTheirOwnAccountsPassword) {
  const std::string phone = UserId("13800000000");
  // as the mini-program login makes the row: no level, no password
  Exec(Sprintf("INSERT INTO sys_users (FID, FName) VALUES ('%s', 'nick')", phone));
  const std::pair<std::string, std::string> customers[] = {{op_, "paid-op"}, {phone, "paid-phone"}};
  for (const auto& [user, account] : customers) {
    Exec(
        Sprintf("INSERT INTO frontend_users (FID, FPass, FState, FStartTime, FExpireTime, FIp, FSimNo, FChargeCap, "
                "FRemark, FOwnerUserID, FUpbuildUserID, FDate, FLastUptime, FMaxOnline, FServiceList, "
                "FChangePassNum, FType) VALUES ('%s', '4321', 1, '2026-01-15 10:00:00', '2027-01-15 10:00:00', "
                "'1年', '360', '1', 'bought', '%s', '%s', '2026-01-15 10:00:00', '2026-01-15 10:00:00', 1, '*', 2, "
                "'a')",
                account, user, user));
    Exec(
        Sprintf("INSERT INTO xcx_bill_records (AccountNumber, password, batch_num, activate_account, "
                "recharge_duration, fees, remarks, Phonenumber, Create_time, Opening_time, Expire_time) VALUES "
                "('%s', '4321', '1', '1', '1年', '360', 'bought', '%s', '2026-01-15 10:00:00', "
                "'2026-01-15 10:00:00', '2027-01-15 10:00:00')",
                account, user));
  }
  const std::string denied = JsonAscii(R"({"code":-1,"msg":"无权修改NTRIP账号!"})");
  const std::string blank = JsonAscii(R"({"code":-1,"msg":"新密码不能为空!"})");
  const std::string none = R"({"code":0,"upcnt":0})";

  // The operators' columns: every column of the table but the password, the
  // key and the owner.
  const std::pair<std::string, std::string> columns[] = {
      {"FState", "1"},
      {"FStartTime", "2020-01-01 00:00:00"},
      {"FExpireTime", "2099-12-31 00:00:00"},
      {"FIp", "9年"},
      {"FSimNo", "1500"},
      {"FChargeCap", "0"},
      {"FRemark", "free"},
      {"FUpbuildUserID", admin_},
      {"FDate", "2020-01-01 00:00:00"},
      {"FLastUptime", "2020-01-01 00:00:00"},
      {"FMaxOnline", "999"},
      {"FServiceList", "*,vip"},
      {"FChangePassNum", "0"},
      {"FType", "vip"},
  };
  struct Case {
    std::string verb_query, body, want;
  };
  for (const auto& [user, account] : customers) {
    SCOPED_TRACE(user);
    std::vector<Case> refused = {
        {"add", R"({"data":{"fid":"new-acc","fpass":"1111","fexpiretime":"2099-12-31 00:00:00"}})", denied},
        {"add", R"({"fid":"new-acc","fpass":"1111"})", denied},
        {"add?__type=1", R"({"data":{"fid":"ACC","fpass":"np"}})", denied},
        {"exupdate", R"({"data":{"fid":"ACC","fpass":"np"}})", denied},
        {"exupdate", R"({"data":{"fid":"new-acc","fpass":"np"}})", denied},
        {"del", R"({"data":{"fid":"ACC"}})", denied},
        {"del", R"({"fid":"ACC"})", denied},
        {"update", R"({"data":{"fid":"ACC","fpass":"np","__update":{"FExpireTime":"2099-12-31 00:00:00"}}})", denied},
        {"update", R"({"data":{"fid":"ACC","fpass":"np","__insert":{"FState":"1"}}})", denied},
        {"update", R"({"data":{"fid":"ACC","fpass":"np","nocolumn":"1"}})", denied},
        // an empty or blank password would let no receiver log in
        {"update", R"({"data":{"fid":"ACC","fpass":""}})", blank},
        {"update", R"({"data":{"fid":"ACC","FPASS":" \t\r\n"}})", blank},
        {"update?data.fPass=", R"({"data":{"fid":"ACC","fpass":"np"}})", blank},
        // no row to write: an update adds none, and another owner's account
        // is not the caller's
        {"update?__type=2", R"({"data":{"fid":"new-acc","fpass":"np"}})", none},
        {"update?__type=0", R"({"data":{"fid":"new-acc","fpass":"np"}})", none},
        {"update", R"({"data":{"fid":"acc2","fpass":"np"}})", none},
    };
    for (const auto& [column, value] : columns) {
      std::string upper = column;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      refused.push_back(
          {"update", R"({"data":{"fid":"ACC","fpass":"np",")" + column + R"(":")" + value + R"("}})", denied});
      refused.push_back({"update", R"({"fid":"ACC",")" + upper + R"(":")" + value + R"("})", denied});
      refused.push_back({"update?data." + LowerAscii(column) + "=" + QueryValue(value),
                         R"({"data":{"fid":"ACC","fpass":"np"}})", denied});
    }
    const std::string token = "token=" + Token(user);
    for (const Case& c : refused) {
      std::string body = ReplaceAll(c.body, "\"ACC\"", "\"" + account + "\"");
      SCOPED_TRACE(c.verb_query + " " + body);
      const std::string before = AccountsAndBills();
      std::string target = "/api/web/diff_account_manage/" + c.verb_query;
      target += (target.find('?') == std::string::npos ? "?" : "&") + token;
      EXPECT_EQ(Call(target, body).body, c.want);
      EXPECT_EQ(AccountsAndBills(), before);
    }

    // its own account's password, by every road; nothing else of the row
    const std::string rest = Sprintf(
        "SELECT CONCAT_WS('|', FState, FStartTime, FExpireTime, FIp, FSimNo, FChargeCap, FRemark, FOwnerUserID, "
        "FUpbuildUserID, FDate, FLastUptime, FMaxOnline, FServiceList, FChangePassNum, FType) FROM frontend_users "
        "WHERE FID = '%s'",
        account);
    const std::string row = Cell(rest);
    const std::pair<std::string, std::string> allowed[] = {
        {"", Sprintf(R"({"data":{"fid":"%s","fpass":"new-1"}})", account)},
        {"", Sprintf(R"({"fid":"%s","FPass":"new-2"})", account)},
        {"&data.FPASS=new-3", Sprintf(R"({"data":{"fid":"%s","fpass":"lost"}})", account)},
    };
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(allowed[i].second);
      EXPECT_EQ(Call("/api/web/diff_account_manage/update?" + token + allowed[i].first, allowed[i].second).body,
                R"({"code":0,"upcnt":1})");
      EXPECT_EQ(Cell("SELECT FPass FROM frontend_users WHERE FID = '" + account + "'"), "new-" + std::to_string(i + 1));
      EXPECT_EQ(Cell(rest), row);
    }
  }

  // an operator opens, extends and closes accounts as before
  const std::string admin = "?token=" + Token(admin_);
  const std::string bills = Cell("SELECT COUNT(*) FROM xcx_bill_records");
  EXPECT_EQ(Call("/api/web/diff_account_manage/add" + admin,
                 R"({"data":{"fid":"op-made","fpass":"1","fexpiretime":"2099-12-31 00:00:00"}})")
                .body,
            R"({"code":0,"upcnt":1})");
  EXPECT_EQ(Call("/api/web/diff_account_manage/update" + admin,
                 R"({"data":{"fid":"paid-op","FExpireTime":"2099-12-31 00:00:00","FState":"0","FMaxOnline":"9"}})")
                .body,
            R"({"code":0,"upcnt":1})");
  EXPECT_EQ(Cell("SELECT CONCAT_WS('|', FExpireTime, FState, FMaxOnline) FROM frontend_users WHERE FID = 'paid-op'"),
            "2099-12-31 00:00:00|0|9");
  EXPECT_EQ(Call("/api/web/diff_account_manage/exupdate" + admin, R"({"data":{"fid":"op-made","FIp":"9年"}})").body,
            R"({"code":0,"upcnt":1})");
  EXPECT_EQ(Call("/api/web/diff_account_manage/del" + admin, R"({"data":{"fid":"op-made"}})").body,
            R"({"code":0,"upcnt":1})");
  EXPECT_EQ(Cell("SELECT COUNT(*) FROM frontend_users WHERE FID = 'op-made'"), "0");
  EXPECT_EQ(Cell("SELECT COUNT(*) FROM xcx_bill_records"), bills);
}

// Below level "9" a record names each key column once, as the definition
// spells it ("fid"), and the row is selected by that value: the server takes
// column names in any case, so a second spelling would be set, renaming the
// account. Any other spelling is the resource's refusal with nothing
// written, on every road to the rows (the body's "data", a flat body, the
// URL's "data.<name>", another resource of the file on the same table); the
// key once still lets the password change.
TEST_F(DBCommTest, ACustomerNamesTheKeyColumnOnlyToSelectItsRow) {
  // a second definition of the accounts, as a downloaded file might hold
  std::string res = ReadFileData(dir_.path() + "/app.res").value;
  const size_t list = res.find('[');
  ASSERT_NE(list, std::string::npos);
  res.insert(list + 1, R"({"id":"acc-copy","conf":{"$sel":{"sql":"select $fields$ from frontend_users","fields":"FID",)"
                       R"("args":{"where":{"fuserid":"FOwnerUserID = $fuserid$"}}},)"
                       R"("$update":{"table":"frontend_users","keyfields":"fid"}}},)");
  dir_.Write("app.res", res);
  ASSERT_FALSE(ReloadResFromLocal().err);

  const std::string op = "token=" + Token(op_);
  const std::string denied = JsonAscii(R"({"code":-1,"msg":"无权修改NTRIP账号!"})");
  struct Case {
    std::string resource, verb_query, body;
  };
  const Case refused[] = {
      {"diff_account_manage", "update", R"({"data":{"fid":"acc1","FID":"ZZ999"}})"},
      {"diff_account_manage", "update", R"({"data":{"fid":"acc1","FID":"ZZ999","fpass":"np"}})"},
      {"diff_account_manage", "update", R"({"data":{"fid":"acc1","Fid":"acc1","fpass":"np"}})"},
      {"diff_account_manage", "update", R"({"data":{"FID":"acc1","fpass":"np"}})"},
      {"diff_account_manage", "update", R"({"fid":"acc1","fID":"ZZ999"})"},
      {"diff_account_manage", "update?data.FID=ZZ999", R"({"data":{"fid":"acc1","fpass":"np"}})"},
      {"diff_account_manage", "update?data.Fid=acc1", R"({"data":{"fid":"acc1","fpass":"np"}})"},
      {"acc-copy", "update", R"({"data":{"fid":"acc1","FID":"ZZ999"}})"},
      {"acc-copy", "update", R"({"data":{"fid":"acc1","FState":"9"}})"},
      {"acc-copy", "add", R"({"data":{"fid":"ZZ999","fpass":"np"}})"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.resource + "/" + c.verb_query + " " + c.body);
    const std::string before = AccountsAndBills();
    std::string target = "/api/web/" + c.resource + "/" + c.verb_query;
    target += (target.find('?') == std::string::npos ? "?" : "&") + op;
    EXPECT_EQ(Call(target, c.body).body, denied);
    EXPECT_EQ(AccountsAndBills(), before);
  }

  // the key once, with the value that selects the row: the password changes
  // and the name stays as it was stored
  const std::pair<std::string, std::string> allowed[] = {
      {"", R"({"data":{"fid":"acc1","fpass":"new-1"}})"},
      {"&data.fid=acc1", R"({"data":{"fid":"acc1","fpass":"new-2"}})"},
      {"&data.fid=acc1", R"({"data":{"fpass":"new-3"}})"},
      {"", R"({"data":{"fid":"ACC1","fpass":"new-4"}})"},
  };
  for (size_t i = 0; i < std::size(allowed); ++i) {
    SCOPED_TRACE(allowed[i].first + " " + allowed[i].second);
    EXPECT_EQ(Call("/api/web/diff_account_manage/update?" + op + allowed[i].first, allowed[i].second).body,
              R"({"code":0,"upcnt":1})");
    EXPECT_EQ(Cell("SELECT CONCAT(FID, '/', FPass, '/', FOwnerUserID) FROM frontend_users WHERE FID = 'acc1'"),
              "acc1/new-" + std::to_string(i + 1) + "/" + op_);
  }
  EXPECT_EQ(Cell("SELECT GROUP_CONCAT(BINARY FID ORDER BY FID) FROM frontend_users"), "acc1,acc2");
}

// A caller below level "9" learns nothing of another owner's accounts: each
// request answers the same for one of them (acc2) as for an account that
// does not exist, and changes neither.
TEST_F(DBCommTest, AnotherOwnersAccountAnswersAsOneThatDoesNotExist) {
  const std::string op = "token=" + Token(op_);
  struct Case {
    std::string verb_query, body;  // "ACC" the account asked for
  };
  const Case cases[] = {
      {"update", R"({"data":{"fid":"ACC","fpass":"np"}})"},
      {"update", R"({"fid":"ACC","fpass":"np"})"},
      {"update?data.fid=ACC", R"({"data":{"fpass":"np"}})"},
      {"update", R"({"data":{"fid":"ACC","fpass":" "}})"},
      {"update", R"({"data":{"fid":"ACC","fstate":"9"}})"},
      // the own account renamed to the name asked for: taken or free alike
      {"update", R"({"data":{"fid":"acc1","FID":"ACC"}})"},
      {"add", R"({"data":{"fid":"ACC","fpass":"np"}})"},
      {"exupdate", R"({"data":{"fid":"ACC","fpass":"np"}})"},
      {"del", R"({"data":{"fid":"ACC"}})"},
      {"get", R"({"fid":"ACC"})"},
      {"list?args.fid=ACC", "{}"},
      {"list", R"({"args":{"fid":"ACC"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb_query + " " + c.body);
    const std::string before = AccountsAndBills();
    auto reply = [&](const std::string& account) {
      std::string target = "/api/web/diff_account_manage/" + ReplaceAll(c.verb_query, "ACC", account);
      target += (target.find('?') == std::string::npos ? "?" : "&") + op;
      return Call(target, ReplaceAll(c.body, "\"ACC\"", "\"" + account + "\"")).body;
    };
    const std::string for_another = reply("acc2");
    EXPECT_EQ(for_another, reply("no-such-acc"));
    EXPECT_EQ(AccountsAndBills(), before);
  }
}

// A resource asked without a value for a marker of its statements answers
// the parameter error naming it, before its statements: here the form that
// puts the values at the top of the URL instead of under "args". The forms
// of the docs are served.
TEST_F(DBCommTest, AMarkerWithoutValueIsTheParameterError) {
  testing::LogCapture capture;
  const std::string right = R"({"data":[{"fid":"acc1","fstate":"1","fexpiretime":"2030-01-01 00:00:00"}],"code":0})";
  auto missing = [](const std::string& name) {
    return JsonAscii(
        Sprintf(R"({"code":-1,"errcode":20000,"msg":"缺少参数[%s]: 资源语句的标记$%s$没有值"})", name, name));
  };
  struct Case {
    std::string target, body, want;
  };
  const Case cases[] = {
      {"/api/web/ntripclt-auth/list?fid=acc1&fpass=p1", "{}", missing("fid")},
      {"/api/web/ntripclt-auth/list?args.fid=acc1", "{}", missing("fpass")},
      {"/api/web/ntripclt-auth/list", R"({"args":{"fpass":"p1"}})", missing("fid")},
      {"/api/web/ntripclt-auth/list?args.fid=acc1&args.fpass=p1", "{}", right},
      {"/api/web/ntripclt-auth/list", R"({"args":{"fid":"acc1","fpass":"p1"}})", right},
      {"/api/web/ntripclt-auth/list", R"({"fid":"acc1","fpass":"p1"})", right},
      // a caller of any level
      {"/api/web/ntripclt-auth/list?fid=acc1&fpass=p1&token=" + Token(admin_), "{}", missing("fid")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    EXPECT_EQ(Call(c.target, c.body).body, c.want);
  }
  // nothing reached the server that failed there
  for (const auto& line : capture.log().lines())
    EXPECT_EQ(line.message.find("$fid$"), std::string::npos) << line.message;
  EXPECT_TRUE(capture.log().LinesOfType("DB").empty());
}

// The database's own text of a failure may name the server, quote the
// statement or name other owners' rows: a caller below level "9" (one
// without a token too) reads a fixed text with the engine's code, an
// operator the server's; the log has each failure whole, masked.
TEST_F(DBCommTest, TheDatabasesTextOfAFailureIsForOperatorsOnly) {
  testing::LogCapture capture;
  const std::string fixed = JsonAscii(R"({"code":-1,"errcode":504,"msg":"数据库操作失败!"})");
  struct Case {
    std::string target, body;
    std::string server_text;  // what an operator reads, at the start of "msg"
  };
  const std::string too_long = std::string(100, 'p');
  const Case cases[] = {
      // a query: an unreadable time names a table that does not exist
      {"/api/web/history-tablelist/list", R"({"args":{"starttime":"yesterday"}})", "Error 1146"},
      // a write: a password longer than its column
      {"/api/web/diff_account_manage/update", R"({"data":{"fid":"acc1","fpass":")" + too_long + R"("}})", "Error 1406"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(Call(c.target + "?token=" + Token(op_), c.body).body, fixed);
    std::string got = Call(c.target + "?token=" + Token(admin_), c.body).body;
    EXPECT_TRUE(got.starts_with(R"({"code":-1,"errcode":504,"msg":")" + c.server_text)) << got;
  }
  // an open resource, without a token
  auto [def, err] = NewSVFromBuf(
      R"({"$sel":{"type":1,"__tracesql":1,"sql":"select FID from no_such_table where FID = $fid$ and FPass = $fpass$"}})");
  ASSERT_FALSE(err);
  RegisterDBResEx("ntripclt-auth", def, 1, "");
  EXPECT_EQ(Call("/api/web/ntripclt-auth/list?args.fid=acc1&args.fpass=p1").body, fixed);

  int lines = 0;
  for (const auto& line : capture.log().LinesOfType("DB")) {
    if (!line.message.starts_with("sql:")) continue;
    ++lines;
    EXPECT_EQ(line.message.find(too_long), std::string::npos) << line.message;
  }
  EXPECT_EQ(lines, 5);
  EXPECT_EQ(capture.log().Find("no_such_table").type, "DB");
}

// ntripclt-auth answers a row only for the right password: a handful of
// failures a minute per account, more per client address, and then the
// checks are refused until the minute has passed.
TEST_F(DBCommTest, NtripPasswordChecksAreLimited) {
  testing::ManualClock clock(Time::Now());
  ConfigNtripAuthLimit(clock.AsClock());
  testing::LogCapture capture;
  const std::string right = R"({"data":[{"fid":"acc1","fstate":"1","fexpiretime":"2030-01-01 00:00:00"}],"code":0})";
  const std::string wrong = R"({"data":[],"code":0})";
  const std::string refused = JsonAscii(R"({"code":-1,"msg":"认证失败次数过多, 请稍后再试"})");
  auto check = [&](const std::string& account, const std::string& pass) {
    return Call("/api/web/ntripclt-auth/list?args.fid=" + account + "&args.fpass=" + pass).body;
  };
  EXPECT_EQ(check("acc1", "p1"), right);
  // spellings of one account share its count, as the database compares them
  const char* spellings[] = {"acc1", "ACC1", "Acc1%20"};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(check(spellings[i % 3], "guess" + std::to_string(i)), wrong) << i;
  EXPECT_EQ(check("acc1", "p1"), refused);
  EXPECT_EQ(Call("/api/web/ntripclt-auth/list", R"({"args":{"fid":"aCC1","fpass":"p1"}})").body, refused);
  EXPECT_EQ(check("acc2", "p2"),
            R"({"data":[{"fid":"acc2","fstate":"1","fexpiretime":"2030-01-01 00:00:00"}],"code":0})");
  int lines = 0;
  for (const auto& line : capture.log().lines()) lines += line.message.find("认证失败次数过多") != std::string::npos;
  EXPECT_EQ(lines, 1);  // one line per account and minute
  clock.Advance(kMinute);
  EXPECT_EQ(check("acc1", "p1"), right);

  // the client address: failures over many accounts
  for (int i = 0; i < 100; ++i) EXPECT_EQ(check("nobody" + std::to_string(i / 10), "x"), wrong) << i;
  EXPECT_EQ(check("acc2", "p2"), refused);
  clock.Advance(kMinute);
  EXPECT_EQ(check("acc2", "p2"),
            R"({"data":[{"fid":"acc2","fstate":"1","fexpiretime":"2030-01-01 00:00:00"}],"code":0})");
  ConfigNtripAuthLimit(nullptr);
}

// The database takes case, trailing blanks and accents alike: ten wrong
// passwords under any spellings of one account from one address refuse
// every spelling from there, right password or not, and only there.
TEST_F(DBCommTest, NtripPasswordFailuresCountPerAccountAndAddressInAnySpelling) {
  Exec(
      "INSERT INTO frontend_users (FID, FPass, FState, FExpireTime) VALUES ('AA001', 'pw-a', 1, '2030-01-01 "
      "00:00:00')");
  const std::string right = R"({"data":[{"fid":"AA001","fstate":"1","fexpiretime":"2030-01-01 00:00:00"}],"code":0})";
  const std::string wrong = R"({"data":[],"code":0})";
  const std::string refused = JsonAscii(R"({"code":-1,"msg":"认证失败次数过多, 请稍后再试"})");
  auto check = [&](const std::string& source, const std::string& account, const std::string& pass) {
    return CallFrom(source, "/api/web/ntripclt-auth/list",
                    R"({"args":{"fid":")" + account + R"(","fpass":")" + pass + R"("}})")
        .body;
  };
  const std::string spellings[] = {"AA001", "ÀA001", "aa001"};
  for (const std::string& account : spellings) EXPECT_EQ(check("127.0.0.2", account, "pw-a"), right) << account;
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(check("127.0.0.2", spellings[i % 3], "guess" + std::to_string(i)), wrong) << i;
  }
  for (const std::string& account : spellings) {
    EXPECT_EQ(check("127.0.0.2", account, "pw-a"), refused) << account;
    EXPECT_EQ(check("127.0.0.3", account, "pw-a"), right) << account;
  }
  EXPECT_EQ(check("127.0.0.2", "acc1", "p1"),
            R"({"data":[{"fid":"acc1","fstate":"1","fexpiretime":"2030-01-01 00:00:00"}],"code":0})");
}

// The casters' gateway checks all its receivers' logins from one address:
// its requests, those carrying the internal key, count against the account
// and address, and names without an account on the caster's count (which
// holds back such names only), so a hundred failures leave the address
// open. Without a key set no request is the gateway's.
TEST_F(DBCommTest, NtripPasswordChecksCarryingTheInternalKeyAreNotCountedByAddress) {
  const std::string right = R"({"data":[{"fid":"acc2","fstate":"1","fexpiretime":"2030-01-01 00:00:00"}],"code":0})";
  const std::string refused = JsonAscii(R"({"code":-1,"msg":"认证失败次数过多, 请稍后再试"})");
  struct Case {
    std::string name;
    std::optional<std::string> key;
    std::string source, key_query;
    bool address_refused;
  } cases[] = {
      {"the gateway with the key", "gw-k3y", "127.0.0.4", "&internal-key=gw-k3y", false},
      {"no key set", std::nullopt, "127.0.0.5", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigNtripAuthLimit(nullptr);
    ConfigDBCommInternalKey(c.key);
    for (int i = 0; i < 100; ++i) {
      std::string target = "/api/web/ntripclt-auth/list?args.fid=nobody" + std::to_string(i / 10) + "&args.fpass=x";
      ASSERT_EQ(CallFrom(c.source, target + c.key_query).body, R"({"data":[],"code":0})") << i;
    }
    EXPECT_EQ(CallFrom(c.source, "/api/web/ntripclt-auth/list?args.fid=acc2&args.fpass=p2" + c.key_query).body,
              c.address_refused ? refused : right);
  }
}

// Ten wrong passwords for one account from each of 40 addresses: the
// account's first 100 failures are answered, then every address is refused
// until the account's minute of waiting is over, the caster that passed a
// check of the account three weeks ago included (every caller of this check
// is a caster, whose address says nothing of who guesses); then the right
// password ends the count. Through the casters' gateway (the internal key
// set and sent) alike: the casters are not counted by address, the account
// is.
TEST_F(DBCommTest, FortyAddressesGuessingOneNtripAccountMeetItsCeilingAndNoAddressIsItsOwn) {
  const std::string right = R"({"data":[{"fid":"acc1","fstate":"1","fexpiretime":"2030-01-01 00:00:00"}],"code":0})";
  const std::string wrong = R"({"data":[],"code":0})";
  const std::string refused = JsonAscii(R"({"code":-1,"msg":"认证失败次数过多, 请稍后再试"})");
  struct Case {
    std::string name;
    std::optional<std::string> key;
    std::string key_query;
  } cases[] = {
      {"no key set", std::nullopt, ""},
      {"casters with the key", "gw-k3y", "&internal-key=gw-k3y"},
  };
  const std::string rows = AccountsAndBills();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ManualClock clock(Time::Now());
    ConfigNtripAuthLimit(clock.AsClock());
    ConfigDBCommInternalKey(c.key);
    testing::LogCapture capture;
    auto check = [&](const std::string& source, const std::string& pass) {
      return CallFrom(source, "/api/web/ntripclt-auth/list?args.fid=acc1&args.fpass=" + pass + c.key_query).body;
    };
    ASSERT_EQ(check("127.0.0.61", "p1"), right);
    clock.Advance(kHour * 24 * 21);
    int wrongs = 0;
    int refusals = 0;
    for (int a = 1; a <= 40; ++a) {
      for (int i = 0; i < 10; ++i) {
        const std::string reply = check("127.0.3." + std::to_string(a), "guess" + std::to_string(i));
        wrongs += reply == wrong;
        refusals += reply == refused;
      }
    }
    EXPECT_EQ(wrongs, kFailuresPerAccount);
    EXPECT_EQ(refusals, 400 - kFailuresPerAccount);
    EXPECT_EQ(check("127.0.4.1", "p1"), refused);
    EXPECT_EQ(check("127.0.0.61", "p1"), refused);
    clock.Advance(kMinute);
    EXPECT_EQ(check("127.0.4.1", "p1"), right);
    EXPECT_EQ(check("127.0.4.2", "guess"), wrong);
    EXPECT_EQ(check("127.0.0.61", "p1"), right);
    int lines = 0;
    for (const auto& line : capture.log().lines())
      lines += line.message.find("连续认证失败已达100次") != std::string::npos;
    EXPECT_EQ(lines, 1);
  }
  ConfigNtripAuthLimit(nullptr);
  EXPECT_EQ(AccountsAndBills(), rows);
}

// An account guessed through the caster its receivers use: past its 100
// failures in a row the account is slowed, not locked. Its right password
// is refused until its wait is over, and each failure after a wait doubles
// the next, from a minute to an hour; after its wait the right password is
// let in and ends the row. The slowing is logged once a wait.
TEST_F(DBCommTest, AnNtripAccountPastItsCeilingThroughItsUsualCasterIsSlowed) {
  const std::string right = R"({"data":[{"fid":"acc1","fstate":"1","fexpiretime":"2030-01-01 00:00:00"}],"code":0})";
  const std::string wrong = R"({"data":[],"code":0})";
  const std::string refused = JsonAscii(R"({"code":-1,"msg":"认证失败次数过多, 请稍后再试"})");
  testing::ManualClock clock(Time::Now());
  ConfigNtripAuthLimit(clock.AsClock());
  ConfigDBCommInternalKey("gw-k3y");
  testing::LogCapture capture;
  const std::string rows = AccountsAndBills();
  auto check = [&](const std::string& pass) {
    return CallFrom("127.0.0.62",
                    "/api/web/ntripclt-auth/list?args.fid=acc1&args.fpass=" + pass + "&internal-key=gw-k3y")
        .body;
  };
  ASSERT_EQ(check("p1"), right);
  // The pair's ten a minute pace the guesses through one caster.
  for (int i = 0; i < kFailuresPerAccount; ++i) {
    clock.Advance(kSecond * 7);
    ASSERT_EQ(check("guess" + std::to_string(i)), wrong) << i;
  }
  EXPECT_EQ(check("p1"), refused);
  const Duration waits[] = {kMinute, kMinute * 2, kMinute * 4, kMinute * 8, kMinute * 16, kMinute * 32, kHour, kHour};
  for (Duration wait : waits) {
    SCOPED_TRACE(wait / kMinute);
    clock.Advance(wait - kSecond);
    EXPECT_EQ(check("p1"), refused);
    clock.Advance(kSecond);
    EXPECT_EQ(check("guess"), wrong);
  }
  clock.Advance(kHour - kSecond);
  EXPECT_EQ(check("p1"), refused);
  clock.Advance(kSecond);
  EXPECT_EQ(check("p1"), right);
  EXPECT_EQ(check("guess"), wrong);
  EXPECT_EQ(check("p1"), right);
  int first = 0;
  int slowed = 0;
  for (const auto& line : capture.log().lines()) {
    first += line.message.find("账号[acc1]连续认证失败已达100次, 放慢认证: 等待60秒后再校验(地址[127.0.0.62])") !=
             std::string::npos;
    slowed += line.message.find("放慢认证") != std::string::npos;
  }
  EXPECT_EQ(first, 1);
  EXPECT_EQ(slowed, static_cast<int>(std::size(waits)) + 1);
  ConfigNtripAuthLimit(nullptr);
  EXPECT_EQ(AccountsAndBills(), rows);
}

// The issue's case in small: failing checks for names that no account
// answers, through a caster or from many addresses, fill no table that
// holds accounts, so a real account's right password from a new address is
// still let in; only a new unknown name from where no count has room is
// refused. Through the caster, unknown names past its 100 a minute are
// refused while its accounts' checks go on.
TEST_F(DBCommTest, UnknownNamesFillNoTableOfNtripChecks) {
  const std::string wrong = R"({"data":[],"code":0})";
  const std::string refused = JsonAscii(R"({"code":-1,"msg":"认证失败次数过多, 请稍后再试"})");
  auto right = [](const std::string& account) {
    return R"({"data":[{"fid":")" + account + R"(","fstate":"1","fexpiretime":"2030-01-01 00:00:00"}],"code":0})";
  };
  struct Case {
    std::string name;
    std::optional<std::string> key;
    std::string key_query;
    std::vector<std::string> sources;  // of the unknown names
    std::string new_source;
    bool unknown_refused;  // a new unknown name from new_source
  } cases[] = {
      {"through a caster with the key", "gw-k3y", "&internal-key=gw-k3y", {"127.0.0.71"}, "127.0.0.72", false},
      {"from addresses, no key set",
       std::nullopt,
       "",
       {"127.0.5.1", "127.0.5.2", "127.0.5.3", "127.0.5.4"},
       "127.0.5.9",
       true},
  };
  const std::string rows = AccountsAndBills();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ManualClock clock(Time::Now());
    ConfigNtripAuthLimit(clock.AsClock(), 4);
    ConfigDBCommInternalKey(c.key);
    testing::LogCapture capture;
    auto check = [&](const std::string& source, const std::string& account, const std::string& pass) {
      return CallFrom(source, "/api/web/ntripclt-auth/list?args.fid=" + account + "&args.fpass=" + pass + c.key_query)
          .body;
    };
    int wrongs = 0;
    for (int i = 0; i < 30; ++i)
      wrongs += check(c.sources[i % c.sources.size()], "junk" + std::to_string(i), "x") == wrong;
    EXPECT_EQ(wrongs, 30);
    for (const std::string& source : {c.sources[0], c.new_source}) {
      EXPECT_EQ(check(source, "acc1", "p1"), right("acc1")) << source;
    }
    EXPECT_EQ(check(c.new_source, "junk-new", "x"), c.unknown_refused ? refused : wrong);
    if (!c.key) continue;
    for (int i = 30; i < 100; ++i) ASSERT_EQ(check(c.sources[0], "junk" + std::to_string(i), "x"), wrong) << i;
    EXPECT_EQ(check(c.sources[0], "junk-more", "x"), refused);
    EXPECT_EQ(check(c.sources[0], "acc2", "p2"), right("acc2"));
    EXPECT_EQ(check(c.sources[0], "acc1", "wrong"), wrong);
    EXPECT_EQ(check(c.new_source, "junk-more", "x"), wrong);
    EXPECT_EQ(capture.log().Find("认证不存在的账号").message,
              "ntripclt-auth: 网关地址[127.0.0.71]认证不存在的账号失败次数过多, 暂停不存在账号的认证");
  }
  ConfigNtripAuthLimit(nullptr);
  EXPECT_EQ(AccountsAndBills(), rows);
}

// The password is compared byte for byte, and a stored password that is
// empty or blank never matches.
TEST_F(DBCommTest, NtripPasswordsMatchOnlyExactly) {
  Exec(
      "INSERT INTO frontend_users (FID, FPass, FState, FExpireTime) VALUES "
      "('BB001', 'bbNtrip-3333', 1, '2030-01-01 00:00:00'), ('BB002', '', 1, '2030-01-01 00:00:00'), "
      "('BB003', NULL, 1, '2030-01-01 00:00:00'), ('BB004', ' ', 1, '2030-01-01 00:00:00')");
  struct Case {
    std::string account, pass;
    bool opens;
  } cases[] = {
      {"BB001", "bbNtrip-3333", true},
      {"BB001", "BBNTRIP-3333", false},
      {"BB001", "bbntrip-3333", false},
      {"BB001", "bbNtríp-3333", false},
      {"BB001", "bbNtrip-3333 ", false},
      {"BB001", " bbNtrip-3333", false},
      {"BB001", "", false},
      {"BB002", "", false},
      {"BB002", " ", false},
      {"BB003", "", false},
      {"BB004", " ", false},
      {"BB004", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account + " [" + c.pass + "]");
    const std::string reply =
        Call("/api/web/ntripclt-auth/list", R"({"args":{"fid":")" + c.account + R"(","fpass":")" + c.pass + R"("}})")
            .body;
    EXPECT_EQ(reply, c.opens ? R"({"data":[{"fid":")" + c.account +
                                   R"(","fstate":"1","fexpiretime":"2030-01-01 00:00:00"}],"code":0})"
                             : R"({"data":[],"code":0})");
  }
}

TEST_F(DBCommTest, OwnerFiltersAndSessionTables) {
  auto sessions = [&](const std::string& user, const std::string& target, const std::string& body) {
    std::string reply =
        Call(target + (target.find('?') == std::string::npos ? "?" : "&") + "token=" + Token(user), body).body;
    auto [v, err] = NewSVFromBuf(reply);
    EXPECT_FALSE(err) << reply;
    std::string ids;
    if (auto data = v.ValueByName("data")) {
      data->Range([&](std::string_view, SuperValue& row) {
        ids += row.StringByName("fsessionid", "?");
        return true;
      });
    }
    return ids + "|" + v.StringByName("code", "?");
  };
  // the monthly table of now; a level-"9" caller sees every owner's rows
  EXPECT_EQ(sessions(admin_, "/api/web/realtime-acc-find/list", "{}"), "m2m1|0");
  EXPECT_EQ(sessions(op_, "/api/web/realtime-acc-find/list", "{}"), "m1|0");
  EXPECT_EQ(sessions(other_, "/api/web/realtime-acc-find-fuserid/list", R"({"args":{"faccid":"acc2"}})"), "m2|0");
  EXPECT_EQ(sessions(op_, "/api/web/realtime-acc-find-fuserid/list", R"({"args":{"faccid":"acc2"}})"), "|0");
  // a filter text sent by the client is never used
  EXPECT_EQ(sessions(op_, "/api/web/realtime-acc-find/list", R"({"args":{"fuseridstr":" 1=1 OR "}})"), "m1|0");
  EXPECT_EQ(sessions(op_, "/api/web/realtime-acc-find/list?args.fuseridstr=%201%3D1%20OR%20", "{}"), "m1|0");
  // the month of "starttime" as written; the shard of the account
  EXPECT_EQ(sessions(admin_, "/api/web/history-tablelist/list", R"({"args":{"starttime":"2023-12-31 10:30:00"}})"),
            "h2|0");
  EXPECT_EQ(sessions(admin_, "/api/web/history-tablelist/list", R"({"args":{"starttime":"2023-12-01 00:00:00"}})"),
            "h2h1|0");
  EXPECT_EQ(sessions(op_, "/api/web/history-tablelist/list", R"({"args":{"starttime":"2023-12-31 23:59:59"}})"), "|0");
  EXPECT_EQ(sessions(op_, "/api/web/session-find/list", R"({"args":{"flogtime":"2023-12-31 00:00:00","accid":"abc"}})"),
            "x1|0");
  EXPECT_EQ(
      sessions(other_, "/api/web/session-find/list", R"({"args":{"flogtime":"2023-12-31 00:00:00","accid":"abc"}})"),
      "|0");
  // an unreadable time names January of year 1, a table that does not exist
  EXPECT_EQ(sessions(op_, "/api/web/history-tablelist/list", R"({"args":{"starttime":"yesterday"}})"), "|-1");
}

TEST_F(DBCommTest, RateLimits) {
  std::string op = "?token=" + Token(op_);
  const std::string busy = JsonAscii(R"({"code":-1,"msg":"接口调用过于频繁"})");
  EXPECT_EQ(Call("/api/web/site_msg/list" + op, R"({"args":{"fid":"02"}})").body,
            R"({"data":[{"id":"ST02","snr":"b"}],"code":0})");
  EXPECT_EQ(Call("/api/web/site_msg/list" + op).body, busy);
  // the other kind has its own time, and other callers share the limit
  std::string lines = Call("/api/web/baseline_other/list" + op).body;
  EXPECT_EQ(
      lines,
      R"({"data":[{"flineid":"B1-R1","fprojectid":"p1","linesys":"CGRE"},{"flineid":"B2-R2","fprojectid":"p2","linesys":"CGRE"}],"code":0})");
  // each caller has its own time: another caller is served meanwhile
  EXPECT_EQ(Call("/api/web/baseline_other/list?token=" + Token(admin_)).body, lines);
  EXPECT_EQ(Call("/api/web/site_msg/list?token=" + Token(admin_)).body,
            R"({"data":[{"id":"ST01","snr":"a"},{"id":"ST02","snr":"b"}],"code":0})");
  // whatever the verb
  for (const char* verb : {"LIST", "made-up", "get", "del"}) {
    SCOPED_TRACE(verb);
    EXPECT_EQ(Call(std::string("/api/web/site_msg/") + verb + op).body, busy);
    EXPECT_EQ(Call(std::string("/api/web/baseline_other/") + verb + op).body, busy);
  }
  // once the interval has passed the next request is accepted
  ConfigDBCommRateInterval(Duration(0));
  EXPECT_EQ(Call("/api/web/site_msg/list" + op, R"({"args":{"fid":"x' OR '1'='1"}})").body, R"({"data":[],"code":0})");
}

TEST_F(DBCommTest, LineFilter) {
  std::string op = "?token=" + Token(op_);
  EXPECT_EQ(Call("/api/web/base_show_baseline/list" + op, R"({"args":{"flineid":"B2-R2","linesys":"G"}})").body,
            R"({"data":[{"flineid":"B2-R2","fbase":"B2","frove":"R2","fprojectid":"p2","linesys":"G"}],"code":0})");
  EXPECT_EQ(Call("/api/web/base_show_baseline/list" + op, R"({"args":{"fprojectid":"p1"}})").body,
            R"({"data":[{"flineid":"B1-R1","fbase":"B1","frove":"R1","fprojectid":"p1","linesys":"CGRE"}],"code":0})");
  // a quote in the value stays inside one literal; a marker's shape in it
  // is no marker of the resource
  EXPECT_EQ(Call("/api/web/base_show_baseline/list" + op, R"({"args":{"flineid":"x' OR 'a'='a"}})").body,
            R"({"data":[],"code":0})");
  EXPECT_EQ(Call("/api/web/base_show_baseline/list" + op, R"({"args":{"flineid":"$linesys$"}})").body,
            R"({"data":[],"code":0})");
}

TEST_F(DBCommTest, SystemUserPasswordsAreStoredAsDigests) {
  std::string op = "?token=" + Token(admin_);
  std::string fresh = UserId("fresh");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(
      Call("/api/web/find-user/add" + op, Sprintf(R"({"data":{"fid":"%s","fpass":"secret-1","flevel":"1"}})", fresh))
          .body,
      R"({"code":0,"upcnt":1})");
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed.find("secret-1"), std::string::npos) << printed;
  EXPECT_NE(printed.find(fresh), std::string::npos) << printed;
  EXPECT_EQ(Cell("SELECT FPass FROM sys_users WHERE FID = '" + fresh + "'"), MD5("secret-1"));
  // an update without a password leaves the stored one
  EXPECT_EQ(Call("/api/web/find-user/update" + op, Sprintf(R"({"data":{"fid":"%s","flevel":"2"}})", fresh)).body,
            R"({"code":0,"upcnt":1})");
  EXPECT_EQ(Cell("SELECT CONCAT(FPass, '/', FLevel) FROM sys_users WHERE FID = '" + fresh + "'"),
            MD5("secret-1") + "/2");
  // a password in the URL query overrides the body's and is stored as its digest too
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Call("/api/web/find-user/update" + op + "&data.fpass=url%2Dsecret",
                 Sprintf(R"({"data":{"fid":"%s","fpass":"body-secret"}})", fresh))
                .body,
            R"({"code":0,"upcnt":1})");
  printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed.find("secret"), std::string::npos) << printed;
  EXPECT_EQ(Cell("SELECT FPass FROM sys_users WHERE FID = '" + fresh + "'"), MD5("url-secret"));
}

// A password change, here an operator's through the API itself, ends the
// caller's tokens made before it once the user cache has loaded the new
// row; a token made after it names the caller again.
TEST_F(DBCommTest, APasswordChangeEndsTheTokensMadeBeforeIt) {
  testing::ManualClock clock(Time::Now());
  testing::UserCacheClockScope on_clock(clock);
  const std::string list = "/api/web/diff_account_manage/list?token=";
  const std::string own = Sprintf(
      R"({"data":[{"fid":"acc1","fstate":"1","fexpiretime":"2030-01-01 00:00:00","fowneruserid":"%s"}],"code":0})",
      op_);
  const std::string before = Token(op_);
  EXPECT_EQ(Call(list + before).body, own);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Call("/api/web/find-user/update?token=" + Token(admin_),
                 Sprintf(R"({"data":{"fid":"%s","fpass":"changed"}})", op_))
                .body,
            R"({"code":0,"upcnt":1})");
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_EQ(Call(list + before).body, own);
  clock.Advance(kSecond * 11);
  EXPECT_EQ(Call(list + before).body, kLoginAgain);
  EXPECT_EQ(Call(list + Token(op_)).body, own);
}

// The digest goes on the password whatever its spelling, whether it comes in
// "data", in a flat body or in the URL, on every write verb; standard output
// shows neither the password nor its digest.
TEST_F(DBCommTest, SystemUserPasswordDigestInEverySpellingAndVerb) {
  const std::string admin = "?token=" + Token(admin_);
  const std::string a = UserId("dig-a"), b = UserId("dig-b"), c = UserId("dig-c");
  struct Case {
    std::string verb_query, body, fid, secret;
  };
  const Case cases[] = {
      {"add", Sprintf(R"({"data":{"fid":"%s","FPass":"s-add-1","flevel":"1"}})", a), a, "s-add-1"},
      {"add", Sprintf(R"({"fid":"%s","FPASS":"s-add-2","flevel":"1"})", b), b, "s-add-2"},
      {"update&data.FPASS=s-upd-url", Sprintf(R"({"data":{"fid":"%s","fpass":"s-upd-lost"}})", a), a, "s-upd-url"},
      {"update", Sprintf(R"({"data":{"fid":"%s","fPass":"s-upd-body"}})", a), a, "s-upd-body"},
      {"update", Sprintf(R"({"fid":"%s","FPass":"s-upd-flat"})", b), b, "s-upd-flat"},
      {"exupdate", Sprintf(R"({"data":{"fid":"%s","FPASS":"s-ex-1"}})", a), a, "s-ex-1"},
      {"exupdate", Sprintf(R"({"data":{"fid":"%s","fpass":"s-ex-2","flevel":"1"}})", c), c, "s-ex-2"},
      {"exupdate&data.FPass=s-ex-url", Sprintf(R"({"data":{"fid":"%s"}})", c), c, "s-ex-url"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.verb_query + " " + k.body);
    std::string verb = k.verb_query.substr(0, k.verb_query.find('&'));
    std::string query = k.verb_query.size() > verb.size() ? k.verb_query.substr(verb.size()) : "";
    ::testing::internal::CaptureStdout();
    std::string got = Call("/api/web/find-user/" + verb + admin + query, k.body).body;
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, R"({"code":0,"upcnt":1})");
    EXPECT_EQ(Cell("SELECT FPass FROM sys_users WHERE FID = '" + k.fid + "'"), MD5(k.secret));
    EXPECT_EQ(printed.find(k.secret), std::string::npos) << printed;
    EXPECT_EQ(printed.find(MD5(k.secret)), std::string::npos) << printed;
    EXPECT_NE(printed.find(k.fid), std::string::npos) << printed;
  }
}

// A write that fails is logged with its statement and error, but no value
// of a password column, in clear or as digest.
TEST_F(DBCommTest, AFailedWritesLogLineHoldsNoPassword) {
  testing::LogCapture capture;
  ::testing::internal::CaptureStdout();
  // both rows exist already: the inserts fail on their keys
  EXPECT_TRUE(Call("/api/web/find-user/add?token=" + Token(admin_),
                   Sprintf(R"({"data":{"fid":"%s","fpass":"sys-secret","flevel":"1"}})", op_))
                  .body.starts_with(R"({"code":-1,"errcode":504,)"));
  EXPECT_TRUE(Call("/api/web/diff_account_manage/add?token=" + Token(admin_),
                   R"({"data":{"fid":"acc1","fpass":"ntrip-secret"}})")
                  .body.starts_with(R"({"code":-1,"errcode":504,)"));
  (void)::testing::internal::GetCapturedStdout();
  int lines = 0;
  for (const auto& line : capture.log().lines()) {
    if (!line.message.starts_with("sql:")) continue;
    ++lines;
    EXPECT_EQ(line.type, "DB");
    EXPECT_NE(line.message.find("INSERT INTO"), std::string::npos) << line.message;
    for (const std::string& secret : {std::string("sys-secret"), MD5("sys-secret"), std::string("ntrip-secret")}) {
      EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
    }
  }
  EXPECT_EQ(lines, 2);
}

TEST_F(DBCommTest, OnlyLevelNineCallersWriteSystemUsers) {
  const std::string denied = R"({"code":-1,"msg":"\u65E0\u6743\u4FEE\u6539\u7CFB\u7EDF\u7528\u6237!"})";
  std::string op = "?token=" + Token(op_);
  const std::string phone = UserId("13900000000");
  Exec(Sprintf("INSERT INTO sys_users (FID, FName) VALUES ('%s', 'nick')", phone));
  for (const std::string& caller : {op_, phone}) {
    // every verb, and the record in "data", flat or in the URL
    const std::string roads[][2] = {
        {"", Sprintf(R"({"data":{"fid":"%s","flevel":"9"}})", caller)},
        {"", Sprintf(R"({"fid":"%s","FLEVEL":"9"})", caller)},
        {"&data.fid=" + caller + "&data.flevel=9", "{}"},
        {"&__type=1&data.flevel=9", Sprintf(R"({"data":{"fid":"%s"}})", caller)},
    };
    for (const char* verb : {"add", "update", "exupdate", "del"}) {
      for (const auto& [query, body] : roads) {
        SCOPED_TRACE(caller + " " + verb + query + " " + body);
        EXPECT_EQ(Call(std::string("/api/web/find-user/") + verb + "?token=" + Token(caller) + query, body).body,
                  denied);
      }
    }
  }
  EXPECT_EQ(Cell("SELECT FLevel FROM sys_users WHERE FID = '" + op_ + "'"), "1");
  EXPECT_EQ(Cell("SELECT CONCAT(COUNT(*), '/', MAX(FLevel)) FROM sys_users WHERE FID = '" + phone + "'"), "1/");
  // every caller reads its own row
  EXPECT_NE(Call("/api/web/find-user/list" + op + "&args.fid=" + op_).body.find(op_), std::string::npos);
}

// System users are the operators and the customers alike: a caller below
// level "9" reads its own row only, whatever the verb or the arguments say;
// a level-"9" caller reads them all.
TEST_F(DBCommTest, SystemUserReadsShowACallerBelowNineOnlyItsOwnRow) {
  const std::string op = "token=" + Token(op_);
  const std::string own = Sprintf(R"({"data":[{"fid":"%s","flevel":"1"}],"code":0})", op_);
  const std::string own_row = Sprintf(R"({"data":{"fid":"%s","flevel":"1"},"code":0})", op_);
  const std::string no_rows = R"({"data":[],"code":0})";
  struct Case {
    std::string verb_query, body, want;
  };
  const Case cases[] = {
      {"list", "{}", own},
      {"", "{}", own},
      {"LIST", "{}", own},
      {"made-up", "{}", own},
      {"list?args.fid=" + admin_, "{}", no_rows},
      {"list", Sprintf(R"({"args":{"fid":"%s"}})", other_), no_rows},
      {"list", R"({"args":{"fid":"%' OR '1'='1"}})", no_rows},
      {"list", R"({"args":{"__fixed":["1 = 1 OR 1 = 1"]}})", own},
      {"get", "{}", own_row},
      {"get", R"([{"fid":"x"}])", own_row},
      {"get", Sprintf(R"({"fid":"%s"})", admin_), R"({"data":{},"code":0})"},
      {"list?page=1&pagesize=5", "{}", R"({"allcount":1,)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb_query + " " + c.body);
    std::string target = "/api/web/find-user/" + c.verb_query;
    target += (target.find('?') == std::string::npos ? "?" : "&") + op;
    std::string got = Call(target, c.body).body;
    EXPECT_TRUE(got.starts_with(c.want)) << got;
    EXPECT_EQ(got.find(admin_), std::string::npos) << got;
    EXPECT_EQ(got.find(other_), std::string::npos) << got;
  }
  std::string all = Call("/api/web/find-user/list?token=" + Token(admin_)).body;
  for (const std::string& id : {admin_, op_, other_}) EXPECT_NE(all.find(id), std::string::npos) << all;
}

// The casters' password check is an outside service's route: with an
// internal key set it takes only requests that carry the key, and refuses
// the others before any query or count. Its replies carry no cross-origin
// headers, with the setting or without.
TEST_F(DBCommTest, NtripPasswordChecksTakeTheInternalKey) {
  const std::string right = R"({"data":[{"fid":"acc1","fstate":"1","fexpiretime":"2030-01-01 00:00:00"}],"code":0})";
  auto check = [&](const std::string& query, const std::string& body = "{}") {
    return Call("/api/web/ntripclt-auth/list?args.fid=acc1&" + query, body);
  };
  HttpReply open = check("args.fpass=p1");
  EXPECT_EQ(open.body, right);
  EXPECT_EQ(open.Header("access-control-allow-origin"), "");
  EXPECT_EQ(Call("/api/web/gw-session-heart/list").Header("access-control-allow-origin"), "*");

  ConfigDBCommInternalKey("k3y-of-the-operator");
  struct Case {
    std::string query, body;
    bool served;
  };
  const Case cases[] = {
      {"args.fpass=p1", "{}", false},
      {"args.fpass=p1&internal-key=", "{}", false},
      {"args.fpass=p1&internal-key=k3y", "{}", false},
      {"args.fpass=p1", R"({"internal-key":"k3y-of-the-operatoR"})", false},
      {"args.fpass=p1&token=" + Token(admin_), "{}", false},
      {"args.fpass=p1&internal-key=k3y-of-the-operator", "{}", true},
      {"args.fpass=p1", R"({"internal-key":"k3y-of-the-operator"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + " " + c.body);
    HttpReply r = check(c.query, c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.served ? right : kLoginAgain);
    EXPECT_EQ(r.Header("access-control-allow-origin"), "");
  }
  // refused checks count no failure against the account
  for (int i = 0; i < 12; ++i) EXPECT_EQ(check("args.fpass=guess" + std::to_string(i)).body, kLoginAgain) << i;
  EXPECT_EQ(check("args.fpass=p1&internal-key=k3y-of-the-operator").body, right);
  // the key is asked of this resource only
  EXPECT_NE(Call("/api/web/gw-session-heart/list").body.find("\"code\":0"), std::string::npos);
}

// A browser's preflight carries no credentials and its URL may hold a whole
// request: it is answered with the headers alone and runs nothing.
TEST_F(DBCommTest, PreflightsRunNothing) {
  const std::string admin = "token=" + Token(admin_);
  const std::string fresh = UserId("preflight");
  struct Case {
    std::string target;
    bool cross_origin;
  };
  const Case cases[] = {
      {"/api/web/find-user/add?" + admin + "&data.fid=" + fresh + "&data.fpass=x&data.flevel=9", true},
      {"/api/web/diff_account_manage/del?" + admin + "&data.fid=acc1", true},
      {"/api/web/diff_account_manage/list", true},
      {"/api/web/diff_account_manage?" + admin, true},
      {"/api/web/site_msg/list?" + admin, true},
      {"/api/web/ntripclt-auth/list?args.fid=acc1&args.fpass=wrong", false},
  };
  for (int round = 0; round < 11; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.target);
      HttpReply r = RawRequest(server_->port(), "OPTIONS", c.target);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.Header("access-control-allow-origin"), c.cross_origin ? "*" : "");
      EXPECT_EQ(r.Header("access-control-allow-methods"), c.cross_origin ? "POST, GET, OPTIONS, DELETE" : "");
    }
  }
  EXPECT_EQ(Cell("SELECT COUNT(*) FROM sys_users WHERE FID = '" + fresh + "'"), "0");
  EXPECT_EQ(Cell("SELECT COUNT(*) FROM frontend_users WHERE FID = 'acc1'"), "1");
  // neither the rate limit nor the password count saw them
  EXPECT_EQ(Call("/api/web/site_msg/list?" + admin).body,
            R"({"data":[{"id":"ST01","snr":"a"},{"id":"ST02","snr":"b"}],"code":0})");
  EXPECT_EQ(Call("/api/web/ntripclt-auth/list?args.fid=acc1&args.fpass=p1").body,
            R"({"data":[{"fid":"acc1","fstate":"1","fexpiretime":"2030-01-01 00:00:00"}],"code":0})");
}

// Where a resource runs is its definition's and the route's choice: only a
// level-"9" caller may name another database or data source.
TEST_F(DBCommTest, OnlyLevelNineCallersChooseWhereAResourceRuns) {
  const std::string op = "token=" + Token(op_);
  const std::string own_list = Sprintf(
      R"({"data":[{"fid":"acc1","fstate":"1","fexpiretime":"2030-01-01 00:00:00","fowneruserid":"%s"}],"code":0})",
      op_);
  struct Case {
    std::string verb_query, body;
  };
  const Case cases[] = {
      {"list?__dbname=mysql", "{}"},
      {"list", R"({"__dbname":"mysql"})"},
      {"list", R"({"__dbname":"information_schema","args":{}})"},
      {"list?__datasource=nosuch", "{}"},
      {"list", R"({"__datasource":"nosuch"})"},
      {"list?datasourceid=nosuch", "{}"},
      {"list", R"({"datasourceid":"nosuch","__dbname":"mysql"})"},
      {"made-up?__dbname=mysql&__datasource=nosuch", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb_query + " " + c.body);
    std::string target = "/api/web/diff_account_manage/" + c.verb_query;
    target += (target.find('?') == std::string::npos ? "?" : "&") + op;
    EXPECT_EQ(Call(target, c.body).body, own_list);
  }
  // writes and open resources alike
  EXPECT_EQ(Call("/api/web/diff_account_manage/update?__dbname=mysql&" + op,
                 R"({"data":{"fid":"acc1","fpass":"p5"},"__datasource":"nosuch"})")
                .body,
            R"({"code":0,"upcnt":1})");
  EXPECT_EQ(Cell("SELECT FPass FROM frontend_users WHERE FID = 'acc1'"), "p5");
  EXPECT_EQ(Call("/api/web/ntripclt-auth/list?args.fid=acc1&args.fpass=p5&__dbname=mysql&__datasource=nosuch").body,
            R"({"data":[{"fid":"acc1","fstate":"1","fexpiretime":"2030-01-01 00:00:00"}],"code":0})");

  // a level-"9" caller's choice holds
  const std::string admin = "token=" + Token(admin_);
  for (const char* query : {"__dbname=information_schema", "__datasource=nosuch"}) {
    SCOPED_TRACE(query);
    std::string got = Call(std::string("/api/web/diff_account_manage/list?") + query + "&" + admin).body;
    EXPECT_NE(got.find("\"code\":-1"), std::string::npos) << got;
  }
  std::string got = Call("/api/web/diff_account_manage/LIST?__datasource=gnss&" + admin).body;
  EXPECT_NE(got.find("acc2"), std::string::npos) << got;
}

// The open station lists of the casters' gateways read the tables as the
// shipped schema makes them.
TEST_F(DBCommTest, OpenStationListsReadTheShippedSchema) {
  {
    auto conn = Connect();
    ASSERT_NE(conn, nullptr);
    MustExecFile(*conn, testing::StationSchemaFile());
    EXPECT_TRUE(conn->Close().ok());
  }
  Exec(
      "INSERT INTO sys_config (FID, FTypeID, fcaption, FConfType) "
      "VALUES ('C01', 'VRS', 'north', '1'), ('C01-ALG', 'VRS', 'north alg', '0')");
  Exec(
      "INSERT INTO caster_ntripsvr (FID, FMountPoint, FRegion, fantnam) "
      "VALUES ('A1', 'STA1', '#P01#', 'TRM59800.00'), ('A2', 'STA2', '#P02#', 'LEIAR25')");
  struct Case {
    std::string target, want;
  };
  const Case cases[] = {
      {"/api/web/Region-Conf-list/list",
       R"({"data":[{"fid":"C01","fcaption":"north","fconftype":"1"},{"fid":"C01-ALG","fcaption":"north alg","fconftype":"0"}],"code":0})"},
      {"/api/web/Region-Conf-list/list?args.fconftype=0",
       R"({"data":[{"fid":"C01-ALG","fcaption":"north alg","fconftype":"0"}],"code":0})"},
      {"/api/web/vrs-FAntnam/list",
       R"({"data":[{"fmountpoint":"STA1","fantnam":"TRM59800.00"},{"fmountpoint":"STA2","fantnam":"LEIAR25"}],"code":0})"},
      {"/api/web/vrs-FAntnam/list?args.fmountpoint=STA2",
       R"({"data":[{"fmountpoint":"STA2","fantnam":"LEIAR25"}],"code":0})"},
      {"/api/web/Belong-Subnet-conf/list?args.fregion=%23P01%23",
       R"({"data":[{"fmountpoint":"STA1","fregion":"#P01#"}],"code":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(Call(c.target).body, c.want);
  }
}

// The resource server: a file, a failure page, a body that is no resource file.
class ResUpdateTest : public DBCommTest {
 protected:
  void SetUp() override {
    DBCommTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    res_server_ = std::make_unique<TestServer>([this](ResponseWriter& w, HttpRequest& r) {
      last_query_ = r.raw_query;
      ++hits_;
      if (mode_ == "held") {
        // A slow server: the file comes when the test lets it go.
        std::unique_lock lock(gate_mu_);
        gate_cv_.wait(lock, [&] { return !held_; });
        w.Write(R"({"list":[{"id":"only","conf":{"$sel":{"sql":"select 1 as one"}}}]})");
      } else if (mode_ == "file") {
        w.Write(R"({"list":[{"id":"only","conf":{"$sel":{"sql":"select 1 as one"}}}]})");
      } else if (mode_ == "500") {
        w.WriteHeader(500);
        w.Write("<html>broken</html>");
      } else {
        w.Write("<html>not a resource file</html>");
      }
    });
  }
  void TearDown() override {
    Release();
    DBCommTest::TearDown();
  }
  std::string Update() { return Call("/api/sys/res/update").body; }
  void Release() {
    {
      std::lock_guard lock(gate_mu_);
      held_ = false;
    }
    gate_cv_.notify_all();
  }
  std::string mode_;
  std::string last_query_;
  std::atomic<int> hits_{0};
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  bool held_ = true;  // guarded by gate_mu_
  std::unique_ptr<TestServer> res_server_;
};

TEST_F(ResUpdateTest, EachBehaviourOfTheResourceServer) {
  std::string file = dir_.path() + "/app.res";
  std::string before = ReadFileData(file).value;
  std::string token = "?token=" + Token(op_);
  ConfigDBCommRes(DBCommResURL("127.0.0.1:" + std::to_string(res_server_->port()), "tk123"), file);
  struct Case {
    std::string mode, want;
  };
  const Case cases[] = {
      {"500", R"({"code":-1,"msg":"500 Internal Server Error"})"},
      {"html", "{\"code\":-1,\"msg\":"},  // the reader's message follows
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    mode_ = c.mode;
    std::string got = Update();
    EXPECT_TRUE(got.starts_with(c.want)) << got;
    EXPECT_EQ(ReadFileData(file).value, before);
    std::string heart = Call("/api/web/gw-session-heart/list").body;
    EXPECT_NE(heart.find("\"code\":0"), std::string::npos) << heart;
  }
  EXPECT_EQ(last_query_, "id=xarnet&accesstoken=tk123&action=pack&projectid=zub-vrs&uuid=");

  mode_ = "file";
  EXPECT_EQ(Update(), R"({"code":0,"n":1})");
  EXPECT_EQ(Call("/api/web/only/list" + token).body, R"({"data":[{"one":"1"}],"code":0})");
  EXPECT_EQ(Call("/api/web/gw-session-heart/list").body,
            JsonAscii(R"({"code":-1,"errcode":503,"msg":"无法找到对应的数据资源[gw-session-heart]"})"));
  EXPECT_NE(ReadFileData(file).value.find("\"only\""), std::string::npos);

  // a closed port keeps what was loaded
  int port = res_server_->port();
  res_server_.reset();
  ConfigDBCommRes(DBCommResURL("127.0.0.1:" + std::to_string(port), "tk123"), file);
  std::string got = Update();
  EXPECT_TRUE(got.starts_with("{\"code\":-1,\"msg\":")) << got;
  EXPECT_EQ(got.find("tk123"), std::string::npos) << got;
  EXPECT_EQ(Call("/api/web/only/list" + token).body, R"({"data":[{"one":"1"}],"code":0})");
}

TEST_F(ResUpdateTest, OneDownloadAtATimeAndTheOthersAnswerAtOnce) {
  mode_ = "held";
  ConfigDBCommRes(DBCommResURL("127.0.0.1:" + std::to_string(res_server_->port()), "tk"), dir_.path() + "/app.res");
  constexpr int kCalls = 20;
  std::vector<std::string> replies(kCalls);
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] {
      replies[i] = Update();
      ++answered;
    });
  }
  struct Joiner {
    std::function<void()> release;
    std::vector<std::thread>& threads;
    ~Joiner() {
      release();
      for (auto& th : threads) th.join();
    }
  } joiner{[this] { Release(); }, callers};

  // While the one download is held by the slow server, every other call has
  // its answer, and other routes are served. The others can all be answered
  // before the one download has reached the server, so both are waited for.
  (void)testing::AwaitTrueWithin(  // the checks below say it
      std::chrono::seconds(60), [&] { return answered.load() >= kCalls - 1 && hits_.load() >= 1; },
      std::chrono::milliseconds(10));
  ASSERT_EQ(answered.load(), kCalls - 1);
  EXPECT_EQ(hits_.load(), 1);
  std::string heart = Call("/api/web/gw-session-heart/list").body;
  EXPECT_NE(heart.find("\"code\":0"), std::string::npos) << heart;
  EXPECT_EQ(answered.load(), kCalls - 1);

  Release();
  for (auto& th : callers) th.join();
  callers.clear();
  // The route writes its replies in UTF-8 as they stand.
  const std::string busy = R"({"code":-1,"msg":"资源更新正在进行中,请稍后再试"})";
  EXPECT_EQ(std::count(replies.begin(), replies.end(), busy), kCalls - 1);
  EXPECT_EQ(std::count(replies.begin(), replies.end(), R"({"code":0,"n":1})"), 1);
  EXPECT_EQ(hits_.load(), 1);
  // The next update downloads again.
  EXPECT_EQ(Update(), R"({"code":0,"n":1})");
  EXPECT_EQ(hits_.load(), 2);
}

// The download is the operator's: with an internal key set only a request
// carrying it fetches the file, the others get the empty response; a
// preflight fetches nothing.
TEST_F(ResUpdateTest, TheUpdateTakesTheInternalKey) {
  mode_ = "file";
  ConfigDBCommRes(DBCommResURL("127.0.0.1:" + std::to_string(res_server_->port()), "tk"), dir_.path() + "/app.res");
  const std::string loaded = R"({"code":0,"n":1})";
  HttpReply pre = RawRequest(server_->port(), "OPTIONS", "/api/sys/res/update");
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.Header("access-control-allow-origin"), "");

  ConfigDBCommInternalKey("k3y-of-the-operator");
  struct Case {
    std::string query, body;
  };
  const Case refused[] = {
      {"", "{}"},
      {"?internal-key=", "{}"},
      {"?internal-key=k3y", "{}"},
      {"", R"({"internal-key":"K3Y-of-the-operator"})"},
      {"?token=" + Token(admin_), "{}"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.query + " " + c.body);
    HttpReply r = Call("/api/sys/res/update" + c.query, c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(hits_.load(), 0);
  EXPECT_TRUE(GetDBRes("find-user").has_value());
  EXPECT_EQ(Call("/api/sys/res/update?internal-key=k3y-of-the-operator").body, loaded);
  EXPECT_EQ(Call("/api/sys/res/update", R"({"internal-key":"k3y-of-the-operator"})").body, loaded);
  EXPECT_EQ(hits_.load(), 2);

  ConfigDBCommInternalKey(std::nullopt);
  EXPECT_EQ(Update(), loaded);
  EXPECT_EQ(hits_.load(), 3);
}

TEST_F(ResUpdateTest, StartUpFetchesAMissingFileAndMountsTheRoutes) {
  TempDir fresh;
  std::string file = fresh.path() + "/app.res";
  mode_ = "file";
  ConfigDBCommRes(DBCommResURL("127.0.0.1:" + std::to_string(res_server_->port()), "tk"), file);
  CheckLocalResFile();
  EXPECT_TRUE(FileIsExists(file));
  EXPECT_TRUE(GetDBRes("only").has_value());
  // an existing file is not fetched again at start-up
  mode_ = "500";
  last_query_.clear();
  CheckLocalResFile();
  EXPECT_EQ(last_query_, "");
  EXPECT_TRUE(GetDBRes("only").has_value());

  CheckDefaultHttpServeMux();
  // The default table lives for the process: a repeat finds the routes of
  // the first run there, and a second registration is refused.
  static bool registered = false;
  if (!registered) {
    ASSERT_FALSE(RegisterDBCommFunc());
    registered = true;
  } else {
    EXPECT_EQ(RegisterDBCommFunc().message(), "route registered twice: /api/sys/res/update");
  }
  EXPECT_NE(DefaultHttpHandleMap()->match("/api/web/only/list"), nullptr);
  EXPECT_NE(DefaultHttpHandleMap()->match("/api/sys/res/update"), nullptr);
}

}  // namespace
}  // namespace gnss
