#include "foundation/password_guard.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/format.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace gnss {
namespace {

using Refusal = PasswordGuard::Refusal;

int LinesWith(testing::LogCapture& capture, const std::string& text) {
  int n = 0;
  for (const auto& line : capture.log().lines()) n += line.message.find(text) != std::string::npos;
  return n;
}

// Ten wrong passwords from each of 40 addresses, half of them the casters'
// gateway's (not counted by address): the account's first 100 failures are
// tried, then every address but the account's own is refused, until a day
// has passed without a failure or the account has passed a check.
TEST(PasswordGuard, ManyAddressesMeetTheCeilingButNotTheAccountsOwnAddress) {
  testing::ManualClock clock(Time::FromUnix(1'800'000'000));
  PasswordGuard guard(PasswordGuard::Bounds{}, clock.AsClock());
  guard.Passed("op", "10.0.0.1");
  clock.Advance(kHour * 24 * 29);
  int tried = 0;
  int reported = 0;
  for (int i = 0; i < 40; ++i) {
    const std::string host = "10.1.0." + std::to_string(i);
    const bool by_address = i % 2 == 0;
    for (int j = 0; j < 10; ++j) {
      PasswordGuard::Verdict v = guard.Check("op", true, host, by_address);
      reported += v.report;
      if (!v.allowed()) {
        EXPECT_EQ(v.refusal, Refusal::kAccount) << host;
        continue;
      }
      ++tried;
      guard.Failed("op", true, host, by_address);
    }
  }
  EXPECT_EQ(tried, kFailuresPerAccount);
  EXPECT_EQ(reported, 1);
  // The own address, with its own count; another account is not held.
  EXPECT_TRUE(guard.Check("op", true, "10.0.0.1", true).allowed());
  EXPECT_TRUE(guard.Check("op2", true, "10.2.0.1", true).allowed());
  EXPECT_EQ(guard.Check("op", true, "10.2.0.1", true).refusal, Refusal::kAccount);
  for (int j = 0; j < 10; ++j) guard.Failed("op", true, "10.0.0.1", true);
  EXPECT_EQ(guard.Check("op", true, "10.0.0.1", true).refusal, Refusal::kPair);
  clock.Advance(kMinute);
  EXPECT_TRUE(guard.Check("op", true, "10.0.0.1", true).allowed());
  // A day after the last failure the count is gone.
  clock.Advance(kAccountFailureWindow - kMinute - kSecond);
  EXPECT_EQ(guard.Check("op", true, "10.2.0.1", true).refusal, Refusal::kAccount);
  clock.Advance(kSecond);
  EXPECT_TRUE(guard.Check("op", true, "10.2.0.1", true).allowed());
  // A pass ends it at once.
  for (int i = 0; i < kFailuresPerAccount; ++i) guard.Failed("op", true, "10.3.0." + std::to_string(i), true);
  EXPECT_EQ(guard.Check("op", true, "10.2.0.1", true).refusal, Refusal::kAccount);
  guard.Passed("op", "10.0.0.1");
  EXPECT_TRUE(guard.Check("op", true, "10.2.0.1", true).allowed());
  EXPECT_EQ(guard.StreakCount(), 0u);
  // A name no row answers has no ceiling to reach.
  for (int i = 0; i < 2 * kFailuresPerAccount; ++i) guard.Failed("nobody", false, "10.4.0." + std::to_string(i), true);
  EXPECT_TRUE(guard.Check("nobody", false, "10.5.0.1", true).allowed());
}

// An address stays the account's own for 30 days after its last pass; an
// account keeps its newest own addresses and the guard its newest in all.
TEST(PasswordGuard, OwnAddressesAreKeptThirtyDaysAndBounded) {
  testing::ManualClock clock(Time::FromUnix(1'800'000'000));
  PasswordGuard::Bounds bounds;
  bounds.per_account = 1;
  bounds.owners_per_account = 2;
  bounds.owners = 3;
  PasswordGuard guard(bounds, clock.AsClock());
  for (const char* host : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    guard.Passed("a", host);
    clock.Advance(kSecond);
  }
  guard.Passed("b", "10.0.0.4");
  EXPECT_EQ(guard.OwnerCount(), 3u);
  guard.Failed("a", true, "10.9.0.1", true);
  guard.Failed("b", true, "10.9.0.1", true);
  struct Case {
    std::string account, host;
    bool own;
  } cases[] = {
      {"a", "10.0.0.1", false},  // the oldest of a's three
      {"a", "10.0.0.2", true},  {"a", "10.0.0.3", true},
      {"b", "10.0.0.4", true},  {"b", "10.0.0.3", false},  // a's address is not b's
  };
  for (const Case& c : cases) {
    EXPECT_EQ(guard.Check(c.account, true, c.host, true).allowed(), c.own) << c.account << " " << c.host;
  }
  // A fourth in all: the oldest of all goes (a's 10.0.0.2).
  guard.Passed("c", "10.0.0.5");
  EXPECT_EQ(guard.OwnerCount(), 3u);
  EXPECT_FALSE(guard.Check("a", true, "10.0.0.2", true).allowed());
  EXPECT_TRUE(guard.Check("a", true, "10.0.0.3", true).allowed());
  // Thirty days after its pass an address is a stranger again.
  clock.Advance(kOwnAddressMemory - kSecond * 2);
  guard.Failed("a", true, "10.9.0.2", true);
  EXPECT_TRUE(guard.Check("a", true, "10.0.0.3", true).allowed());
  clock.Advance(kSecond);
  EXPECT_FALSE(guard.Check("a", true, "10.0.0.3", true).allowed());
}

// A table with no room for a new key refuses it rather than let it guess
// uncounted; the account's own address is still let in, on its own count.
TEST(PasswordGuard, AFullTableRefusesANewKeyButNotAnOwnAddress) {
  testing::ManualClock clock(Time::FromUnix(1'800'000'000));
  testing::LogCapture capture;
  PasswordGuard::Bounds bounds;
  bounds.per_pair = 2;
  bounds.max_keys = 3;
  PasswordGuard guard(bounds, clock.AsClock());
  guard.Passed("op", "10.0.0.9");
  for (int i = 1; i <= 3; ++i) guard.Failed("nobody", false, "10.0.1." + std::to_string(i), true);
  // The address table is full.
  EXPECT_EQ(guard.Check("op", true, "10.0.1.4", true).refusal, Refusal::kFull);
  EXPECT_EQ(guard.Check("nobody", false, "10.0.1.4", true).refusal, Refusal::kFull);
  EXPECT_EQ(guard.CheckAddressAlone("10.0.1.4").refusal, Refusal::kFull);
  EXPECT_TRUE(guard.CheckAddress("10.0.1.4").allowed());  // the lookup decides
  EXPECT_TRUE(guard.Check("nobody", false, "10.0.1.1", true).allowed());
  EXPECT_TRUE(guard.Check("op", true, "10.0.0.9", true).allowed());
  // The pair table too, for the gateway's requests.
  EXPECT_EQ(guard.Check("op", true, "10.0.1.5", false).refusal, Refusal::kFull);
  EXPECT_TRUE(guard.Check("op", true, "10.0.0.9", false).allowed());
  // The own address's count holds in a full table.
  guard.Failed("op", true, "10.0.0.9", true);
  guard.Failed("op", true, "10.0.0.9", true);
  EXPECT_EQ(guard.Check("op", true, "10.0.0.9", true).refusal, Refusal::kPair);
  // One line a window for each table, the addresses' and the pairs'.
  EXPECT_EQ(LinesWith(capture, "失败计数表已满(3个), 无法计数的尝试暂被拒绝"), 2);

  // Once the keys are quiet, the accounts' table: three accounts failing
  // (at their own address, which no pair counts) fill it, and a fourth is
  // refused.
  clock.Advance(kMinute + kSecond);
  guard.Passed("op", "10.0.0.9");
  for (const char* account : {"k1", "k2", "k3"}) {
    guard.Passed(account, "10.0.2.1");
    guard.Failed(account, true, "10.0.2.1", false);
  }
  EXPECT_EQ(guard.StreakCount(), 3u);
  EXPECT_EQ(guard.Check("k4", true, "10.0.2.2", false).refusal, Refusal::kFull);
  EXPECT_TRUE(guard.Check("k1", true, "10.0.2.2", false).allowed());
  EXPECT_TRUE(guard.Check("nobody", false, "10.0.2.2", false).allowed());
  EXPECT_EQ(LinesWith(capture, "账号失败计数表已满(3个)"), 1);
  clock.Advance(kAccountFailureWindow);
  EXPECT_TRUE(guard.Check("k4", true, "10.0.2.2", false).allowed());
}

// Every address of one IPv6 /64 is one address to the counts, and an
// IPv4-mapped address is its IPv4 address.
TEST(PasswordGuard, AnIPv6NetworkCountsAsOneAddress) {
  testing::ManualClock clock(Time::FromUnix(1'800'000'000));
  PasswordGuard guard(PasswordGuard::Bounds{}, clock.AsClock());
  for (int i = 0; i < 100; ++i) {
    const std::string host = Sprintf("2001:db8:1:2:%d::%d", i, i + 1);
    const std::string user = Sprintf("u%d", i);
    ASSERT_TRUE(guard.Check(user, true, host, true).allowed()) << host;
    guard.Failed(user, true, host, true);
  }
  EXPECT_EQ(guard.CheckAddress("2001:db8:1:2:ffff:ffff:ffff:ffff").refusal, Refusal::kAddress);
  EXPECT_EQ(guard.Check("op", true, "2001:DB8:1:2::77", true).refusal, Refusal::kAddress);
  EXPECT_TRUE(guard.Check("op", true, "2001:db8:1:3::1", true).allowed());
  for (int i = 0; i < 10; ++i) guard.Failed("op", true, "::ffff:10.0.0.7", true);
  EXPECT_EQ(guard.Check("op", true, "10.0.0.7", true).refusal, Refusal::kPair);
  guard.Passed("op", "2001:db8:9:9::1");
  EXPECT_EQ(guard.OwnerCount(), 1u);
  guard.Passed("op", "2001:db8:9:9::2");
  EXPECT_EQ(guard.OwnerCount(), 1u);
}

}  // namespace
}  // namespace gnss
