#include "accounts/bills.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "accounts/opening_fixture.h"
#include "accounts/recharge.h"
#include "data/data_source.h"
#include "data/super_value.h"
#include "foundation/format.h"
#include "foundation/time_helpers.h"

namespace gnss {
namespace {

using testing::HttpReply;

class BillsTest : public testing::OpeningTest {
 protected:
  // A bill row of the caller's written directly, in the renewal's form
  // (a bare date) or the opening's.
  void AddBill(const std::string& account, const std::string& owner, const std::string& create_time) {
    Exec(
        Sprintf("INSERT INTO xcx_bill_records (AccountNumber, activate_account, recharge_duration, fees, "
                "Phonenumber, Create_time) VALUES ('%s', '1', '1年', '9', '%s', '%s')",
                account, owner, create_time));
  }
  // The "accountnumber" of each row of a reply's "list".
  static std::set<std::string> Accounts(const std::string& body) {
    auto [reply, err] = NewSVFromBuf(body);
    if (err) return {"<no json>"};
    std::optional<SuperValue> list = reply.ValueByName("list");
    if (!list || !list->IsArray()) return {"<no list: " + body + ">"};
    std::set<std::string> out;
    for (int64_t i = 0; i < list->Length(); ++i) out.insert(list->ValueByIndex(i)->StringByName("accountnumber", ""));
    return out;
  }
  HttpReply Range(const std::string& caller, const std::string& date1, const std::string& date2) {
    return Post(kBillRoute, caller, R"({"num":"2","data":{"date1":")" + date1 + R"(","date2":")" + date2 + R"("}})");
  }
};

TEST_F(BillsTest, OpeningsOfTodayAreListedForTheirOwnerOnly) {
  ASSERT_EQ(Post(kRechargeRoute, owner_,
                 R"({"num":"1","data":{"terminal_id":"T","password":"p","batch_num":"2","activate_account":"1",)"
                 R"("recharge_duration":"1天","fees":"5","remarks":"rm","index":"0"}})")
                .body,
            R"({"code":0})");
  const std::string expiry = DateTimeString(clock_->Now().Add(kHour * 24));
  const std::string want_row = R"({"accountnumber":"T001","password":"p","batch_num":"2","activate_account":"1",)"
                               R"("recharge_duration":"1天","fees":"5","remarks":"rm","phonenumber":")" +
                               owner_ + R"(","create_time":")" + now_ + R"(","opening_time":")" + now_ +
                               R"(","expire_time":")" + expiry + R"("})";
  HttpReply all = Post(kBillRoute, owner_, R"({"num":"1"})");
  EXPECT_EQ(Accounts(all.body), (std::set<std::string>{"T001", "T002"}));
  EXPECT_NE(all.body.find(testing::JsonAscii(want_row)), std::string::npos) << all.body;
  EXPECT_TRUE(all.body.starts_with(R"({"list":[{"accountnumber":)")) << all.body;
  EXPECT_TRUE(all.body.ends_with(R"(}],"code":0})")) << all.body;

  AddBill("R-today", owner_, today_);  // a renewal of today: its bare date is not after date1
  AddBill("O-yesterday", owner_, "2000-01-01 23:59:59");
  AddBill("O-other", other_, now_);
  EXPECT_EQ(Accounts(Range(owner_, today_, today_).body), (std::set<std::string>{"T001", "T002"}));
  EXPECT_EQ(Accounts(Post(kBillRoute, owner_, R"({"num":1})").body),
            (std::set<std::string>{"T001", "T002", "R-today", "O-yesterday"}));
  EXPECT_EQ(Accounts(Range(other_, today_, today_).body), std::set<std::string>{"O-other"});
  // The data as a text holding the object.
  EXPECT_EQ(
      Accounts(
          Post(kBillRoute, owner_, R"({"num":"2","data":"{\"date1\":\"1999-12-31\",\"date2\":\"2000-01-01\"}"})").body),
      std::set<std::string>{"O-yesterday"});
}

TEST_F(BillsTest, NothingFoundAndOtherOperationsAnswerTheFixedReplies) {
  AddBill("A1", other_, "2024-12-31 23:59:59");
  AddBill("A2", other_, "2025-01-01 00:00:00");
  const std::string none = Failure("未查询到！");
  EXPECT_EQ(Post(kBillRoute, owner_, R"({"num":"1"})").body, none);
  EXPECT_EQ(Range(owner_, "2024-01-01", "2025-12-31").body, none);
  EXPECT_EQ(Post(kBillRoute, owner_, R"({"num":"2"})").body, none);
  EXPECT_EQ(Post(kBillRoute, owner_, R"({"num":"3"})").body, R"({"code":0})");
  EXPECT_EQ(Post(kBillRoute, owner_, R"({})").body, R"({"code":0})");
  struct Case {
    std::string date1, date2;
    std::set<std::string> want;  // empty: the nothing-found reply
  } cases[] = {
      {"2024-12-31", "2024-12-31", {"A1"}}, {"2024-12-31", "2025-01-01", {"A1", "A2"}},
      {"2025-01-01", "2025-01-01", {"A2"}}, {"", "", {}},
      {"2024-01-01", "2024-12-30", {}},     {"2024-01-01", "2024-02-30", {}},
  };
  for (const Case& c : cases) {
    HttpReply r = Range(other_, c.date1, c.date2);
    if (c.want.empty()) {
      EXPECT_EQ(r.body, none) << c.date1 << ".." << c.date2;
    } else {
      EXPECT_EQ(Accounts(r.body), c.want) << c.date1 << ".." << c.date2;
    }
  }
}

TEST_F(BillsTest, DatabaseFailuresAnswerTheirFixedReplies) {
  Exec("DROP TABLE xcx_bill_records");
  EXPECT_EQ(PostPastTheGate(kBillRoute, R"({"num":"1"})").body, Failure("查询语句有错误！"));
  EXPECT_EQ(PostPastTheGate(kBillRoute, R"({"num":"2","data":{"date1":"2024-01-01","date2":"2024-01-02"}})").body,
            Failure("查询语句有错误！"));
  EXPECT_EQ(PostPastTheGate(kBillRoute, R"({"num":"3"})").body, R"({"code":0})");
  ASSERT_TRUE(RemoveDatasource("host"));
  for (const std::string num : {"1", "2", "3"}) {
    EXPECT_EQ(PostPastTheGate(kBillRoute, R"({"num":")" + num + R"("})").body, Failure("准备数据库时出现了异常!"))
        << num;
  }
}

TEST(BillEndBoundTest, IsTheDayAfterAValidDate) {
  struct Case {
    std::string date2, want;
  } cases[] = {
      {"2024-12-31", "2025-01-01"}, {"2024-02-28", "2024-02-29"}, {"2023-02-28", "2023-03-01"},
      {"2024-02-29", "2024-03-01"}, {"2026-06-30", "2026-07-01"}, {"", "0001-01-02"},
      {"2023-02-29", "0001-01-02"}, {"2024-13-01", "0001-01-02"}, {"2024-00-10", "0001-01-02"},
      {"2024-2-03", "0001-01-02"},  {"24-02-03", "0001-01-02"},   {"2024-02-03 10:00:00", "0001-01-02"},
      {"2024/02/03", "0001-01-02"}, {"2024-02-00", "0001-01-02"},
  };
  for (const Case& c : cases) EXPECT_EQ(BillEndBound(c.date2), c.want) << c.date2;
}

}  // namespace
}  // namespace gnss
