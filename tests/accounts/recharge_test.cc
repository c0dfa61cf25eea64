/*
 * Checks the account opening route by its replies and by the rows it leaves, then the naming,
 * number and password helpers beneath it. The request's "num" picks the work: "1" opens accounts,
 * "2" suggests a name or a free prefix, "40" returns the caller's own row. After an opening the
 * tests read frontend_users and xcx_bill_records together, because an account and its bill must be
 * written or dropped as a pair. Expected times are exact, since the fixture's clock does not move.
 * Tests that break the database call the work past the token gate.
 */
#include "accounts/recharge.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "accounts/opening_fixture.h"
#include "accounts/random_text.h"
#include "accounts/recharge_names.h"
#include "data/app_config.h"
#include "data/data_source.h"
#include "data/super_value.h"
#include "foundation/format.h"
#include "foundation/time_helpers.h"
#include "http/route_table.h"
#include "support/capture_fd.h"
#include "support/log_capture.h"
#include "support/route_call.h"
#include "web/session_token.h"
#include "web/token_gate.h"

namespace gnss {
namespace {

using testing::HttpReply;
using testing::JsonAscii;

// Adds an opening by the first customer and the name lists of both tables, so that accounts and
// bills can be held against each other.
class RechargeTest : public testing::OpeningTest {
 protected:
  // An opening of the caller's with the members of "data" as JSON text.
  HttpReply Open(const std::string& data_members) {
    // The text goes between the braces of "data" unchanged, so a test writes its own quotes and
    // commas and can send a JSON number as well as a string.
    return Post(kRechargeRoute, owner_, R"({"num":"1","data":{)" + data_members + "}}");
  }
  // Names of every account, in name order.
  std::vector<std::string> Names() { return Rows("SELECT FID FROM frontend_users ORDER BY FID"); }
  // Account numbers that have a bill, in name order; a name billed twice would appear twice.
  std::vector<std::string> BillNames() {
    return Rows("SELECT AccountNumber FROM xcx_bill_records ORDER BY AccountNumber");
  }
};

// With activate_account "0" the accounts stay in state 0 with the fixed window from 2000 to 2100,
// even though index "5" stands for a period of 8760 hours.
TEST_F(RechargeTest, BatchWithoutPasswordOpensNumberedAccountsEachWithItsBill) {
  HttpReply r = Open(R"("terminal_id":"T","password":"","batch_num":"3","activate_account":"0","fees_mode":"m1",)"
                     R"("recharge_duration":"1年","fees":"30","remarks":"r","index":"5")");
  EXPECT_EQ(r.body, R"({"code":0})");
  // CONCAT_WS skips NULL arguments, so the two columns expected to be NULL go through IFNULL;
  // otherwise they would vanish from the text unnoticed.
  const std::vector<std::string> accounts = Rows(
      "SELECT CONCAT_WS('|', FID, FState, FChargeCap, FIp, FSimNo, FRemark, FOwnerUserID, FDate, FStartTime, "
      "FExpireTime, FMaxOnline, FServiceList, FUpbuildUserID, FLastUptime, IFNULL(FChangePassNum, 'null'), "
      "IFNULL(FType, 'null')) FROM frontend_users ORDER BY FID");
  const std::string tail = "|0|m1|1年|30|r|" + owner_ + "|" + now_ + "|2000-01-01 00:00:00|2100-01-01 00:00:00|1|*|" +
                           owner_ + "|" + now_ + "|null|null";
  EXPECT_EQ(accounts, (std::vector<std::string>{"T001" + tail, "T002" + tail, "T003" + tail}));
  const std::vector<std::string> bills = Rows(
      "SELECT CONCAT_WS('|', AccountNumber, batch_num, activate_account, recharge_duration, fees, remarks, "
      "Phonenumber, Create_time, Opening_time, Expire_time) FROM xcx_bill_records ORDER BY AccountNumber");
  // The 3 is the batch size as sent, repeated on the bill of each account; it is not a running
  // number.
  const std::string bill_tail = "|3|0|1年|30|r|" + owner_ + "|" + now_ + "|2000-01-01 00:00:00|2100-01-01 00:00:00";
  EXPECT_EQ(bills, (std::vector<std::string>{"T001" + bill_tail, "T002" + bill_tail, "T003" + bill_tail}));

  // Each account has a password of its own of the default length, drawn
  // from the alphabet without look-alikes, and its bill the same.
  const std::vector<std::string> passwords = Rows(
      "SELECT CONCAT_WS('|', a.FPass, b.password) FROM frontend_users a JOIN xcx_bill_records b "
      "ON a.FID = b.AccountNumber ORDER BY a.FID");
  ASSERT_EQ(passwords.size(), 3u);
  std::set<std::string> distinct;
  for (const std::string& pair : passwords) {
    const std::string pass = pair.substr(0, pair.find('|'));
    // The password is cut from the account's half of the pair, so equality of the whole shows that
    // the bill's half is the same.
    EXPECT_EQ(pair, pass + "|" + pass);
    EXPECT_EQ(pass.size(), 10u) << pass;
    EXPECT_EQ(pass.find_first_not_of(kPasswordAlphabet), std::string::npos) << pass;
    distinct.insert(pass);
  }
  // Ten characters out of 57 allow about 3.6e17 passwords, so two equal ones here would mean a
  // shared draw and not chance.
  EXPECT_EQ(distinct.size(), 3u) << "accounts opened with one password";
}

// A password the customer gives is the account's and its bill's as given,
// whatever its length or characters.
TEST_F(RechargeTest, AGivenPasswordIsKeptAsGiven) {
  // One character, look-alikes with a space, and 64 characters: the rules for generated passwords
  // must not touch a given one.
  for (const std::string& given : {std::string("7"), std::string("0O1lI pass"), std::string(64, 'x')}) {
    SCOPED_TRACE(given);
    // Both tables are emptied so that the numbering starts again at G001 for each password.
    Exec("DELETE FROM frontend_users");
    Exec("DELETE FROM xcx_bill_records");
    EXPECT_EQ(Open(R"("terminal_id":"G","password":")" + given + R"(","batch_num":"2")").body, R"({"code":0})");
    EXPECT_EQ(Rows("SELECT CONCAT_WS('|', a.FID, a.FPass, b.password) FROM frontend_users a JOIN xcx_bill_records b "
                   "ON a.FID = b.AccountNumber ORDER BY a.FID"),
              (std::vector<std::string>{"G001|" + given + "|" + given, "G002|" + given + "|" + given}));
  }
}

// Only activation "1" starts the period at the clock's time: index "2" adds 720 hours, which is 30
// days, and index "8" adds 43800. An index without a period, "9" or empty, ends the window where
// it starts. Any other activation keeps the fixed window, and the state is the number read from
// the text: "2" stays 2, while "abc" and a number too large for 64 bits become 0.
TEST_F(RechargeTest, ValidityWindowFollowsActivationAndPackageIndex) {
  const Time now = clock_->Now();
  // The name is also the prefix. A single opening under an unused prefix is named by the prefix
  // alone, so the queries below can look for the letter itself.
  struct Case {
    std::string name, activate, index;
    std::string want;  // FState|FStartTime|FExpireTime
  } cases[] = {
      {"A", "1", "0", "1|" + now_ + "|" + DateTimeString(now.Add(kHour * 24))},
      {"B", "1", "2", "1|" + now_ + "|" + DateTimeString(now.Add(kHour * 720))},
      {"C", "1", "8", "1|" + now_ + "|" + DateTimeString(now.Add(kHour * 43800))},
      {"D", "1", "9", "1|" + now_ + "|" + now_},
      {"E", "1", "", "1|" + now_ + "|" + now_},
      {"F", "0", "2", "0|2000-01-01 00:00:00|2100-01-01 00:00:00"},
      {"G", "abc", "2", "0|2000-01-01 00:00:00|2100-01-01 00:00:00"},
      {"H", "2", "2", "2|2000-01-01 00:00:00|2100-01-01 00:00:00"},
      {"I", "99999999999999999999", "2", "0|2000-01-01 00:00:00|2100-01-01 00:00:00"},
  };
  for (const Case& c : cases) {
    HttpReply r = Open(R"("terminal_id":")" + c.name + R"(","password":"pw","batch_num":"1","activate_account":")" +
                       c.activate + R"(","index":")" + c.index + R"(")");
    EXPECT_EQ(r.body, R"({"code":0})") << c.name;
    EXPECT_EQ(
        Rows("SELECT CONCAT_WS('|', FState, FStartTime, FExpireTime) FROM frontend_users WHERE FID='" + c.name + "'"),
        std::vector<std::string>{c.want})
        << c.name;
    // The bill must hold the state that was read and not the text that was sent: for "abc" both
    // rows show 0.
    EXPECT_EQ(Rows("SELECT CONCAT_WS('|', activate_account, Opening_time, Expire_time) FROM xcx_bill_records "
                   "WHERE AccountNumber='" +
                   c.name + "'"),
              std::vector<std::string>{c.want})
        << c.name;
  }
}

// The text "1" asks for a single account: the next number without padding, or the bare prefix if
// no name begins with it. Any other count is a batch, padded to three digits, so "01" after Q5
// gives Q006. Numbers are compared as numbers: once T1000 stands beside T999, text order would
// still put T999 last and offer T1000 again. Rabc matches the prefix R but has no number, so it
// counts as 0 and R1 follows. For prefix "a1" the name a115 leaves 15, hence a116.
TEST_F(RechargeTest, NamesCountOnFromTheNumericallyGreatestNumber) {
  struct Case {
    std::string name;
    std::vector<std::string> existing;
    std::string prefix, batch_num;
    std::vector<std::string> opened;  // in the order of two openings when batch_num is "1"
  } cases[] = {
      {"single after T9", {"T8", "T9"}, "T", "1", {"T10", "T11"}},
      {"single after T999", {"T999", "T1"}, "T", "1", {"T1000", "T1001"}},
      {"batch after T999", {"T999", "T0998"}, "T", "2", {"T1000", "T1001"}},
      {"batch after T007", {"T007", "T006"}, "T", "2", {"T008", "T009"}},
      {"single, new prefix, then its own name", {}, "P", "1", {"P", "P1"}},
      {"batch, new prefix", {}, "N", "3", {"N001", "N002", "N003"}},
      {"batch of 01 pads", {"Q5"}, "Q", "01", {"Q006"}},
      {"letters after the prefix count 0", {"Rabc"}, "R", "1", {"R1", "R2"}},
      {"the prefix is text, not a set", {"a115"}, "a1", "1", {"a116", "a117"}},
      {"an underscore matches only itself", {"UX7"}, "U_", "1", {"U_", "U_1"}},
      {"case-blind like the key", {"k041"}, "K", "2", {"K042", "K043"}},
  };
  for (const Case& c : cases) {
    Exec("DELETE FROM frontend_users");
    Exec("DELETE FROM xcx_bill_records");
    for (const std::string& id : c.existing) AddAccount(id);
    // The second single opening has to count on from the row the first one wrote, as in P and then
    // P1.
    const int openings = c.batch_num == "1" ? 2 : 1;
    for (int i = 0; i < openings; ++i) {
      EXPECT_EQ(
          Open(R"("terminal_id":")" + c.prefix + R"(","password":"pw","batch_num":")" + c.batch_num + R"(")").body,
          R"({"code":0})")
          << c.name;
    }
    std::vector<std::string> want = c.existing;
    want.insert(want.end(), c.opened.begin(), c.opened.end());
    // The table returns names in text order, T10 before T8, so the lists are compared as sets.
    std::set<std::string> want_set(want.begin(), want.end());
    const std::vector<std::string> names = Names();
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), want_set) << c.name;
    const std::vector<std::string> bills = BillNames();
    EXPECT_EQ(std::set<std::string>(bills.begin(), bills.end()),
              std::set<std::string>(c.opened.begin(), c.opened.end()))
        << c.name;
  }
}

TEST_F(RechargeTest, RefusedNameKeepsNoBillAndStopsTheBatch) {
  // A number too large to count on from reads as 0, so the numbering meets
  // names that exist.
  AddAccount("Z99999999999999999999");
  // The long number still ranks as the greatest and only then reads as 0, so the next name is Z1,
  // which is taken. Had Z1 been ranked first, Z2 would have opened.
  AddAccount("Z1");
  AddAccount("B99999999999999999999");
  AddAccount("B002");
  const std::string failed = Failure("数据库插入失败！");
  EXPECT_EQ(Open(R"("terminal_id":"Z","password":"pw","batch_num":"1")").body, failed);
  EXPECT_EQ(Open(R"("terminal_id":"B","password":"pw","batch_num":"3")").body, failed);
  // B001 stands with its bill; B002 failed and kept nothing; B003 never came.
  EXPECT_EQ(BillNames(), std::vector<std::string>{"B001"});
  // Rows from AddAccount belong to the other customer, so filtering by owner leaves just what the
  // openings wrote.
  EXPECT_EQ(Rows("SELECT FID FROM frontend_users WHERE FOwnerUserID='" + owner_ + "'"),
            std::vector<std::string>{"B001"});
  // An account row the table refuses for its own reasons takes its bill along.
  EXPECT_EQ(
      Open(R"("terminal_id":"L","password":"pw","batch_num":"1","fees_mode":")" + std::string(40, 'm') + R"(")").body,
      failed);
  EXPECT_EQ(BillNames(), std::vector<std::string>{"B001"});
}

TEST_F(RechargeTest, SimultaneousOpeningsOfOnePrefixLeaveEveryBillWithItsAccount) {
  // Four customers at once may compute the same names; the key decides,
  // and whoever loses keeps neither row of the name it lost.
  const std::string failed = Failure("数据库插入失败！");
  // Sized before the threads start, so each one writes its own element without a lock and none
  // moves; the replies are read after the joins.
  std::vector<std::string> replies(4);
  std::vector<std::thread> clients;
  for (size_t i = 0; i < replies.size(); ++i) {
    clients.emplace_back([&, i] {
      const std::string& caller = i % 2 == 0 ? owner_ : other_;
      replies[i] = Post(kRechargeRoute, caller, R"({"num":"1","data":{"terminal_id":"C","batch_num":"5"}})").body;
    });
  }
  for (std::thread& t : clients) t.join();
  for (const std::string& body : replies) EXPECT_TRUE(body == R"({"code":0})" || body == failed) << body;
  // No password is sent, so each opening draws its own. A bill left behind by a loser would
  // therefore differ from the winner's account in its password, even where name and owner agree.
  EXPECT_EQ(Rows("SELECT CONCAT_WS('|', AccountNumber, Phonenumber, password) FROM xcx_bill_records "
                 "ORDER BY AccountNumber"),
            Rows("SELECT CONCAT_WS('|', FID, FOwnerUserID, FPass) FROM frontend_users ORDER BY FID"));
  // Only a lower bound, since the number of openings that win depends on their timing.
  EXPECT_GE(Names().size(), 5u);
}

// A count above 1000 is refused with its own message, while zero, negative and unreadable counts
// succeed and open nothing. The twenty nines belong to the second kind: they do not fit 64 bits
// and read as 0, so the bound never sees a large number.
TEST_F(RechargeTest, BatchSizeIsBoundedAndUnreadableCountsOpenNothing) {
  EXPECT_EQ(Open(R"("terminal_id":"T","batch_num":"1001")").body, Failure(std::string(kMsgTooManyAccounts)));
  EXPECT_EQ(Open(R"("terminal_id":"T","batch_num":1001)").body, Failure(std::string(kMsgTooManyAccounts)));
  for (const std::string batch : {"0", "-2", "abc", "", "99999999999999999999", "1.5"}) {
    EXPECT_EQ(Open(R"("terminal_id":"T","batch_num":")" + batch + R"(")").body, R"({"code":0})") << batch;
  }
  // Nothing written, also by the empty or unreadable "data".
  EXPECT_EQ(Post(kRechargeRoute, owner_, R"({"num":"1"})").body, R"({"code":0})");
  EXPECT_EQ(Post(kRechargeRoute, owner_, R"({"num":"1","data":"not json"})").body, R"({"code":0})");
  // No work belongs to "num" 7, so even a complete opening under it writes nothing.
  EXPECT_EQ(Post(kRechargeRoute, owner_, R"({"num":"7","data":{"terminal_id":"T","batch_num":"1"}})").body,
            R"({"code":0})");
  EXPECT_TRUE(Names().empty());
  EXPECT_TRUE(BillNames().empty());
  // The bound itself is allowed, numbers sent as JSON numbers read as text.
  EXPECT_EQ(Open(R"("terminal_id":"M","password":"pw","batch_num":1000,"fees":12.5)").body, R"({"code":0})");
  // MAX(FID) compares text, where M1000 sorts before M999, so the greatest name is M999 although a
  // thousand accounts exist. The last account is therefore looked up by name below.
  EXPECT_EQ(Rows("SELECT CONCAT_WS('|', COUNT(*), MIN(FID), MAX(FID), MIN(FSimNo)) FROM frontend_users"),
            std::vector<std::string>{"1000|M001|M999|12.5"});
  EXPECT_EQ(Rows("SELECT CONCAT_WS('|', COUNT(*), MIN(batch_num)) FROM xcx_bill_records WHERE AccountNumber='M1000'"),
            std::vector<std::string>{"1|1000"});
}

// With "isnone" "0" the reply is the prefix and its next number, always padded: 41 is greater than
// 9, so X gives X042, and abcd1 gives abcd002. "1" asks for a free prefix; another value or none
// gets a bare success. "data" may be an object or a string that holds JSON.
TEST_F(RechargeTest, SuggestionsNameTheNextNumberOrAFreePrefix) {
  AddAccount("X041");
  AddAccount("X9");
  AddAccount("abcd1");
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"num":"2","isnone":"0","data":{"terminal_id":"X"}})", R"({"code":4,"msg":"X042"})"},
      {R"({"num":"2","isnone":"0","data":{"terminal_id":"Y"}})", R"({"code":4,"msg":"Y001"})"},
      {R"({"num":"2","isnone":"0","data":"{\"terminal_id\":\"abcd\"}"})", R"({"code":4,"msg":"abcd002"})"},
      // No prefix: every name matches, none has digits after "".
      {R"({"num":"2","isnone":"0"})", R"({"code":4,"msg":"001"})"},
      {R"({"num":"2","isnone":"2","data":{"terminal_id":"X"}})", R"({"code":0})"},
      {R"({"num":"2","data":{"terminal_id":"X"}})", R"({"code":0})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Post(kRechargeRoute, owner_, c.body).body, c.want) << c.body;
  // A free prefix: four letters or digits no name begins with; nothing written.
  for (int i = 0; i < 5; ++i) {
    const std::string body = Post(kRechargeRoute, owner_, R"({"num":"2","isnone":"1"})").body;
    // A fatal check, because the substr calls below count on this length; a start beyond the end
    // of the body would throw.
    ASSERT_EQ(body.size(), std::string(R"({"code":4,"msg":"abcd"})").size()) << body;
    EXPECT_EQ(body.substr(0, 17), R"({"code":4,"msg":")") << body;
    // The text before the prefix is 17 characters long, and the prefix takes the next four.
    const std::string prefix = body.substr(17, 4);
    EXPECT_EQ(prefix.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"),
              std::string::npos)
        << body;
    EXPECT_TRUE(Rows("SELECT FID FROM frontend_users WHERE FID LIKE '" + prefix + "%'").empty()) << prefix;
  }
  // Still the three accounts added at the start: a suggestion reserves nothing.
  EXPECT_EQ(Names().size(), 3u);
}

// One cross-origin fetch() with its parameters in the URL: the browser's
// preflight opens nothing and writes no bill, whatever its token. On a real
// server, as a browser meets the mounted route.
TEST_F(RechargeTest, APreflightOpensNothing) {
  // Declared before the server, so it is destroyed after it.
  ServeMux mux;
  ASSERT_FALSE(MountRoutes(mux, {RechargeRoutes()}, env_));
  testing::TestServer server(mux.AsHandler());
  std::string data;
  // Everything except letters and digits is percent-encoded, a brace as %7B for example. The loop
  // variable is unsigned because isalnum is undefined for negative values.
  for (unsigned char c : std::string(R"({"terminal_id":"PF","batch_num":"2","activate_account":"0","fees":"30"})")) {
    data += std::isalnum(c) != 0 ? std::string(1, static_cast<char>(c)) : Sprintf("%%%02X", static_cast<int64_t>(c));
  }
  const std::string target =
      std::string(kRechargeRoute) + "?token=" + MakeToken(owner_, Time::Now().Add(kHour)) + "&num=1&data=" + data;
  // The target is complete and its token valid, so only the method keeps this request from opening
  // accounts.
  HttpReply preflight = testing::RawRequest(
      server.port(), "OPTIONS", target, "Origin: http://foreign.example\r\nAccess-Control-Request-Method: POST\r\n");
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.body, "");
  EXPECT_EQ(preflight.Header("access-control-allow-origin"), "*");
  EXPECT_EQ(preflight.Header("access-control-allow-methods"), "POST, GET, OPTIONS, DELETE");
  EXPECT_EQ(preflight.Header("access-control-allow-headers"), "Origin, X-Requested-With, Content-Type, Accept");
  EXPECT_TRUE(Names().empty());
  EXPECT_TRUE(BillNames().empty());
  // The same request as the POST that follows the preflight opens the two.
  EXPECT_EQ(testing::RawRequest(server.port(), "POST", target).body, R"({"code":0})");
  EXPECT_EQ(Names(), (std::vector<std::string>{"PF001", "PF002"}));
  EXPECT_EQ(BillNames(), (std::vector<std::string>{"PF001", "PF002"}));
}

// The reply has the remaining columns under lower-case names; FData, set to NULL here, does not
// appear in it.
TEST_F(RechargeTest, UserRowLeavesThePasswordOut) {
  Exec("UPDATE sys_users SET FName='Li', FData=NULL WHERE FID='" + owner_ + "'");
  EXPECT_EQ(Post(kRechargeRoute, owner_, R"({"num":"40"})").body,
            R"({"list":[{"fid":")" + owner_ + R"(","flevel":"1","fname":"Li"}],"code":0})");
  // The same request with "num" as a JSON number; whatever the reply looks like, the password must
  // not be in it.
  EXPECT_EQ(Post(kRechargeRoute, owner_, R"({"num":40})").body.find("secret-pw"), std::string::npos);
  // A caller whose row is gone since the token gate loaded it.
  SysUserRec ghost;
  ghost.FID = "ghost";
  // Calling the work directly lets the user be one without a row. The answer is an empty list with
  // code 0 and not a failure.
  EXPECT_EQ(testing::CallRoute(RechargeRoutes()[0], R"({"num":"40"})", &ghost).body, R"({"list":[],"code":0})");
}

// The database is taken apart in steps, each failing earlier in the work than the one before:
// first the insert, then the queries, then getting a connection at all. The order matters, because
// a later step would hide the failures of the earlier ones.
TEST_F(RechargeTest, DatabaseFailuresAnswerTheirFixedReplies) {
  const std::string open = R"({"num":"1","data":{"terminal_id":"F","password":"pw","batch_num":"2"}})";
  // Without the bill table nothing of an account is kept.
  Exec("DROP TABLE xcx_bill_records");
  // The accounts table still exists here, so an empty list shows that no account was kept without
  // its bill.
  EXPECT_EQ(PostPastTheGate(kRechargeRoute, open).body, Failure("数据库插入失败！"));
  EXPECT_TRUE(Names().empty());

  Exec("DROP TABLE frontend_users");
  Exec("DROP TABLE sys_users");
  for (const std::string& body : {open, std::string(R"({"num":"2","isnone":"0","data":{"terminal_id":"F"}})"),
                                  std::string(R"({"num":"2","isnone":"1"})"), std::string(R"({"num":"40"})")}) {
    EXPECT_EQ(PostPastTheGate(kRechargeRoute, body).body, Failure("查询语句有错误！")) << body;
  }

  // Without the data source even "num" 7, which has no work of its own, gets the failure, so the
  // database is prepared before "num" is acted on.
  ASSERT_TRUE(RemoveDatasource("host"));
  for (const std::string& body : {open, std::string(R"({"num":"2","isnone":"0"})"), std::string(R"({"num":"40"})"),
                                  std::string(R"({"num":"7"})")}) {
    EXPECT_EQ(PostPastTheGate(kRechargeRoute, body).body, Failure("准备数据库时出现了异常!")) << body;
  }
}

TEST(RechargeNamesTest, NumberTextsAndPaddingFollowTheirRules) {
  struct Pad {
    int64_t n;
    std::string want;
  } pads[] = {{1, "001"}, {5, "005"}, {42, "042"}, {99, "099"}, {100, "100"}, {1234, "1234"}};
  // Three digits are a minimum width: 42 becomes 042, while 1234 stays whole.
  for (const Pad& p : pads) EXPECT_EQ(add000(p.n), p.want) << p.n;

  // One sign and digits make up the whole text; a space, a second sign or a decimal point gives 0.
  // The greatest 64-bit value is still read, and one more gives 0 instead of stopping at the
  // limit.
  struct Whole {
    std::string text;
    int64_t want;
  } wholes[] = {{"3", 3},
                {"+3", 3},
                {"-2", -2},
                {"01", 1},
                {"", 0},
                {"abc", 0},
                {"1.5", 0},
                {" 1", 0},
                {"1 ", 0},
                {"+-1", 0},
                {"9223372036854775807", 9223372036854775807},
                {"9223372036854775808", 0},
                {"99999999999999999999", 0}};
  for (const Whole& w : wholes) EXPECT_EQ(WholeNumberOrZero(w.text), w.want) << w.text;

  // Stricter than the above, as it reads what follows a prefix in a name: digits only, no sign.
  // Leading zeros do not count towards the size, but a value of 19 digits is 0 even where it would
  // fit 64 bits, which leaves room to count on without overflow.
  struct Rest {
    std::string rest;
    int64_t want;
  } rests[] = {{"", 0},
               {"7", 7},
               {"0041", 41},
               {"12a", 0},
               {"-3", 0},
               {"999999999999999999", 999999999999999999},
               {"1000000000000000000", 0},
               {"00000000000000000000000005", 5}};
  for (const Rest& r : rests) EXPECT_EQ(NumberOfRest(r.rest), r.want) << r.rest;

  // The periods are whole days of 24 hours: 1, 7, 30, 90, 180, 365, 730, 1095 and 1825.
  const int64_t hours[] = {24, 168, 720, 2160, 4320, 8760, 17520, 26280, 43800};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(OpeningPeriodHours(std::to_string(i)), hours[i]) << i;
  // The index is matched as text, so "00" is not "0" and has no period.
  for (const std::string index : {"9", "", "00", "-1", "a"}) EXPECT_EQ(OpeningPeriodHours(index), 0) << index;

  // The exclamation mark is the escape character and so is doubled itself; the last percent sign
  // is the only wildcard. An empty prefix leaves the wildcard alone and matches every name.
  EXPECT_EQ(PrefixLikePattern("a_b%c!"), "a!_b!%c!!%");
  EXPECT_EQ(PrefixLikePattern(""), "%");
  EXPECT_EQ(BatchAccountNames("T", std::nullopt, 2), (std::vector<std::string>{"T001", "T002"}));
  // Counting starts one after the given number: 98 gives 099, 100 and 101, with the padding
  // running out on the way.
  EXPECT_EQ(BatchAccountNames("T", 98, 3), (std::vector<std::string>{"T099", "T100", "T101"}));
  EXPECT_TRUE(BatchAccountNames("T", 5, 0).empty());
  // No number means that no name begins with the prefix, so the prefix itself is free. Zero means
  // that a name exists but carries no number, so T1 comes next.
  EXPECT_EQ(SingleAccountName("T", std::nullopt), "T");
  EXPECT_EQ(SingleAccountName("T", 0), "T1");
  EXPECT_EQ(SuggestedAccountName("X", 41), "X042");
  EXPECT_EQ(SuggestedAccountName("X", std::nullopt), "X001");
}

// A sign, an exponent, a third decimal or a leading space makes the fees unusable. The whole batch
// is refused before either table gains a row, with the same reply as a failed insert.
TEST_F(RechargeTest, FeesThatAreNoPlainAmountOpenNothing) {
  for (const std::string fees : {"-1", "-30", "abc", "1e308", "12.345", " 5"}) {
    EXPECT_EQ(Open(R"("terminal_id":"F","password":"pw","batch_num":"2","activate_account":"1","fees":")" + fees +
                   R"(","index":"8")")
                  .body,
              Failure("数据库插入失败！"))
        << fees;
  }
  EXPECT_TRUE(Names().empty());
  EXPECT_TRUE(BillNames().empty());
  EXPECT_EQ(Open(R"("terminal_id":"F","password":"pw","batch_num":"1","fees":"12.50")").body, R"({"code":0})");
  // The amount is kept as the text sent, with its last zero. The inner query may return one row at
  // most, which holds because a single account was opened.
  EXPECT_EQ(Rows("SELECT CONCAT_WS('|', FSimNo, (SELECT fees FROM xcx_bill_records)) FROM frontend_users"),
            std::vector<std::string>{"12.50|12.50"});
}

// With the operator's prices an opening pays the price of its index, as an
// amount, under that package's label; a refused one writes nothing.
// Without them every plain amount opens as before.
TEST_F(RechargeTest, WithPackagePricesOnlyThePriceOfItsPackageOpens) {
  PackagePrices priced;
  priced.set = true;
  // Two entries are there to be refused: index 5 has a price that is no amount, and index 9 has a
  // price but no period.
  priced.fees = {{"0", "2"}, {"2", "30"}, {"8", "1500.00"}, {"5", "abc"}, {"9", "30"}};
  // Fees are compared as amounts, so "30.00" pays a price of "30", while 29.99 and 300 do not.
  // Index 1 has no price and is refused. The unreadable price of index 5 must not count as 0, or
  // fees of "0" would open it. The index has to match as text, so "02" fails. Without prices, fees
  // of "0" or "" open as well.
  struct Case {
    bool with_prices;
    std::string index, fees, label, activate;
    bool opens;
  } cases[] = {
      {true, "2", "30", "1个月", "1", true},
      {true, "2", "30.00", "1个月", "1", true},
      {true, "8", "1500", "5年", "1", true},
      {true, "0", "2", "1天", "0", true},
      {true, "2", "0", "1个月", "1", false},
      {true, "2", "", "1个月", "1", false},
      {true, "2", "29.99", "1个月", "1", false},
      {true, "2", "300", "1个月", "1", false},
      {true, "1", "10", "7天", "1", false},
      {true, "5", "0", "1年", "1", false},
      {true, "9", "30", "", "1", false},
      {true, "", "30", "1个月", "1", false},
      {true, "02", "30", "1个月", "1", false},
      // A cheap package under a dear label: the activation would read its days.
      {true, "2", "30", "5年", "0", false},
      {true, "0", "2", "9年", "0", false},
      {false, "2", "0", "5年", "1", true},
      {false, "9", "", "", "1", true},
      {false, "1", "12.5", "7天", "0", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The dash keeps the cases apart: without it the pattern for PF1 would also match the accounts
    // of PF10.
    const std::string prefix = "PF" + std::to_string(n++) + "-";
    SCOPED_TRACE(prefix + " index " + c.index + " fees " + c.fees + (c.with_prices ? " priced" : " unpriced"));
    env_.package_prices = c.with_prices ? priced : PackagePrices{};
    // Accounts of earlier cases stay in the tables, so a refusal is judged against the rows just
    // before it and not against empty tables.
    const std::vector<std::string> accounts = Names();
    const std::vector<std::string> bills = Rows("SELECT CONCAT_WS('|', AccountNumber, fees) FROM xcx_bill_records");
    HttpReply r = PostPastTheGate(kRechargeRoute, R"({"num":"1","data":{"terminal_id":")" + prefix +
                                                      R"(","password":"pw","batch_num":"2","activate_account":")" +
                                                      c.activate + R"(","recharge_duration":")" + c.label +
                                                      R"(","fees":")" + c.fees + R"(","index":")" + c.index + R"("}})");
    if (!c.opens) {
      EXPECT_EQ(r.body, Failure("数据库插入失败！"));
      EXPECT_EQ(Names(), accounts);
      EXPECT_EQ(Rows("SELECT CONCAT_WS('|', AccountNumber, fees) FROM xcx_bill_records"), bills);
      continue;
    }
    EXPECT_EQ(r.body, R"({"code":0})");
    // The fees are stored as sent and not as the price listed: "30.00" stays "30.00". Empty fees
    // must be an empty text, since CONCAT_WS would drop a NULL together with its separator.
    EXPECT_EQ(
        Rows("SELECT CONCAT_WS('|', FID, FSimNo) FROM frontend_users WHERE FID LIKE '" + prefix + "%' ORDER BY FID"),
        (std::vector<std::string>{prefix + "001|" + c.fees, prefix + "002|" + c.fees}));
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM xcx_bill_records WHERE AccountNumber LIKE '" + prefix + "%'"),
              std::vector<std::string>{"2"});
  }
}

// The byte FF never occurs in UTF-8, so MySQL refuses the password with error 1366, whose message
// quotes the start of the refused value. That message is how a password could reach the log.
TEST_F(RechargeTest, AnOpeningTheServerRefusesLogsNoneOfThePassword) {
  testing::LogCapture capture;
  testing::CapturedFd out(1);
  HttpReply r =
      Open(R"("terminal_id":"U","password":")" + std::string("\xFFLeakPass") + R"(","batch_num":"1","fees":"1")");
  // Text still buffered has to reach the captured descriptor before it is restored, or it would
  // escape the check below.
  std::fflush(stdout);
  out.Restore();
  EXPECT_EQ(r.body, Failure("数据库插入失败！"));
  EXPECT_TRUE(Names().empty());
  EXPECT_TRUE(BillNames().empty());
  // Shows that the refusal was logged at all; without this the two checks for the password could
  // pass on an empty log.
  EXPECT_NE(capture.log().Find("Error 1366 (22007)").message, "");
  EXPECT_EQ(capture.log().Find("LeakP").message, "");
  EXPECT_EQ(out.Text().find("LeakP"), std::string::npos) << out.Text();
}

TEST(RandomTextTest, DrawsEveryCharacterOfItsAlphabetAndRarelyRepeats) {
  const std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // Each of the 62 characters is due about 100 times, so one that never shows is missing from the
  // alphabet and not merely unlucky.
  auto [text, err] = GetRandomString(62 * 100);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(text.size(), 6200u);
  EXPECT_EQ(std::set<char>(text.begin(), text.end()), std::set<char>(alphabet.begin(), alphabet.end()));
  // Two hundred passwords drawn at once: a generator seeded by the clock
  // would give runs of equal ones; about 198 differ by chance alone.
  std::set<std::string> passwords;
  for (int i = 0; i < 200; ++i) {
    auto [pass, pass_err] = GetRandomInt(4);
    ASSERT_FALSE(pass_err);
    ASSERT_EQ(pass.size(), 4u);
    EXPECT_EQ(pass.find_first_not_of("0123456789"), std::string::npos) << pass;
    passwords.insert(pass);
  }
  // Two hundred draws make 19900 pairs over 10000 values, so about two repeats are due. The limit
  // leaves room for chance and still catches runs of equal values.
  EXPECT_GT(passwords.size(), 180u);
  EXPECT_EQ(GetRandomInt(0).value, "");
}

// The length of a generated password is the setting's (4 to 64, the width
// of FPass), each character uniform over the alphabet without look-alikes;
// 4 keeps the four digits of before. A value out of bounds is the default.
TEST(RandomTextTest, GeneratedPasswordsHaveTheSettingsLengthAndAlphabet) {
  // The alphabet expected at length 4 alone; it includes 0 and 1, which the longer passwords leave
  // out.
  const std::string_view digits = "0123456789";
  struct Case {
    std::string setting;  // the member's JSON value, "" for none
    size_t length;
    std::string_view alphabet;
  } cases[] = {
      {"", 10, kPasswordAlphabet},       {"4", 4, digits},
      {"\"16\"", 16, kPasswordAlphabet}, {"64", 64, kPasswordAlphabet},
      {"3", 10, kPasswordAlphabet},      {"65", 10, kPasswordAlphabet},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    // An empty setting gives an object without the member, which must lead to the default of 10,
    // as do 3 and 65 just outside the bounds. The length may also come as a string, as "16" does.
    auto [config, parse_err] =
        NewSVFromBuf(c.setting.empty() ? "{}" : R"({"account-password-length":)" + c.setting + "}");
    ASSERT_FALSE(parse_err);
    const auto length = static_cast<size_t>(IntSettingOf(config, kPasswordLengthSetting));
    ASSERT_EQ(length, c.length);
    // Enough characters that every one of the alphabet shows: a draw that
    // left some out, or let a look-alike in, is seen.
    std::string drawn;
    // Even the shortest passwords give 1600 characters over ten digits, and those of length 10
    // give 4000 over 57, about 70 of each.
    for (int i = 0; i < 400; ++i) {
      auto [pass, err] = GeneratedPassword(length);
      ASSERT_FALSE(err) << err.message();
      ASSERT_EQ(pass.size(), c.length) << pass;
      drawn += pass;
    }
    EXPECT_EQ(std::set<char>(drawn.begin(), drawn.end()), std::set<char>(c.alphabet.begin(), c.alphabet.end()));
  }
  EXPECT_EQ(std::string(kPasswordAlphabet).find_first_of("0O1lI"), std::string::npos);
  // The 62 letters and digits less the five look-alikes named above.
  EXPECT_EQ(kPasswordAlphabet.size(), 57u);
}

}  // namespace
}  // namespace gnss
