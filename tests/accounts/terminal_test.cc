/*
 * Checks the account helpers with tables of inputs and results, then the account route against a
 * real database. The helper tests cover day arithmetic, package labels and message templates. The
 * route tests add accounts through the fixture, post a JSON body whose num_judge picks a group and
 * num the work in it, and compare both the reply and the stored rows. Many cases share rows and
 * run in order, so a case may depend on what the one before it left behind.
 */
#include "accounts/terminal.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "accounts/terminal_fixture.h"
#include "data/data_source.h"
#include "data/super_value.h"
#include "foundation/time_helpers.h"
#include "support/capture_fd.h"
#include "support/log_capture.h"
#include "support/package_labels.h"
#include "support/route_call.h"

namespace gnss {
namespace {

using testing::FailureReply;
using testing::HttpReply;
using testing::JsonAscii;
using testing::kOkReply;

// The count is a number of calendar days and the time of day is kept: 2023-03-01 08:30:00 plus 360
// days crosses into the leap year and gives 2024-02-24 08:30:00. A base that is not a full valid
// date and time, or a result that cannot be represented, returns the base unchanged instead of an
// error.
TEST(MergeDate, AddsWholeDaysOnTheWallClock) {
  // In Central European zones the clocks go forward half an hour after this moment. Adding 48
  // hours would then give 02:30 on the 31st, so the expected 01:30 pins day arithmetic on the wall
  // clock.
  const Time now = Time::FromCivil(2026, 3, 29, 1, 30, 0, 0, Zone::Local());
  const Clock clock = [now] { return now; };
  struct Case {
    std::string base, count, want;
  } cases[] = {
      {"2024-02-28 23:59:58", "1", "2024-02-29 23:59:58"},
      {"2023-03-01 08:30:00", "360", "2024-02-24 08:30:00"},
      {"2024-01-31 10:00:00", "90", "2024-04-30 10:00:00"},
      {"2024-12-31 23:59:58", "7", "2025-01-07 23:59:58"},
      {"2100-01-01 23:59:58", "1", "2100-01-02 23:59:58"},
      {"2024-03-01 00:00:00", "-1", "2024-02-29 00:00:00"},
      {"2024-03-01 00:00:00", "+2", "2024-03-03 00:00:00"},
      // No number counts 0 days.
      {"2024-03-01 00:00:00", "abc", "2024-03-01 00:00:00"},
      {"2024-03-01 00:00:00", "", "2024-03-01 00:00:00"},
      {"2024-03-01 00:00:00", "1.5", "2024-03-01 00:00:00"},
      // The empty base is the clock's local time.
      {"", "0", "2026-03-29 01:30:00"},
      {"", "2", "2026-03-31 01:30:00"},
      // Any other base stays as it is.
      {"2024-12-31 08:00:00 23:59:58", "1", "2024-12-31 08:00:00 23:59:58"},
      {"2024-02-30 00:00:00", "1", "2024-02-30 00:00:00"},
      {"2024-12-31", "1", "2024-12-31"},
      {"9999-12-31 00:00:00", "1", "9999-12-31 00:00:00"},
      {"2024-01-01 00:00:00", "99999999999", "2024-01-01 00:00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(merge_date(c.base, c.count, clock), c.want) << c.base << " + " << c.count;
}

// A label must match to the byte: a space inside or after it, or a unit without a number, yields
// no value, not 0 days.
TEST(PackageLabelDays, KnowsTheNineLabelsExactly) {
  for (const testing::PackageLabel& p : testing::kPackageLabels)
    EXPECT_EQ(PackageLabelDays(p.label), p.days) << p.label;
  // The bare month unit matters beyond this test: account a3 in the activation test stores it and
  // gets an expiry equal to the activation time, that is, no days added.
  for (const std::string label : {"月", "", "1 年", "4年", "1年 "}) {
    EXPECT_EQ(PackageLabelDays(label), std::nullopt) << label;
  }
}

// The three replacements run one after another over the whole text, so their order shows in the
// result. An id of "x$pass$" ends as "xP" because the password step comes later, while a password
// of "$id$" stays as it is because the id step is over. A placeholder without its closing dollar
// sign is plain text.
TEST(FillAccountMessage, ReplacesIdThenPassThenExpiry) {
  struct Case {
    std::string templ, id, pass, exp, want;
  } cases[] = {
      {"账号:$id$\n密码:$pass$\n到期时间:$exptime$", "T001", "1234", "2027-01-01 00:00:00",
       "账号:T001\n密码:1234\n到期时间:2027-01-01 00:00:00"},
      {"$id$/$id$ $pass$$pass$", "a", "b", "", "a/a bb"},
      {"no placeholders", "a", "b", "c", "no placeholders"},
      {"", "a", "b", "c", ""},
      // A value holding a later placeholder is replaced by the later step.
      {"$id$|$pass$", "x$pass$", "P", "", "xP|P"},
      {"$pass$", "I", "$id$", "", "$id$"},
      {"$exptime", "a", "b", "c", "$exptime"},
  };
  for (const Case& c : cases) EXPECT_EQ(FillAccountMessage(c.templ, c.id, c.pass, c.exp), c.want) << c.templ;
}

// The "fid" of each row of the reply's "list"; a marker when there is none.
std::set<std::string> Ids(const std::string& body) {
  auto [reply, err] = NewSVFromBuf(body);
  // The markers make a failed comparison show what came back, and keep a reply without a list
  // distinct from an empty list.
  if (err) return {"<no json>"};
  std::optional<SuperValue> list = reply.ValueByName("list");
  if (!list || !list->IsArray()) return {"<no list>"};
  std::set<std::string> ids;
  // A set compares membership alone: row order is ignored and a repeated fid collapses into one.
  for (int64_t i = 0; i < list->Length(); ++i) ids.insert(list->ValueByIndex(i)->StringByName("fid", "<none>"));
  return ids;
}

using TerminalRouteTest = testing::TerminalTest;

// An account must pass three filters to be listed: owner, expiry and the list's own choice of
// state or package unit. The expiries are set relative to the database server's clock, not to
// SetNow.
TEST_F(TerminalRouteTest, ListsHoldTheCallersUnexpiredAccountsByStateAndUnit) {
  const std::string later = "NOW() + INTERVAL 1 DAY";
  // In the ids the letter is the package unit (day, month, year) and the digit the FState. The n,
  // old and x rows are the exceptions: no package, expired, and another owner's.
  AddAccount("d1", caller_, "1", later, "'1天'");
  AddAccount("d0", caller_, "0", later, "'7天'");
  AddAccount("m1", caller_, "1", later, "'3个月'");
  AddAccount("m0", caller_, "0", later, "'月'");  // a bare unit after a renewal
  AddAccount("y1", caller_, "1", later, "'1年'");
  AddAccount("y0", caller_, "0", later, "'5年'");
  AddAccount("n0", caller_, "0", later, "NULL");
  AddAccount("old0", caller_, "0", "NOW() - INTERVAL 1 SECOND", "'1天'");
  AddAccount("old1", caller_, "1", "NOW() - INTERVAL 1 DAY", "'1年'");
  AddAccount("x1", other_, "1", later, "'1年'");
  // The numbers run in blocks of three: 1 to 3 take all, active and inactive accounts; 4 to 6 take
  // one unit in either state; 7 to 9 are active by unit and 10 to 12 inactive by unit. So n0,
  // which has no unit, shows in 1 and 3 alone, and m0's bare unit still counts as months.
  struct Case {
    int num;
    std::set<std::string> want;
  } cases[] = {
      {1, {"d1", "d0", "m1", "m0", "y1", "y0", "n0"}},
      {2, {"d1", "m1", "y1"}},
      {3, {"d0", "m0", "y0", "n0"}},
      {4, {"d1", "d0"}},
      {5, {"m1", "m0"}},
      {6, {"y1", "y0"}},
      {7, {"d1"}},
      {8, {"m1"}},
      {9, {"y1"}},
      {10, {"d0"}},
      {11, {"m0"}},
      {12, {"y0"}},
  };
  for (const Case& c : cases) {
    HttpReply r = Post(caller_, R"({"num_judge":1,"num":)" + std::to_string(c.num) + "}");
    EXPECT_EQ(r.status, 200) << c.num;
    EXPECT_EQ(Ids(r.body), c.want) << c.num << ": " << r.body;
    // The opening brace of a row is part of the prefix, so an empty list would fail here as well;
    // "code" must follow the list.
    EXPECT_TRUE(r.body.starts_with(R"({"list":[{)")) << c.num << ": " << r.body;
    EXPECT_TRUE(r.body.ends_with(R"(}],"code":0})")) << c.num << ": " << r.body;
  }
  // Whole rows, NULL cells left out.
  HttpReply one = Post(caller_, R"({"num_judge":1,"num":10})");
  // List 10 holds just d0, so the reply can be compared as text. The expiry depends on NOW(),
  // which is why the check is split around it.
  EXPECT_TRUE(
      one.body.starts_with(R"({"list":[{"fid":"d0","fpass":"p-d0","fstate":0,"fstarttime":"2023-01-01 00:00:00",)"
                           R"("fexpiretime":")"))
      << one.body;
  // Here "fowneruserid" follows "fip" directly: the NULL FSimNo between them is left out, not
  // written as null.
  EXPECT_NE(one.body.find(R"("fip":")" + JsonAscii("7天") + R"(","fowneruserid":")" + caller_ + R"("}],"code":0})"),
            std::string::npos)
      << one.body;
  // The numbers are read from the URL query before the body.
  EXPECT_EQ(Ids(Post(caller_, R"({"num_judge":1,"num":12})", "&num=7").body), std::set<std::string>{"d1"});
  // Quoted numbers in the body select a list just as bare ones do.
  EXPECT_EQ(Ids(Post(caller_, R"({"num_judge":"1","num":"9"})").body), std::set<std::string>{"y1"});
}

// An unknown num is an error in group 1, but in groups 2 and 3 a num belonging to the other group
// gets the plain success and does nothing, as does a missing or unknown group.
TEST_F(TerminalRouteTest, FixedRepliesOfTheDispatch) {
  // The caller owns expired accounts and the other customer a live one, so a list that ignored
  // either expiry or owner would return a row instead of the empty reply.
  AddAccount("e1", caller_, "0", "NOW() - INTERVAL 1 DAY", "'1年'");
  AddAccount("e2", caller_, "1", "NOW() - INTERVAL 1 DAY", "'3个月'");
  AddAccount("o1", other_, "0", "NOW() + INTERVAL 1 DAY", "'1年'");
  const std::string bad_num = FailureReply("Requestnum请求数异常！");
  // An empty result has its own code 16, apart from the -1 of failures.
  const std::string none = R"({"code":16,"msg":")" + JsonAscii("未查询到！") + R"("})";
  struct Case {
    std::string name, body, want;
  } cases[] = {
      {"every account expired", R"({"num_judge":1,"num":1})", none},
      {"an expired account is in no list, not even 3", R"({"num_judge":1,"num":3})", none},
      {"list 0", R"({"num_judge":1,"num":0})", bad_num},
      {"list 13", R"({"num_judge":1,"num":13})", bad_num},
      {"list without num", R"({"num_judge":1})", bad_num},
      {"group 2, renewal's number", R"({"num_judge":2,"num":34,"data":{"terminal_id":"e1","index":"5"}})", kOkReply},
      {"group 3, activation's number", R"({"num_judge":3,"num":33,"current_id":"e1"})", kOkReply},
      {"no group", R"({"num":1})", kOkReply},
      {"group 4", R"({"num_judge":4,"num":1})", kOkReply},
  };
  for (const Case& c : cases) {
    HttpReply r = Post(caller_, c.body);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, c.want) << c.name;
  }
  // The first nine characters cover the password, the state and the start of the expiry year; the
  // rest varies with NOW(). State 0 shows that activation's number in group 3 did not activate e1.
  EXPECT_EQ(Account("e1").substr(0, 9), "p-e1|0|20") << Account("e1");
  // Renewal's number in group 2 left no bill row either.
  EXPECT_EQ(Bills("e1"), "");
  // The gate answers for a request without a token; the handler never runs.
  HttpReply r = testing::ServeRoute(TerminalRoutes()[0], "POST", "", R"({"num_judge":1,"num":1})", env_);
  EXPECT_NE(r.body.find(R"("errcode":10002)"), std::string::npos) << r.body;
}

// The account is looked up together with its owner, so another customer's account gets the same
// reply as one that does not exist.
TEST_F(TerminalRouteTest, PasswordChangeReachesOnlyTheCallersAccount) {
  AddAccount("p1", caller_, "1", "'2027-01-01 00:00:00'", "'1年'");
  AddAccount("p2", other_, "1", "'2027-01-01 00:00:00'", "'1年'");
  // The whole row is compared, so a change that touched the state, expiry or package would show
  // too.
  const std::string unchanged1 = "p-p1|1|2027-01-01 00:00:00|" + std::string("1年") + "|null";
  const std::string unchanged2 = "p-p2|1|2027-01-01 00:00:00|" + std::string("1年") + "|null";
  // The cases run in order on the same p1 row. The last one relies on the one before it: by
  // default MySQL reports no changed rows when the value is already the same, yet the reply must
  // still be a success. The quote in the password has to arrive in the column as plain data.
  struct Case {
    std::string name, body, want, want_p1;
  } cases[] = {
      {"another owner's account", R"({"num_judge":2,"num":32,"current_id":"p2","data":"new"})",
       FailureReply("未查询到此账号!"), unchanged1},
      {"an unknown account", R"({"num_judge":2,"num":32,"current_id":"p9","data":"new"})",
       FailureReply("未查询到此账号!"), unchanged1},
      {"an empty password", R"({"num_judge":2,"num":32,"current_id":"p1","data":""})",
       FailureReply("缺少账号或密码!!!"), unchanged1},
      {"no password", R"({"num_judge":2,"num":32,"current_id":"p1"})", FailureReply("缺少账号或密码!!!"), unchanged1},
      // Longer than the column: the strict server refuses the update.
      {"a failed update", R"({"num_judge":2,"num":32,"current_id":"p1","data":")" + std::string(80, 'x') + R"("})",
       FailureReply("查询语句有错误！"), unchanged1},
      {"own account", R"({"num_judge":2,"num":32,"current_id":"p1","data":"n'1"})", kOkReply,
       "n'1|1|2027-01-01 00:00:00|" + std::string("1年") + "|null"},
      {"the same password again", R"({"num_judge":2,"num":32,"current_id":"p1","data":"n'1"})", kOkReply,
       "n'1|1|2027-01-01 00:00:00|" + std::string("1年") + "|null"},
  };
  // Must exist before the loop, since the log checks after it look for lines written by those
  // requests.
  testing::LogCapture log;
  for (const Case& c : cases) {
    EXPECT_EQ(Post(caller_, c.body).body, c.want) << c.name;
    EXPECT_EQ(Account("p1"), c.want_p1) << c.name;
  }
  // The refused password is not logged, the server's error number is.
  EXPECT_EQ(log.log().Find("Error 1406").type, "DB");
  // An empty message means no entry matched. Eight letters are enough to find any longer piece of
  // the refused 80.
  EXPECT_EQ(log.log().Find("xxxxxxxx").message, "");
  // Checked before the other owner's own change below, which replaces this password.
  EXPECT_EQ(Account("p2"), unchanged2);
  // The other owner changes his own.
  EXPECT_EQ(Post(other_, R"({"num_judge":2,"num":32,"current_id":"p2","data":"q"})").body, kOkReply);
  EXPECT_EQ(Cell("SELECT FPass FROM frontend_users WHERE FID='p2'"), "q");
}

// Activation sets FState to 1 and the expiry to the request time plus the days of the package
// stored in the row. The expected dates give a year 360 days, three months 90 and an unknown label
// none.
TEST_F(TerminalRouteTest, ActivationCountsTheStoredPackageFromNowOnce) {
  AddAccount("a1", caller_, "0", "NULL", "'1年'");
  // A NULL state counts as not active, and the old expiry plays no part: a2 gets 90 days from its
  // activation on 2024-01-31, not from 2023.
  AddAccount("a2", caller_, "NULL", "'2023-01-01 00:00:00'", "'3个月'");
  AddAccount("a3", caller_, "0", "NULL", "'月'");
  AddAccount("a4", caller_, "0", "NULL", "'1天'");
  AddAccount("a5", other_, "0", "NULL", "'1年'");
  // The charge is a JSON document held in a string, so it is parsed separately from the body. Its
  // single day is printed but does not decide the expiry.
  const std::string data = R"("data":{"charge":"{\"day\":1,\"month\":0,\"year\":0}"})";
  // The client's copy names a longer package than the stored one.
  const std::string obj = R"("current_account_obj":{"fid":"x","fip":"5年","fstate":0})";
  // The account comes from current_id; the fid "x" inside the client's copy matches no row here.
  auto activate = [&](const std::string& id, const std::string& user) {
    return Post(user, R"({"num_judge":2,"num":33,"current_id":")" + id + R"(",)" + data + "," + obj + "}").body;
  };
  struct Case {
    std::string id;
    Time now;
    std::string want_expiry;
  } cases[] = {
      {"a1", Time::FromCivil(2023, 3, 1, 8, 30, 0, 0, Zone::Local()), "2024-02-24 08:30:00"},
      {"a2", Time::FromCivil(2024, 1, 31, 10, 0, 0, 0, Zone::Local()), "2024-04-30 10:00:00"},
      {"a3", Time::FromCivil(2024, 6, 1, 12, 0, 0, 0, Zone::Local()), "2024-06-01 12:00:00"},
      {"a4", Time::FromCivil(2024, 2, 28, 23, 0, 0, 0, Zone::Local()), "2024-02-29 23:00:00"},
  };
  for (const Case& c : cases) {
    SetNow(c.now);
    // The handler prints to standard output, so descriptor 1 is captured around the request alone
    // and restored before the checks, whose failure messages would otherwise land in the capture.
    testing::CapturedFd out(1);
    const std::string reply = activate(c.id, caller_);
    out.Restore();
    EXPECT_EQ(reply, kOkReply) << c.id;
    EXPECT_EQ(Cell("SELECT CONCAT(FState, '|', FExpireTime) FROM frontend_users WHERE FID='" + c.id + "'"),
              "1|" + c.want_expiry)
        << c.id;
    // These are the day, month and year of the charge.
    EXPECT_NE(out.Text().find("1 0 0\n"), std::string::npos) << out.Text();
    // The mark for an unknown package is demanded for a3, whose label has no number; the others
    // need no more than a line break.
    EXPECT_NE(out.Text().find(c.id == "a3" ? "未知!!" : "\n"), std::string::npos) << out.Text();
  }
  // Again, a year later: the active account keeps its expiry.
  SetNow(Time::FromCivil(2024, 3, 1, 8, 30, 0, 0, Zone::Local()));
  // The client's copy still claims fstate 0, so this refusal shows that the stored state decides.
  EXPECT_EQ(activate("a1", caller_), FailureReply("此账号已激活!"));
  EXPECT_EQ(Cell("SELECT FExpireTime FROM frontend_users WHERE FID='a1'"), "2024-02-24 08:30:00");
  // Activation leaves the start time as inserted.
  EXPECT_EQ(Cell("SELECT FStartTime FROM frontend_users WHERE FID='a1'"), "2023-01-01 00:00:00");
  // Another owner's account, or one that does not exist.
  EXPECT_EQ(activate("a5", caller_), FailureReply("未查询到此账号!"));
  EXPECT_EQ(activate("a9", caller_), FailureReply("未查询到此账号!"));
  // CONCAT is NULL as soon as one argument is, so the NULL expiry is given a text first.
  EXPECT_EQ(Cell("SELECT CONCAT(FState, '|', IFNULL(FExpireTime, 'null')) FROM frontend_users WHERE FID='a5'"),
            "0|null");
  // A request whose documents do not parse is not answered and changes nothing.
  AddAccount("a6", caller_, "0", "NULL", "'1年'");
  // In turn: no data, a charge that is not JSON, and no client copy of the account. Each gives
  // status 200 with an empty body.
  for (const std::string& body : {
           std::string(R"({"num_judge":2,"num":33,"current_id":"a6",)") + obj + "}",
           std::string(R"({"num_judge":2,"num":33,"current_id":"a6","data":{"charge":"no json"},)") + obj + "}",
           std::string(R"({"num_judge":2,"num":33,"current_id":"a6",)") + data + "}",
       }) {
    HttpReply r = Post(caller_, body);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.body, "") << body;
  }
  // The state is still 0, so no update took effect before the parsing failed.
  EXPECT_EQ(Cell("SELECT FState FROM frontend_users WHERE FID='a6'"), "0");
}

TEST_F(TerminalRouteTest, AccountMessageFillsTheCallersTemplate) {
  // The doubled backslash reaches MySQL as \n, which its string literals turn into a line break by
  // default.
  Exec("UPDATE sys_users SET FTempleText='账号:$id$\\n密码:$pass$\\n到期时间:$exptime$' WHERE FID='" + caller_ + "'");
  // The message is filled from this client copy, itself JSON inside a string: no row T001 is ever
  // added.
  const std::string obj =
      R"("current_account_obj":"{\"fid\":\"T001\",\"fpass\":\"1234\",\"fexpiretime\":\"2027-01-31 23:59:58\"}")";
  HttpReply r = Post(caller_, R"({"num_judge":3,"num":35,)" + obj + "}");
  EXPECT_EQ(r.body, R"({"code":0,"list":{"copy_msg_1":")" + JsonAscii("账号:T001\\n密码:1234\\n到期时间:") +
                        R"(2027-01-31 23:59:58"}})");
  // Without a template, the message is empty.
  EXPECT_EQ(Post(other_, R"({"num_judge":3,"num":35,)" + obj + "}").body, R"({"code":0,"list":{"copy_msg_1":""}})");
  // A client account that does not parse gets no reply.
  EXPECT_EQ(Post(caller_, R"({"num_judge":3,"num":35,"current_account_obj":"{"})").body, "");
  // A caller without a sys_users row gets the empty message too.
  EXPECT_EQ(PostAsGhost(R"({"num_judge":3,"num":35,)" + obj + "}").body, R"({"code":0,"list":{"copy_msg_1":""}})");
}

// Calls the work behind the gate, so the failures provoked here come from the work itself. Each
// stage takes away more: first a bad number, then the table, then the data source.
TEST_F(TerminalRouteTest, FailuresAreLoggedAndAnsweredWithTheirReplies) {
  // The owner needs no sys_users row for this insert or for the list below.
  AddAccount("w1", ghost_, "0", "NOW() + INTERVAL 1 DAY", "'1年'");
  testing::LogCapture log;
  EXPECT_EQ(PostAsGhost(R"({"num_judge":1,"num":13})").body, FailureReply("Requestnum请求数异常！"));
  // The rejected number is part of the log line, although the reply leaves it out.
  EXPECT_EQ(log.log().Find("Requestnum(13)").type, "Requestnum");
  EXPECT_EQ(Ids(PostAsGhost(R"({"num_judge":1,"num":3})").body), std::set<std::string>{"w1"});
  // Without the frontend_users table every statement fails.
  Exec("RENAME TABLE frontend_users TO frontend_users_away");
  EXPECT_EQ(PostAsGhost(R"({"num_judge":1,"num":1})").body, FailureReply("查询语句有错误！"));
  EXPECT_EQ(log.log().Find("SQL(SELECT * FROM frontend_users WHERE FOwnerUserID=? AND ").type, "SQL");
  // The request has both account and password, so it passes the argument check and fails at the
  // database.
  EXPECT_EQ(PostAsGhost(R"({"num_judge":2,"num":32,"current_id":"w1","data":"n"})").body,
            FailureReply("查询语句有错误！"));
  EXPECT_EQ(log.log().Find("重载数据库配置时出现了异常：").type, "DB");
  // The table has to be back for the last read of w1. The checks above do not stop the test when
  // they fail, so this line is still reached.
  Exec("RENAME TABLE frontend_users_away TO frontend_users");
  // Without the data source no connection can be prepared.
  ASSERT_TRUE(RemoveDatasource("host"));
  const std::string no_conn = FailureReply("准备数据库时出现了异常!");
  // Even num_judge 0, which is none of the groups 1 to 3, gets this reply, so the connection is
  // prepared before the group is considered.
  for (const char* body : {R"({"num_judge":1,"num":1})", R"({"num_judge":0})",
                           R"({"num_judge":2,"num":32,"current_id":"w1","data":"n"})"}) {
    EXPECT_EQ(PostAsGhost(body).body, no_conn) << body;
  }
  // Registers the source again under the same name for whatever uses it next in this process.
  ASSERT_TRUE(ConfigDatasourceAll("host", testing::MysqlConnString(database_), "mysql", "", "", ""));
  // Both password changes sent above failed, so the inserted password is still there.
  EXPECT_EQ(Cell("SELECT FPass FROM frontend_users WHERE FID='w1'"), "p-w1");
}

}  // namespace
}  // namespace gnss
