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
// tried, then every address but the account's own is refused until the
// account's wait is over or it has passed a check. The own address keeps
// its own count, and its failures count in the row.
TEST(PasswordGuard, ManyAddressesMeetTheCeilingButNotTheAccountsOwnAddress) {
  testing::ManualClock clock(Time::FromUnix(1'800'000'000));
  PasswordGuard guard(PasswordGuard::Bounds{}, clock.AsClock());
  guard.Passed("op", "10.0.0.1", true);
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
  // The 110th failure in a row made the wait an hour.
  PasswordGuard::Verdict slowed = guard.Check("op", true, "10.2.0.1", true);
  EXPECT_EQ(slowed.refusal, Refusal::kAccount);
  EXPECT_EQ(slowed.failures, kFailuresPerAccount + 10);
  EXPECT_EQ(slowed.wait, kHour);
  clock.Advance(kHour - kMinute);
  EXPECT_TRUE(guard.Check("op", true, "10.2.0.1", true).allowed());
  // A pass ends the row at once.
  for (int i = 0; i < kFailuresPerAccount; ++i) guard.Failed("op", true, "10.3.0." + std::to_string(i), true);
  EXPECT_EQ(guard.Check("op", true, "10.2.0.1", true).refusal, Refusal::kAccount);
  guard.Passed("op", "10.0.0.1", true);
  EXPECT_TRUE(guard.Check("op", true, "10.2.0.1", true).allowed());
  EXPECT_EQ(guard.StreakCount(), 0u);
  // A name no row answers has no ceiling to reach.
  for (int i = 0; i < 2 * kFailuresPerAccount; ++i) guard.Failed("nobody", false, "10.4.0." + std::to_string(i), true);
  EXPECT_TRUE(guard.Check("nobody", false, "10.5.0.1", true).allowed());
  EXPECT_EQ(guard.StreakCount(), 0u);
}

// Past its ceiling an account is slowed on every road: through the caster
// that relays its receivers (which a pass makes no own address) and from
// strangers' addresses. Each failure doubles the wait, from a minute to an
// hour; during a wait every check is refused (the right password
// included), with one refusal reported per wait and the row unchanged; the
// check a wait lets through holds the others back until it has failed or
// passed; a pass ends the row. A quiet day does not end it.
TEST(PasswordGuard, PastItsCeilingAnAccountIsSlowedEachFailureDoublingItsWait) {
  struct Road {
    std::string name;
    bool by_address;
  } roads[] = {{"its usual caster", false}, {"strangers' addresses", true}};
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    testing::ManualClock clock(Time::FromUnix(1'800'000'000));
    PasswordGuard guard(PasswordGuard::Bounds{}, clock.AsClock());
    int address = 0;
    auto host = [&] {
      return road.by_address ? Sprintf("10.7.%d.%d", address / 200, address % 200) : std::string("10.0.0.1");
    };
    guard.Passed("acc", host(), road.by_address);
    // Through one caster the pair's ten a minute pace the guesses.
    for (int i = 0; i < kFailuresPerAccount; ++i) {
      ++address;
      clock.Advance(kSecond * 7);
      ASSERT_TRUE(guard.Check("acc", true, host(), road.by_address).allowed()) << i;
      guard.Failed("acc", true, host(), road.by_address);
    }
    EXPECT_EQ(guard.OwnerCount(), road.by_address ? 1u : 0u);
    int reports = 0;
    const Duration waits[] = {kMinute, kMinute * 2, kMinute * 4, kMinute * 8, kMinute * 16, kMinute * 32, kHour, kHour};
    int64_t failures = kFailuresPerAccount;
    for (Duration wait : waits) {
      SCOPED_TRACE(failures);
      ++address;
      for (Duration into : {Duration(0), wait - kSecond}) {
        clock.Advance(into);
        PasswordGuard::Verdict v = guard.Check("acc", true, host(), road.by_address);
        EXPECT_EQ(v.refusal, Refusal::kAccount);
        EXPECT_EQ(v.failures, failures);
        EXPECT_EQ(v.wait, wait);
        reports += v.report;
      }
      clock.Advance(kSecond);
      ASSERT_TRUE(guard.Check("acc", true, host(), road.by_address).allowed());
      // A second check at once waits for the first one's answer.
      EXPECT_EQ(guard.Check("acc", true, host(), road.by_address).refusal, Refusal::kAccount);
      guard.Failed("acc", true, host(), road.by_address);
      ++failures;
    }
    EXPECT_EQ(reports, static_cast<int>(std::size(waits)));
    // A quiet day, and the wait is still the hour's.
    clock.Advance(kHour * 24);
    ++address;
    ASSERT_TRUE(guard.Check("acc", true, host(), road.by_address).allowed());
    guard.Failed("acc", true, host(), road.by_address);
    clock.Advance(kHour - kSecond);
    EXPECT_EQ(guard.Check("acc", true, host(), road.by_address).refusal, Refusal::kAccount);
    clock.Advance(kSecond);
    ASSERT_TRUE(guard.Check("acc", true, host(), road.by_address).allowed());
    guard.Passed("acc", host(), road.by_address);
    EXPECT_EQ(guard.StreakCount(), 0u);
    ++address;
    guard.Failed("acc", true, host(), road.by_address);
    EXPECT_TRUE(guard.Check("acc", true, host(), road.by_address).allowed());
    // Thirty quiet days end a row as well.
    for (int i = 0; i < kFailuresPerAccount; ++i) guard.Failed("acc", true, "10.8.0." + std::to_string(i), true);
    EXPECT_EQ(guard.Check("acc", true, host(), road.by_address).refusal, Refusal::kAccount);
    clock.Advance(kAccountFailureWindow);
    EXPECT_TRUE(guard.Check("acc", true, host(), road.by_address).allowed());
  }
}

// Names that no row answers fill no table keyed by a name: they count on
// their address, or through a caster on the caster's count. Once they have
// filled every table they can, a real account's right password from a new
// address, or through a new caster, is still let in; a new unknown name
// there is refused.
TEST(PasswordGuard, UnknownNamesFillNoAccountsTable) {
  struct Case {
    std::string name;
    bool by_address;
    int hosts;             // the addresses (or casters) the unknown names come from
    bool unknown_refused;  // a new unknown name from a new address
  } cases[] = {
      {"from one address", true, 1, false},
      {"from enough addresses to fill their table", true, 3, true},
      {"through one caster", false, 1, false},
      {"through enough casters to fill their table", false, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ManualClock clock(Time::FromUnix(1'800'000'000));
    testing::LogCapture capture;
    PasswordGuard::Bounds bounds;
    bounds.max_keys = 3;
    PasswordGuard guard(bounds, clock.AsClock());
    for (int i = 0; i < 60; ++i) {
      const std::string host = "10.0.0." + std::to_string(i % c.hosts);
      const std::string name = "junk" + std::to_string(i);
      EXPECT_TRUE(guard.Check(name, false, host, c.by_address).allowed()) << i;
      guard.Failed(name, false, host, c.by_address);
    }
    EXPECT_EQ(guard.PairCount(), 0u);
    EXPECT_EQ(guard.StreakCount(), 0u);
    for (const char* host : {"10.0.0.0", "10.0.9.9"}) {
      EXPECT_TRUE(guard.Check("acc", true, host, c.by_address).allowed()) << host;
    }
    EXPECT_EQ(guard.Check("junk-new", false, "10.0.9.9", c.by_address).refusal,
              c.unknown_refused ? Refusal::kFull : Refusal::kNone);
  }
}

// A caster's failures of names no row answers are bounded like an
// address's: past them, unknown names through that caster are refused (the
// refusal counting nothing), while an account's check through it goes on
// under the account's counts, and other casters and addresses are not held.
TEST(PasswordGuard, ACastersCountOfUnknownNamesRefusesOnlyThem) {
  testing::ManualClock clock(Time::FromUnix(1'800'000'000));
  PasswordGuard guard(PasswordGuard::Bounds{}, clock.AsClock());
  const PasswordGuard::Bounds bounds;
  for (int i = 0; i < bounds.per_caster; ++i) {
    ASSERT_TRUE(guard.Check("junk" + std::to_string(i), false, "10.0.0.1", false).allowed()) << i;
    guard.Failed("junk" + std::to_string(i), false, "10.0.0.1", false);
    clock.Advance(kMillisecond * 100);
  }
  int reported = 0;
  for (int i = 0; i < 5; ++i) {
    PasswordGuard::Verdict v = guard.Check("junk-more" + std::to_string(i), false, "10.0.0.1", false);
    EXPECT_EQ(v.refusal, Refusal::kUnknownNames);
    reported += v.report;
  }
  EXPECT_EQ(reported, 1);
  EXPECT_TRUE(guard.Check("acc", true, "10.0.0.1", false).allowed());
  guard.Failed("acc", true, "10.0.0.1", false);
  EXPECT_TRUE(guard.Check("acc", true, "10.0.0.1", false).allowed());
  guard.Passed("acc", "10.0.0.1", false);
  EXPECT_TRUE(guard.Check("junk-more", false, "10.0.0.2", false).allowed());
  EXPECT_TRUE(guard.Check("junk-more", false, "10.0.0.1", true).allowed());
  // The oldest failure leaves the minute: one more try, no more.
  clock.Advance(kMinute - kMillisecond * 100 * bounds.per_caster);
  EXPECT_TRUE(guard.Check("junk-more", false, "10.0.0.1", false).allowed());
  guard.Failed("junk-more", false, "10.0.0.1", false);
  EXPECT_EQ(guard.Check("junk-more", false, "10.0.0.1", false).refusal, Refusal::kUnknownNames);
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
    guard.Passed("a", host, true);
    clock.Advance(kSecond);
  }
  guard.Passed("b", "10.0.0.4", true);
  EXPECT_EQ(guard.OwnerCount(), 3u);
  // A caster's pass makes its address no one's own.
  guard.Passed("b", "10.0.0.6", false);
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
  guard.Passed("c", "10.0.0.5", true);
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

// Tables full of accounts' keys shut no account out. A pair that finds no
// room is let through uncounted, its account's row still counting it; a
// full table of rows forgets the row with the fewest failures (the oldest
// of those), so one that has gone further is kept. The own address keeps
// its count.
TEST(PasswordGuard, FullTablesOfAccountsKeysShutNoAccountOut) {
  testing::ManualClock clock(Time::FromUnix(1'800'000'000));
  testing::LogCapture capture;
  PasswordGuard::Bounds bounds;
  bounds.per_pair = 2;
  bounds.per_account = 4;
  bounds.max_keys = 3;
  PasswordGuard guard(bounds, clock.AsClock());
  guard.Passed("op", "10.0.0.9", true);
  for (int i = 0; i < 3; ++i) guard.Failed("a1", true, "10.0.1.1", true);  // gets furthest
  clock.Advance(kSecond);
  guard.Failed("a2", true, "10.0.1.1", true);
  guard.Failed("a3", true, "10.0.1.1", true);
  EXPECT_EQ(guard.PairCount(), 3u);
  EXPECT_EQ(guard.StreakCount(), 3u);
  // a4 from there: no pair, and its row takes a2's place.
  for (int i = 0; i < bounds.per_account; ++i) {
    ASSERT_TRUE(guard.Check("a4", true, "10.0.1.1", true).allowed()) << i;
    guard.Failed("a4", true, "10.0.1.1", true);
  }
  EXPECT_EQ(guard.PairCount(), 3u);
  EXPECT_EQ(guard.StreakCount(), 3u);
  EXPECT_EQ(guard.Check("a4", true, "10.0.1.2", true).refusal, Refusal::kAccount);
  // a1's row was kept: its fourth failure slows it; a2 starts anew.
  guard.Failed("a1", true, "10.0.1.3", true);
  EXPECT_EQ(guard.Check("a1", true, "10.0.1.4", true).refusal, Refusal::kAccount);
  EXPECT_TRUE(guard.Check("a2", true, "10.0.1.4", true).allowed());
  EXPECT_EQ(LinesWith(capture, "失败计数表已满(3个), 新的失败暂不计数"), 1);
  EXPECT_EQ(LinesWith(capture, "账号失败计数表已满(3个), 连续失败最少的账号(1次)让出位置"), 1);
  // The own address's count holds in full tables.
  EXPECT_TRUE(guard.Check("op", true, "10.0.0.9", true).allowed());
  guard.Failed("op", true, "10.0.0.9", true);
  guard.Failed("op", true, "10.0.0.9", true);
  EXPECT_EQ(guard.Check("op", true, "10.0.0.9", true).refusal, Refusal::kPair);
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
  guard.Passed("op", "2001:db8:9:9::1", true);
  EXPECT_EQ(guard.OwnerCount(), 1u);
  guard.Passed("op", "2001:db8:9:9::2", true);
  EXPECT_EQ(guard.OwnerCount(), 1u);
}

}  // namespace
}  // namespace gnss
