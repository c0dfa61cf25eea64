/*
 * Sends requests to the account list, password change and activation routes in process and checks
 * both the JSON reply and the row left in frontend_users. The fixture creates two owners with
 * their keys; each test adds its own accounts, calls a route through Post and reads the row back
 * with Account or Cell. The dates that activation writes come from env_.clock, which reads now_,
 * so they can be compared exactly, while the ends of the keys are set from the database's NOW().
 * Two tests send requests from several threads at once, which is why now_ is guarded by a mutex.
 */
#include "accounts/diff_acc_manage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/format.h"
#include "support/capture_fd.h"
#include "support/log_capture.h"
#include "support/route_call.h"
#include "support/test_sync.h"
#include "support/user_db_fixture.h"
#include "support/web_fixture.h"

namespace gnss {
namespace {

using testing::HttpReply;
using testing::JsonAscii;

// Builds the whole refusal body, so a comparison with it covers the code, the member order and the
// escaping of the message at once.
std::string Failure(const std::string& msg) {
  return R"({"code":-1,"msg":")" + JsonAscii(msg) + R"("})";
}

// The three routes served in process as they are mounted, on the test's
// database, with two owners, each with a valid key, and an expired key of the
// first.
class DiffAccManageTest : public testing::UserDbTest {
 protected:
  void SetUp() override {
    UserDbTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // looked for here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    owner_ = UserId("own");
    other_ = UserId("oth");
    // The leading k must stay lower case: the key test replaces it by K to get the same key in
    // another case.
    key_ = "k1-" + database_;
    other_key_ = "k2-" + database_;
    expired_key_ = "k3-" + database_;
    AddUser(owner_, "pw", "1");
    AddUser(other_, "pw", "1");
    AddKey(key_, owner_, "NOW() + INTERVAL 1 DAY");
    AddKey(other_key_, other_, "NOW() + INTERVAL 1 DAY");
    // One second past by the database clock, whatever time the route clock is given below.
    AddKey(expired_key_, owner_, "NOW() - INTERVAL 1 SECOND");
    // The simultaneous activation test relies on this default: it expects a start of 2026-01-31
    // 10:00:00 and an expiry of 2026-03-03.
    SetNow(Time::FromCivil(2026, 1, 31, 10, 0, 0, 0, Zone::Local()));
    // now_ is read anew on each call, so a later SetNow takes effect without touching env_. The
    // lock is needed because routes run on the tests' own threads too.
    env_.clock = [this] {
      std::lock_guard lock(now_mu_);
      return now_;
    };
  }

  void SetNow(Time t) {
    std::lock_guard lock(now_mu_);
    now_ = t;
  }
  // An account row; fields given as SQL literals.
  void AddAccount(const std::string& id, const std::string& owner, const std::string& pass = "'p0'",
                  const std::string& state = "0", const std::string& fip = "'1年'", const std::string& count = "NULL") {
    // Start and expiry are the same for each new row, so a date written by a route shows at once.
    // The literals are inserted as given: a text brings its own quotes, as "'p0'" does, and NULL
    // has none.
    Exec(
        Sprintf("INSERT INTO frontend_users (FID, FPass, FState, FStartTime, FExpireTime, FIp, FOwnerUserID, "
                "FChangePassNum) VALUES ('%s', %s, %s, '2026-01-01 08:00:00', '2027-01-01 08:00:00', %s, '%s', %s)",
                id, pass, state, fip, owner, count));
  }
  // The requests come from an address of the test's own: the wrong keys of
  // other tests, and of this one's earlier runs, count on theirs.
  HttpReply Post(std::string_view route, const std::string& body) {
    return testing::ServeRoute(testing::RouteOf(DiffAccManageRoutes(), route), "POST", "", body, env_, client_);
  }
  // Reads a row as password|change count|state|start|expiry. CONCAT_WS leaves NULL arguments out,
  // which would shift the later fields, hence the IFNULLs; an untouched account reads
  // p0|null|0|2026-01-01 08:00:00|2027-01-01 08:00:00.
  std::string Account(const std::string& id) {
    return Cell(
        "SELECT CONCAT_WS('|', FPass, IFNULL(FChangePassNum, 'null'), IFNULL(FState, 'null'), "
        "IFNULL(FStartTime, 'null'), IFNULL(FExpireTime, 'null')) FROM frontend_users WHERE FID = '" +
        id + "'");
  }

  std::string owner_, other_, key_, other_key_, expired_key_;
  std::mutex now_mu_;
  Time now_;      // guarded by now_mu_
  RouteEnv env_;  // the clock now_
  const std::string client_ = testing::FreshRemoteAddr();
};

// Besides the key itself this pins the order of the refusals: a missing key is reported before a
// missing account or password, and those before an unknown key, since the requests with key x get
// the missing-field message.
TEST_F(DiffAccManageTest, KeyIsCheckedFirstAndValidOnlyBeforeItsEndByTheDatabaseClock) {
  AddAccount("acc-k", owner_);
  const std::string unknown = Failure("未查询到此key对应的用户或key已经失效!");
  // The list route words this refusal with one character less than the other two routes, so the
  // two texts are not interchangeable.
  const std::string unknown_list = Failure("未查到此key对应的用户或key已经失效!");
  struct Case {
    std::string name;
    std::string_view route;
    std::string body;
    std::string want;
  } cases[] = {
      {"list without key", kDiffAccListRoute, "{}", Failure("请输入正确的key!!!")},
      {"change without key or anything", kDiffAccChPassRoute, "{}", Failure("请输入正确的key!!!")},
      {"activation without key", kDiffAccActivationRoute, R"({"accid":"acc-k"})", Failure("请输入正确的key!!!")},
      {"change without password", kDiffAccChPassRoute, R"({"key":"x","accid":"acc-k"})", Failure("缺少账号或密码!!!")},
      {"change without account", kDiffAccChPassRoute, R"({"key":"x","newpass":"n"})", Failure("缺少账号或密码!!!")},
      {"activation without account", kDiffAccActivationRoute, R"({"key":"x"})", Failure("缺少账号!!!")},
      {"list, unknown key", kDiffAccListRoute, R"({"key":"nokey"})", unknown_list},
      {"list, expired key", kDiffAccListRoute, R"({"key":")" + expired_key_ + R"("})", unknown_list},
      {"change, unknown key", kDiffAccChPassRoute, R"({"key":"nokey","accid":"acc-k","newpass":"n"})", unknown},
      {"change, expired key", kDiffAccChPassRoute, R"({"key":")" + expired_key_ + R"(","accid":"acc-k","newpass":"n"})",
       unknown},
      {"activation, expired key", kDiffAccActivationRoute, R"({"key":")" + expired_key_ + R"(","accid":"acc-k"})",
       unknown},
      // The collation would take these for the key; the bytes do not.
      {"list, the key in another case", kDiffAccListRoute, R"({"key":"K)" + key_.substr(1) + R"("})", unknown_list},
      {"list, the key and a blank", kDiffAccListRoute, R"({"key":")" + key_ + R"( "})", unknown_list},
      {"change, the key in another case", kDiffAccChPassRoute,
       R"({"key":"K)" + key_.substr(1) + R"(","accid":"acc-k","newpass":"n"})", unknown},
      {"change, the key and a blank", kDiffAccChPassRoute,
       R"({"key":")" + key_ + R"( ","accid":"acc-k","newpass":"n"})", unknown},
  };
  for (const Case& c : cases) {
    HttpReply r = Post(c.route, c.body);
    // A refusal is still HTTP 200; the code in the body is what tells it from a success.
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, c.want) << c.name;
  }
  // None of the refused changes and activations has written to the account.
  EXPECT_EQ(Account("acc-k"), "p0|null|0|2026-01-01 08:00:00|2027-01-01 08:00:00");
  // The same key by the URL query, while valid.
  HttpReply r = testing::ServeRoute(testing::RouteOf(DiffAccManageRoutes(), kDiffAccListRoute), "GET", "key=" + key_,
                                    "", env_, client_);
  EXPECT_NE(r.body.find(R"("fid":"acc-k")"), std::string::npos) << r.body;
}

// The list is compared byte for byte. The NULL package of acc-l2 leaves the fip member out of its
// object instead of sending a null, and acc-l3 of the other owner must not appear.
TEST_F(DiffAccManageTest, ListAnswersTheKeyOwnersAccountsOnly) {
  AddAccount("acc-l1", owner_, "'p1'", "1", "'3个月'");
  AddAccount("acc-l2", owner_, "'p2'", "0", "NULL");
  AddAccount("acc-l3", other_, "'p3'");
  HttpReply r = Post(kDiffAccListRoute, R"({"key":")" + key_ + R"("})");
  EXPECT_EQ(r.body, R"({"list":[{"fid":"acc-l1","fpass":"p1","fstarttime":"2026-01-01 08:00:00",)"
                    R"("fexpiretime":"2027-01-01 08:00:00","fstate":1,"fip":")" +
                        JsonAscii("3个月") +
                        R"("},{"fid":"acc-l2","fpass":"p2","fstarttime":"2026-01-01 08:00:00",)"
                        R"("fexpiretime":"2027-01-01 08:00:00","fstate":0}],"code":0})");
  // The other key stays valid but has no account left, which gets a message of its own rather than
  // an empty list.
  Exec("DELETE FROM frontend_users WHERE FOwnerUserID = '" + other_ + "'");
  EXPECT_EQ(Post(kDiffAccListRoute, R"({"key":")" + other_key_ + R"("})").body, Failure("未查询到此用户的账号！"));
}

// A change passes while the stored count is below three, NULL counting as zero, and raises the
// count by one: 2 gives new|3, while 3 is refused and leaves p0|3. A count already above the
// limit, such as 7, is refused and kept as well.
TEST_F(DiffAccManageTest, PasswordChangesCountToThreeAndNeverReachAnotherOwner) {
  struct Case {
    std::string id, count_sql;
    std::string want_reply, want_row;
  } cases[] = {
      {"acc-c0", "NULL", R"({"code":0})", "new|1"},
      {"acc-c1", "0", R"({"code":0})", "new|1"},
      {"acc-c2", "1", R"({"code":0})", "new|2"},
      {"acc-c3", "2", R"({"code":0})", "new|3"},
      {"acc-c4", "3", Failure("acc-c4,此账号修改密码次数已达上限!"), "p0|3"},
      {"acc-c5", "7", Failure("acc-c5,此账号修改密码次数已达上限!"), "p0|7"},
  };
  for (const Case& c : cases) AddAccount(c.id, owner_, "'p0'", "0", "'1年'", c.count_sql);
  AddAccount("acc-cx", other_);
  for (const Case& c : cases) {
    HttpReply r = Post(kDiffAccChPassRoute, R"({"key":")" + key_ + R"(","accid":")" + c.id + R"(","newpass":"new"})");
    EXPECT_EQ(r.body, c.want_reply) << c.id;
    // CONCAT yields NULL if one argument is NULL. That does not matter here, since acc-c0, the one
    // row that started without a count, has been given 1 by its change.
    EXPECT_EQ(Cell("SELECT CONCAT(FPass, '|', FChangePassNum) FROM frontend_users WHERE FID = '" + c.id + "'"),
              c.want_row)
        << c.id;
  }
  // Another owner's account, and this owner's through the other key.
  EXPECT_EQ(Post(kDiffAccChPassRoute, R"({"key":")" + key_ + R"(","accid":"acc-cx","newpass":"new"})").body,
            Failure("未查询到此账号!"));
  // acc-c1 stands at one change and is still below the limit, so only the owner can be the reason
  // for this refusal.
  EXPECT_EQ(Post(kDiffAccChPassRoute, R"({"key":")" + other_key_ + R"(","accid":"acc-c1","newpass":"x"})").body,
            Failure("未查询到此账号!"));
  EXPECT_EQ(Account("acc-cx"), "p0|null|0|2026-01-01 08:00:00|2027-01-01 08:00:00");
  // The refused request has not been counted either.
  EXPECT_EQ(Cell("SELECT CONCAT(FPass, '|', FChangePassNum) FROM frontend_users WHERE FID = 'acc-c1'"), "new|1");
}

// A password that is empty or only blanks would lock the account's receiver
// out (the password check never matches one): refused, nothing written.
TEST_F(DiffAccManageTest, AnEmptyOrBlankPasswordIsRefused) {
  AddAccount("acc-b1", owner_);
  // The last entry reaches the body as the JSON escapes for tab, return and newline, because a
  // JSON string may not hold raw control characters.
  for (std::string pass : {"", " ", "   ", "\\t \\r\\n"}) {
    SCOPED_TRACE("[" + pass + "]");
    HttpReply r =
        Post(kDiffAccChPassRoute, R"({"key":")" + key_ + R"(","accid":"acc-b1","newpass":")" + pass + R"("})");
    // A blank password gets the same reply as one that is missing.
    EXPECT_EQ(r.body, Failure("缺少账号或密码!!!"));
    EXPECT_EQ(Account("acc-b1"), "p0|null|0|2026-01-01 08:00:00|2027-01-01 08:00:00");
  }
  // Blanks around a password are the password's own.
  EXPECT_EQ(Post(kDiffAccChPassRoute, R"({"key":")" + key_ + R"(","accid":"acc-b1","newpass":" n1 "})").body,
            R"({"code":0})");
  // Both blanks are stored, and this first accepted change sets the count to 1; the refused
  // attempts before it were not counted.
  EXPECT_EQ(Account("acc-b1"), " n1 |1|0|2026-01-01 08:00:00|2027-01-01 08:00:00");
}

// Each account starts with two changes used and gets two requests at once, so one must take the
// third and the other must meet the limit. If the count were read and written back in separate
// unguarded steps, both could read 2 and both pass.
TEST_F(DiffAccManageTest, SimultaneousChangesAtTwoLeaveOnePassingAndTheCountAtThree) {
  constexpr int kAccounts = 6;
  for (int i = 0; i < kAccounts; ++i) AddAccount(Sprintf("acc-r%d", i), owner_, "'p0'", "0", "'1年'", "2");
  // One slot for each request, made beforehand: a thread writes its own element only, so no lock
  // is needed as long as the vector does not grow.
  std::vector<std::string> replies(kAccounts * 2);
  // Holds the threads back until all of them are started, so that the requests overlap instead of
  // running one after the other.
  testing::Gate gate;
  std::vector<std::thread> threads;
  for (int i = 0; i < kAccounts * 2; ++i) {
    // i is copied because the loop goes on changing it; what is captured by reference outlives the
    // threads, which are joined below.
    threads.emplace_back([&, i] {
      gate.Wait();
      // Two neighbouring requests share an account and differ in the password: thread 7 sends n1
      // for acc-r3, thread 6 sends n0 for it.
      replies[i] =
          Post(kDiffAccChPassRoute, Sprintf(R"({"key":"%s","accid":"acc-r%d","newpass":"n%d"})", key_, i / 2, i % 2))
              .body;
    });
  }
  gate.Open();
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kAccounts; ++i) {
    const std::string id = Sprintf("acc-r%d", i);
    // Which of the two requests wins is open, so their replies are compared without regard to
    // order.
    std::multiset<std::string> got = {replies[i * 2], replies[i * 2 + 1]};
    EXPECT_EQ(got, (std::multiset<std::string>{R"({"code":0})", Failure(id + ",此账号修改密码次数已达上限!")})) << id;
    // The stored password has to be that of the request which was told it succeeded.
    const std::string winner = replies[i * 2] == R"({"code":0})" ? "n0" : "n1";
    EXPECT_EQ(Cell("SELECT CONCAT(FPass, '|', FChangePassNum) FROM frontend_users WHERE FID = '" + id + "'"),
              winner + "|3");
  }
}

// Activation sets the state to 1, the start to now and the expiry to now plus the label's years,
// months or days. A day the target month lacks runs on into the next one: 31 January plus three
// months would be 31 April and becomes 1 May, plus one month it becomes 3 March 2026, and 29
// February 2024 plus a year becomes 1 March 2025. A label without a number, or an empty one, adds
// nothing, so expiry equals start.
TEST_F(DiffAccManageTest, ActivationStepsTheCalendarByThePackageLabel) {
  struct Case {
    std::string id, fip_sql, state_sql;
    Time now;
    std::string want_expiry;
  } cases[] = {
      {"acc-a1", "'3个月'", "0", Time::FromCivil(2026, 1, 31, 10, 0, 0, 0, Zone::Local()), "2026-05-01 10:00:00"},
      {"acc-a2", "'1个月'", "0", Time::FromCivil(2026, 1, 31, 10, 0, 0, 0, Zone::Local()), "2026-03-03 10:00:00"},
      {"acc-a3", "'1年'", "NULL", Time::FromCivil(2024, 2, 29, 12, 30, 5, 0, Zone::Local()), "2025-03-01 12:30:05"},
      {"acc-a4", "'7天'", "0", Time::FromCivil(2026, 12, 28, 23, 59, 59, 0, Zone::Local()), "2027-01-04 23:59:59"},
      {"acc-a5", "'天'", "0", Time::FromCivil(2026, 6, 1, 8, 0, 0, 0, Zone::Local()), "2026-06-01 08:00:00"},
      {"acc-a6", "''", "2", Time::FromCivil(2026, 6, 1, 8, 0, 0, 0, Zone::Local()), "2026-06-01 08:00:00"},
  };
  // States NULL and 2 can be activated just as 0 can; only an account already at 1 is turned away
  // further down.
  for (const Case& c : cases) AddAccount(c.id, owner_, "'p0'", c.state_sql, c.fip_sql);
  for (const Case& c : cases) {
    SetNow(c.now);
    // Descriptor 1 is standard output, where the route prints the owner's id and a newline. It is
    // restored before the checks so that their failure messages reach the real output.
    testing::CapturedFd out(1);
    HttpReply r = Post(kDiffAccActivationRoute, R"({"key":")" + key_ + R"(","accid":")" + c.id + R"("})");
    out.Restore();
    EXPECT_EQ(r.body, R"({"code":0})") << c.id;
    EXPECT_NE(out.Text().find(owner_ + "\n"), std::string::npos) << c.id;
    const std::string start =
        Sprintf("%04d-%02d-%02d %02d:%02d:%02d", c.now.Civil().year, c.now.Civil().month, c.now.Civil().day,
                c.now.Civil().hour, c.now.Civil().minute, c.now.Civil().second);
    // The password and the change count stay as they were; activation does not use up a password
    // change.
    EXPECT_EQ(Account(c.id), "p0|null|1|" + start + "|" + c.want_expiry) << c.id;
  }
  // Once active, a second activation changes nothing.
  SetNow(Time::FromCivil(2026, 7, 1, 8, 0, 0, 0, Zone::Local()));
  // The clock has moved on to July, so a second activation that wrote anything would show in the
  // dates compared below.
  EXPECT_EQ(Post(kDiffAccActivationRoute, R"({"key":")" + key_ + R"(","accid":"acc-a1"})").body,
            Failure("此账号已激活!"));
  EXPECT_EQ(Account("acc-a1"), "p0|null|1|2026-01-31 10:00:00|2026-05-01 10:00:00");
}

// An account of another owner gets the same reply as one that does not exist, so the reply does
// not give away that the name is taken.
TEST_F(DiffAccManageTest, ActivationFindsOnlyTheKeyOwnersInactiveAccount) {
  AddAccount("acc-f1", owner_);
  AddAccount("acc-f2", other_);
  struct Case {
    std::string name, key, accid, want;
  } cases[] = {
      {"another owner's account", key_, "acc-f2", Failure("未查询到此账号!")},
      {"this owner's account by the other key", other_key_, "acc-f1", Failure("未查询到此账号!")},
      {"no such account", key_, "acc-none", Failure("未查询到此账号!")},
      {"a name that the two-key lookup would split", key_, "acc-f1,x", Failure("未查询到此账号!")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Post(kDiffAccActivationRoute, R"({"key":")" + c.key + R"(","accid":")" + c.accid + R"("})").body, c.want)
        << c.name;
  }
  EXPECT_EQ(Account("acc-f1"), "p0|null|0|2026-01-01 08:00:00|2027-01-01 08:00:00");
  EXPECT_EQ(Account("acc-f2"), "p0|null|0|2026-01-01 08:00:00|2027-01-01 08:00:00");
  // The other key lists its owner's account only.
  HttpReply r = Post(kDiffAccListRoute, R"({"key":")" + other_key_ + R"("})");
  EXPECT_NE(r.body.find("acc-f2"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("acc-f1"), std::string::npos) << r.body;
}

// Of four requests for one account a single one may pass; the others must be told that it is
// already active. The expected expiry is again 31 January plus one month, running on to 3 March.
TEST_F(DiffAccManageTest, SimultaneousActivationsActivateOnce) {
  AddAccount("acc-s1", owner_, "'p0'", "0", "'1个月'");
  std::vector<std::string> replies(4);
  testing::Gate gate;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < replies.size(); ++i) {
    threads.emplace_back([&, i] {
      gate.Wait();
      replies[i] = Post(kDiffAccActivationRoute, R"({"key":")" + key_ + R"(","accid":"acc-s1"})").body;
    });
  }
  gate.Open();
  // The replies may be read only after the joins, since until then the threads may still be
  // writing them.
  for (std::thread& t : threads) t.join();
  int passed = 0;
  for (const std::string& r : replies) {
    if (r == R"({"code":0})") {
      ++passed;
    } else {
      EXPECT_EQ(r, Failure("此账号已激活!"));
    }
  }
  EXPECT_EQ(passed, 1);
  EXPECT_EQ(Account("acc-s1"), "p0|null|1|2026-01-31 10:00:00|2026-03-03 10:00:00");
}

// The password begins with the byte FF, which is not valid UTF-8, so the server refuses the write
// with error 1366. The route has to answer and log that failure without repeating the value, and
// the row must stay as it was.
TEST_F(DiffAccManageTest, APasswordTheServerRefusesIsNeitherLoggedNorPrinted) {
  AddAccount("acc-u1", owner_);
  const std::string before = Account("acc-u1");
  testing::LogCapture capture;
  testing::CapturedFd out(1);
  // The URL carries the bytes as they are (a body member would win over it).
  HttpReply pass = testing::ServeRoute(testing::RouteOf(DiffAccManageRoutes(), kDiffAccChPassRoute), "POST",
                                       "key=" + key_ + "&accid=acc-u1&newpass=%FFLeakPass", "", env_, client_);
  // Text still held in the stdio buffer must reach the captured descriptor before it is restored,
  // or a printed password would go to the real output unchecked.
  std::fflush(stdout);
  out.Restore();
  EXPECT_EQ(pass.body, Failure("更新密码时出现了异常!"));
  EXPECT_EQ(Account("acc-u1"), before);
  EXPECT_NE(capture.log().Find("更新密码时出现了异常：Error 1366 (22007)").message, "");
  // MySQL's own text for this error quotes only the first few bytes of the refused value. The
  // search is therefore for LeakP, since a shortened quotation would not contain the full
  // LeakPass.
  EXPECT_EQ(capture.log().Find("LeakP").message, "");
  EXPECT_EQ(out.Text().find("LeakP"), std::string::npos) << out.Text();
}

}  // namespace
}  // namespace gnss
