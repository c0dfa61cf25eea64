#include "accounts/account_renewal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "accounts/terminal.h"
#include "accounts/terminal_fixture.h"
#include "foundation/format.h"
#include "support/capture_fd.h"
#include "support/log_capture.h"
#include "support/package_labels.h"
#include "support/route_call.h"
#include "support/test_sync.h"

namespace gnss {
namespace {

using testing::FailureReply;
using testing::HttpReply;
using testing::kOkReply;

TEST(RenewalRules, IndexDaysUnitAndExpiry) {
  // The index counts the package labels in their order.
  for (size_t i = 0; i < testing::kPackageLabels.size(); ++i) {
    EXPECT_EQ(RenewalDays(std::to_string(i)), testing::kPackageLabels[i].days) << i;
  }
  for (const std::string index : {"9", "", "01", " 1"}) EXPECT_EQ(RenewalDays(index), std::nullopt) << index;

  struct UnitCase {
    std::string fees, original, unit;
  } units[] = {
      {"20", "9", "天"},   {"20", "10", "月"}, {"359", "0", "月"},   {"360", "0", "年"},
      {"abc", "0", "年"},  {"0", "0", "年"},   {"1", "", "天"},      {"-5", "10", "天"},
      {"-40", "10", "年"}, {"29", "", "天"},   {"12.5", "20", "天"}, {"9223372036854775807", "9", "年"},
  };
  for (const UnitCase& c : units) EXPECT_EQ(RenewalUnit(c.fees, c.original), c.unit) << c.fees << "+" << c.original;

  struct ExpiryCase {
    std::string stored;
    int days;
    std::string want;
  } expiries[] = {
      {"2024-12-31 10:00:00", 7, "2025-01-07 23:59:58"}, {"2024-12-31", 7, "2025-01-07 23:59:58"},
      {"2024-02-28", 1, "2024-02-29 23:59:58"},          {"", 1, "2100-01-02 23:59:58"},
      {"2024-05-05 00:00:00", 0, "2024-05-05 23:59:58"}, {"2023-03-01", 360, "2024-02-24 23:59:58"},
  };
  // Counted from the stored day while it is today or later.
  for (const ExpiryCase& c : expiries) EXPECT_EQ(RenewalExpiry(c.stored, c.days, "2023-01-01"), c.want) << c.stored;

  // An account that expired before today counts from today.
  struct TodayCase {
    std::string stored, today;
    int days;
    std::string want;
  } todays[] = {
      {"2026-01-01 00:00:00", "2026-12-16", 30, "2027-01-15 23:59:58"},
      {"2026-12-15", "2026-12-16", 1, "2026-12-17 23:59:58"},
      {"2026-12-16 08:00:00", "2026-12-16", 1, "2026-12-17 23:59:58"},
      {"2026-12-17", "2026-12-16", 1, "2026-12-18 23:59:58"},
      {"", "2026-12-16", 1, "2100-01-02 23:59:58"},
      {"2026-01-01", "2026-12-16", 0, "2026-12-16 23:59:58"},
  };
  for (const TodayCase& c : todays) {
    EXPECT_EQ(RenewalExpiry(c.stored, c.days, c.today), c.want) << c.stored << " on " << c.today;
  }
}

// A renewal's "data", with the client's copy of the account claiming an
// expiry far ahead (never the base); its "recharge_duration" is the label
// when one is given, else the index.
std::string RenewalBody(const std::string& id, const std::string& index, const std::string& fees,
                        const std::string& original, const std::string& remarks = "r",
                        const std::string& activate = "1", const std::optional<std::string>& label = std::nullopt) {
  return Sprintf(
      R"({"num_judge":3,"num":34,"data":{"terminal_id":"%s","activate_account":"%s","fees_mode":"m",)"
      R"("charge":{"day":"1","month":"0","year":"0"},"recharge_duration":"%s","fees":"%s","original_fees":"%s",)"
      R"("remarks":"%s","index":"%s","current_account_obj":{"fexpiretime":"2090-01-01"}}})",
      id, activate, label.value_or(index), fees, original, remarks, index);
}

using AccountRenewalTest = testing::TerminalTest;

TEST_F(AccountRenewalTest, RenewalMovesTheStoredExpiryAndWritesOneBill) {
  AddAccount("r1", caller_, "1", "'2024-12-31 10:00:00'", "'1年'", "'10'");
  AddAccount("r2", caller_, "0", "NULL", "'3个月'", "NULL");
  AddAccount("r3", caller_, "0", "'2024-02-28 00:00:00'", "'1天'", "'5'");
  AddAccount("r4", caller_, "1", "'2024-05-05 12:00:00'", "'1天'", "'0'");
  // Before every stored expiry: each counts from its own.
  SetNow(Time::FromCivil(2024, 1, 15, 9, 0, 0, 0, Zone::Local()));
  const std::string today = "2024-01-15";
  struct Case {
    std::string id, body, want_account, want_bill;
  } cases[] = {
      {"r1", RenewalBody("r1", "1", "20", "10"), "p-r1|1|2025-01-07 23:59:58|月|30",
       "r1|1|1|20|r|" + caller_ + "|" + today},
      {"r2", RenewalBody("r2", "0", "20", "9", "x", "0"), "p-r2|0|2100-01-02 23:59:58|天|20",
       "r2|0|0|20|x|" + caller_ + "|" + today},
      {"r3", RenewalBody("r3", "0", "360", "0"), "p-r3|0|2024-02-29 23:59:58|年|365",
       "r3|1|0|360|r|" + caller_ + "|" + today},
      // An index out of the table keeps the stored date; the rest goes on.
      {"r4", RenewalBody("r4", "9", "0", "0"), "p-r4|1|2024-05-05 23:59:58|年|0",
       "r4|1|9|0|r|" + caller_ + "|" + today},
  };
  for (const Case& c : cases) {
    testing::CapturedFd out(1);
    const std::string reply = Post(caller_, c.body).body;
    out.Restore();
    EXPECT_EQ(reply, kOkReply) << c.id;
    EXPECT_EQ(Account(c.id), c.want_account) << c.id;
    EXPECT_EQ(Bills(c.id), c.want_bill) << c.id;
    EXPECT_EQ(out.Text().find("下标有问题！！！") != std::string::npos, c.id == "r4") << out.Text();
  }
  // A second renewal counts from the expiry the first one left.
  EXPECT_EQ(Post(caller_, RenewalBody("r1", "2", "5", "0")).body, kOkReply);
  EXPECT_EQ(Account("r1"), "p-r1|1|2025-02-06 23:59:58|天|35");
  EXPECT_EQ(Cell("SELECT COUNT(*) FROM xcx_bill_records WHERE AccountNumber='r1'"), "2");
}

TEST_F(AccountRenewalTest, RefusedRenewalsChangeNothing) {
  AddAccount("f1", caller_, "1", "'2024-12-31 10:00:00'", "'1年'", "'10'");
  AddAccount("f2", other_, "1", "'2024-12-31 10:00:00'", "'1年'", "'10'");
  const std::string f1 = "p-f1|1|2024-12-31 10:00:00|" + std::string("1年") + "|10";
  const std::string f2 = "p-f2|1|2024-12-31 10:00:00|" + std::string("1年") + "|10";
  struct Case {
    std::string name, body, want;
  } cases[] = {
      {"another owner's account", RenewalBody("f2", "1", "20", "10"), FailureReply("未查询到此账号!")},
      {"an unknown account", RenewalBody("f9", "1", "20", "10"), FailureReply("未查询到此账号!")},
      // Longer than its column: the strict server refuses the bill, and the
      // account update goes with it.
      {"a bill that cannot be written", RenewalBody("f1", "1", "20", "10", std::string(300, 'x')),
       FailureReply("数据库插入失败！")},
      // The strict server refuses to add a text that is no number.
      {"fees no number", RenewalBody("f1", "1", "abc", "0"), FailureReply("查询语句有错误！")},
      {"data no document", R"({"num_judge":3,"num":34,"data":"{"})", ""},
      {"charge no document",
       R"({"num_judge":3,"num":34,"data":{"terminal_id":"f1","index":"1","charge":"x",)"
       R"("current_account_obj":{}}})",
       ""},
      {"no account object", R"({"num_judge":3,"num":34,"data":{"terminal_id":"f1","index":"1","charge":{}}})", ""},
  };
  for (const Case& c : cases) {
    HttpReply r = Post(caller_, c.body);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, c.want) << c.name;
    EXPECT_EQ(Account("f1"), f1) << c.name;
    EXPECT_EQ(Account("f2"), f2) << c.name;
  }
  EXPECT_EQ(Cell("SELECT COUNT(*) FROM xcx_bill_records"), "0");
}

TEST_F(AccountRenewalTest, AnExpiredAccountIsRenewedFromToday) {
  // The fixture's today is 2026-12-16.
  AddAccount("e1", caller_, "1", "'2026-01-01 00:00:00'", "'1个月'", "'10'");
  AddAccount("e2", caller_, "1", "'2027-03-01 10:00:00'", "'7天'", "'10'");
  AddAccount("e3", caller_, "0", "NULL", "'1天'", "NULL");
  AddAccount("e4", caller_, "1", "'2026-12-16 08:00:00'", "'1天'", "'0'");
  struct Case {
    std::string id, index, want_account;
  } cases[] = {
      {"e1", "2", "p-e1|1|2027-01-15 23:59:58|月|40"},
      {"e2", "1", "p-e2|1|2027-03-08 23:59:58|月|40"},
      {"e3", "0", "p-e3|0|2100-01-02 23:59:58|月|30"},
      {"e4", "0", "p-e4|1|2026-12-17 23:59:58|月|30"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Post(caller_, RenewalBody(c.id, c.index, "30", "0")).body, kOkReply) << c.id;
    EXPECT_EQ(Account(c.id), c.want_account) << c.id;
    EXPECT_EQ(Bills(c.id), c.id + "|1|" + c.index + "|30|r|" + caller_ + "|2026-12-16") << c.id;
  }
}

TEST_F(AccountRenewalTest, FeesThatAreNoPlainAmountRenewNothing) {
  AddAccount("n1", caller_, "1", "'2027-01-01 00:00:00'", "'1年'", "'10'");
  const std::string before = Account("n1");
  for (const std::string fees : {"-1", "-30", "abc", "1e308", "12.345", "", "99999999999"}) {
    EXPECT_EQ(Post(caller_, RenewalBody("n1", "8", fees, "0")).body, FailureReply("查询语句有错误！")) << fees;
    EXPECT_EQ(Account("n1"), before) << fees;
  }
  EXPECT_EQ(Cell("SELECT COUNT(*) FROM xcx_bill_records"), "0");
  EXPECT_EQ(Post(caller_, RenewalBody("n1", "0", "12.50", "0")).body, kOkReply);
  EXPECT_EQ(Account("n1"), "p-n1|1|2027-01-02 23:59:58|年|22.5");
  // Cents add up exactly; an empty total (an opening without fees) is 0.
  AddAccount("n2", caller_, "1", "'2027-01-01 00:00:00'", "'1年'", "'0.1'");
  AddAccount("n3", caller_, "1", "'2027-01-01 00:00:00'", "'1年'", "''");
  EXPECT_EQ(Post(caller_, RenewalBody("n2", "0", "0.2", "0")).body, kOkReply);
  EXPECT_EQ(Post(caller_, RenewalBody("n3", "0", "30", "0")).body, kOkReply);
  EXPECT_EQ(Account("n2"), "p-n2|1|2027-01-02 23:59:58|年|0.3");
  EXPECT_EQ(Account("n3"), "p-n3|1|2027-01-02 23:59:58|月|30");
}

// The remarks are shown on standard output as the renewal's progress; the
// server's text of the refused bill, which quotes them, is not.
TEST_F(AccountRenewalTest, ARenewalTheServerRefusesShowsOnlyTheErrorNumber) {
  AddAccount("u1", caller_, "1", "'2027-01-01 00:00:00'", "'1年'", "'10'");
  const std::string before = Account("u1");
  testing::LogCapture capture;
  testing::CapturedFd out(1);
  HttpReply r = Post(caller_, RenewalBody("u1", "1", "5", "0", "\xFFLeakRemark"));
  std::fflush(stdout);
  out.Restore();
  EXPECT_EQ(r.body, FailureReply("数据库插入失败！"));
  EXPECT_EQ(Account("u1"), before);
  EXPECT_NE(out.Text().find("Error 1366 (22007)"), std::string::npos) << out.Text();
  EXPECT_EQ(out.Text().find("Incorrect string value"), std::string::npos) << out.Text();
  EXPECT_EQ(capture.log().Find("Incorrect string value").message, "");
  EXPECT_EQ(capture.log().Find("LeakR").message, "");
}

// With the operator's prices a renewal pays the price of its index, as an
// amount, under that package's label, which its bill names; a refused one
// leaves the account and the bills as they were. Without them every plain
// amount renews as before, under any label.
TEST_F(AccountRenewalTest, WithPackagePricesOnlyThePriceOfItsPackageRenews) {
  PackagePrices priced;
  priced.set = true;
  priced.fees = {{"0", "2"}, {"2", "30"}, {"8", "1500.00"}, {"5", "abc"}, {"9", "30"}};
  AddAccount("pp", caller_, "1", "'2027-01-01 00:00:00'", "'1年'", "'0'");
  struct Case {
    bool with_prices;
    std::string index, fees, label;
    bool renews;
  } cases[] = {
      {true, "2", "30", "1个月", true},
      {true, "2", "30.00", "1个月", true},
      {true, "8", "1500", "5年", true},
      {true, "0", "2.0", "1天", true},
      {true, "2", "0", "1个月", false},
      {true, "2", "29.99", "1个月", false},
      {true, "2", "300", "1个月", false},
      {true, "1", "10", "7天", false},
      {true, "5", "0", "1年", false},
      {true, "9", "30", "", false},
      {true, "", "30", "1个月", false},
      {true, "02", "30", "1个月", false},
      // A month's price under the label of a dear package: the bill would
      // name five years paid for with 30.
      {true, "2", "30", "5年", false},
      {true, "0", "2", "9年", false},
      {true, "2", "30", "", false},
      {true, "2", "30", "2", false},
      {true, "2", "30", "1个月 ", false},
      {false, "2", "0", "5年", true},
      {false, "1", "0.01", "7天", true},
      {false, "9", "30", "9", true},
  };
  SysUserRec user;
  user.FID = caller_;
  for (const Case& c : cases) {
    SCOPED_TRACE("index " + c.index + " fees " + c.fees + " label " + c.label +
                 (c.with_prices ? " priced" : " unpriced"));
    RouteEnv env = env_;
    env.package_prices = c.with_prices ? priced : PackagePrices{};
    const std::string account = Account("pp");
    const std::string bills = Bills("pp");
    HttpReply r =
        testing::CallRoute(TerminalRoutes()[0], RenewalBody("pp", c.index, c.fees, "0", "r", "1", c.label), &user, env);
    if (!c.renews) {
      EXPECT_EQ(r.body, FailureReply("查询语句有错误！"));
      EXPECT_EQ(Account("pp"), account);
      EXPECT_EQ(Bills("pp"), bills);
      continue;
    }
    EXPECT_EQ(r.body, kOkReply);
    EXPECT_NE(Account("pp"), account);
    EXPECT_EQ(Bills("pp"),
              (bills.empty() ? "" : bills + ";") + "pp|1|" + c.label + "|" + c.fees + "|r|" + caller_ + "|2026-12-16");
  }
}

TEST_F(AccountRenewalTest, SimultaneousRenewalsOfOneAccountBothCount) {
  AddAccount("c1", caller_, "1", "'2024-12-31 10:00:00'", "'1年'", "'0'");
  SetNow(Time::FromCivil(2024, 1, 15, 9, 0, 0, 0, Zone::Local()));
  constexpr int kRenewals = 4;
  std::vector<std::string> replies(kRenewals);
  testing::Gate gate;
  std::vector<std::thread> threads;
  for (int i = 0; i < kRenewals; ++i) {
    threads.emplace_back([&, i] {
      gate.Wait();
      replies[i] = Post(caller_, RenewalBody("c1", "1", "10", "20")).body;
    });
  }
  gate.Open();
  for (std::thread& t : threads) t.join();
  for (const std::string& r : replies) EXPECT_EQ(r, kOkReply);
  EXPECT_EQ(Account("c1"), "p-c1|1|2025-01-28 23:59:58|月|40");
  EXPECT_EQ(Cell("SELECT COUNT(*) FROM xcx_bill_records WHERE AccountNumber='c1'"), std::to_string(kRenewals));
}

}  // namespace
}  // namespace gnss
