#include "foundation/attempt_limit.h"

#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace gnss {
namespace {

TEST(AttemptLimit, AKeyIsRefusedWhileItsWindowHoldsTheMostFailures) {
  testing::ManualClock clock(Time::Now());
  AttemptLimit limit(3, kMinute, clock.AsClock());
  bool report = true;
  EXPECT_TRUE(limit.Allowed("a", &report));
  EXPECT_FALSE(report);
  limit.Failed("a");
  clock.Advance(kSecond * 20);
  limit.Failed("a");
  clock.Advance(kSecond * 20);
  EXPECT_TRUE(limit.Allowed("a", &report));
  limit.Failed("a");
  // three within the minute: refused, reported once per window
  EXPECT_FALSE(limit.Allowed("a", &report));
  EXPECT_TRUE(report);
  EXPECT_FALSE(limit.Allowed("a", &report));
  EXPECT_FALSE(report);
  EXPECT_TRUE(limit.Allowed("b", &report));  // keys are counted apart
  // the first failure leaves the window a minute after it: one more try
  clock.Advance(kSecond * 19);
  EXPECT_FALSE(limit.Allowed("a", &report));
  clock.Advance(kSecond);
  EXPECT_TRUE(limit.Allowed("a", &report));
  limit.Failed("a");
  EXPECT_FALSE(limit.Allowed("a", &report));
  EXPECT_FALSE(report);  // still the minute of the last report
  // failing on at that pace, the key is reported again a minute after its
  // last report
  for (int i = 0; i < 3; ++i) {
    clock.Advance(kSecond * 20);
    EXPECT_TRUE(limit.Allowed("a", &report));
    limit.Failed("a");
    EXPECT_FALSE(limit.Allowed("a", &report));
    EXPECT_EQ(report, i == 1) << i;
  }
}

TEST(AttemptLimit, KeysGoneQuietAreDropped) {
  testing::ManualClock clock(Time::Now());
  AttemptLimit limit(10, kMinute, clock.AsClock());
  for (int i = 0; i < 5000; ++i) limit.Failed(std::string("k").append(std::to_string(i)));
  EXPECT_EQ(limit.KeyCount(), 5000u);
  clock.Advance(kMinute);
  limit.Failed("fresh");
  EXPECT_EQ(limit.KeyCount(), 1u);
}

// Peers with ever new addresses cannot grow the table past its bound: a new
// key's failure that finds it full of live keys goes uncounted (and is said
// once a window), the keys in it are still counted, and once they go quiet
// new keys are counted again.
TEST(AttemptLimit, AFullTableCountsNoNewKeyUntilItsKeysGoQuiet) {
  testing::ManualClock clock(Time::Now());
  testing::LogCapture capture;
  AttemptLimit limit(2, kMinute, clock.AsClock(), /*max_keys=*/3);
  bool report = false;
  for (const char* key : {"a", "b", "c", "d", "e"}) {
    limit.Failed(key);
    limit.Failed(key);
  }
  EXPECT_EQ(limit.KeyCount(), 3u);
  EXPECT_FALSE(limit.Allowed("a", &report));
  EXPECT_FALSE(limit.Allowed("c", &report));
  EXPECT_TRUE(limit.Allowed("d", &report));
  size_t lines = 0;
  for (const auto& line : capture.log().lines()) lines += line.message.find("失败计数表已满") != std::string::npos;
  EXPECT_EQ(lines, 1u);
  clock.Advance(kMinute + kSecond);
  limit.Failed("d");
  limit.Failed("d");
  EXPECT_FALSE(limit.Allowed("d", &report));
  EXPECT_EQ(limit.KeyCount(), 1u);
}

// A table that refuses when full: a new key is refused (said once a window)
// rather than let try uncounted, a key it holds is still counted, and once
// its keys go quiet new keys are let in again.
TEST(AttemptLimit, ARefusingFullTableRefusesANewKey) {
  testing::ManualClock clock(Time::Now());
  testing::LogCapture capture;
  AttemptLimit limit(2, kMinute, clock.AsClock(), /*max_keys=*/2, FullTable::kRefuse);
  bool report = false;
  limit.Failed("a");
  limit.Failed("b");
  EXPECT_EQ(limit.Check("c", &report), AttemptLimit::Verdict::kFull);
  EXPECT_FALSE(report);
  EXPECT_FALSE(limit.Allowed("c", &report));
  EXPECT_EQ(limit.Check("a", &report), AttemptLimit::Verdict::kAllowed);
  limit.Failed("a");
  EXPECT_EQ(limit.Check("a", &report), AttemptLimit::Verdict::kPast);
  EXPECT_TRUE(report);
  size_t lines = 0;
  for (const auto& line : capture.log().lines())
    lines += line.message.find("无法计数的尝试暂被拒绝") != std::string::npos;
  EXPECT_EQ(lines, 1u);
  clock.Advance(kMinute + kSecond);
  EXPECT_EQ(limit.Check("c", &report), AttemptLimit::Verdict::kAllowed);
}

TEST(CountedAddressOf, AnIPv6AddressCountsByItsSlash64) {
  struct Case {
    std::string host, counted;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:0:0:1::1", "2001:db8::/64"},
      {"2001:0DB8:0001:0002:0:0:0:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"::ffff:10.0.0.7", "10.0.0.7"},
      {"::FFFF:127.0.0.1", "127.0.0.1"},
      {"", ""},
      {"not-an-address", "not-an-address"},
  };
  for (const Case& c : cases) EXPECT_EQ(CountedAddressOf(c.host), c.counted) << c.host;
}

// Names past the key's bytes count under their first kKeyBytes: a peer
// sending ever longer names fills neither the table nor its keys.
TEST(AttemptLimit, LongKeysCountByTheirFirstBytes) {
  testing::ManualClock clock(Time::Now());
  AttemptLimit limit(2, kMinute, clock.AsClock());
  const std::string prefix(AttemptLimit::kKeyBytes, 'n');
  limit.Failed(prefix + std::string(1 << 20, 'a'));
  limit.Failed(prefix + "b");
  EXPECT_EQ(limit.KeyCount(), 1u);
  bool report = false;
  EXPECT_FALSE(limit.Allowed(prefix, &report));
  EXPECT_TRUE(limit.Allowed(prefix.substr(1), &report));
}

// A key check's guard: an address past the wrong keys of a minute may
// present none, logged once per minute with the key's name; other addresses
// are not held up, and the address gets its tries back as its minute passes.
TEST(KeyGuard, AnAddressPastItsWrongKeysIsRefusedForTheRestOfItsMinute) {
  testing::ManualClock clock(Time::Now());
  testing::LogCapture capture;
  KeyGuard guard("test key", clock.AsClock());
  for (int i = 0; i < kKeyFailuresPerAddress; ++i) {
    ASSERT_TRUE(guard.Allowed("10.0.0.1")) << i;
    guard.Failed("10.0.0.1");
  }
  EXPECT_FALSE(guard.Allowed("10.0.0.1"));
  EXPECT_FALSE(guard.Allowed("10.0.0.1"));
  EXPECT_TRUE(guard.Allowed("10.0.0.2"));
  int lines = 0;
  for (const auto& line : capture.log().lines()) lines += line.message.find("10.0.0.1") != std::string::npos;
  EXPECT_EQ(lines, 1);
  EXPECT_EQ(capture.log().Find("10.0.0.1").message, "地址[10.0.0.1]test key错误次数过多, 暂停校验");
  clock.Advance(kKeyFailureWindow);
  EXPECT_TRUE(guard.Allowed("10.0.0.1"));
}

// The addresses of one IPv6 /64 share a count; the line names the address.
TEST(KeyGuard, TheAddressesOfAnIPv6Slash64CountAsOne) {
  testing::ManualClock clock(Time::Now());
  testing::LogCapture capture;
  KeyGuard guard("test key", clock.AsClock());
  for (int i = 0; i < kKeyFailuresPerAddress; ++i) guard.Failed("2001:db8:5:6::" + std::to_string(i + 1));
  EXPECT_FALSE(guard.Allowed("2001:db8:5:6:abcd::1"));
  EXPECT_TRUE(guard.Allowed("2001:db8:5:7::1"));
  EXPECT_EQ(capture.log().Find("2001:db8:5:6").message, "地址[2001:db8:5:6:abcd::1]test key错误次数过多, 暂停校验");
}

}  // namespace
}  // namespace gnss
