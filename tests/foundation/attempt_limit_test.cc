#include "foundation/attempt_limit.h"

#include <gtest/gtest.h>

#include <string>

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
  for (int i = 0; i < 5000; ++i) limit.Failed("k" + std::to_string(i));
  EXPECT_EQ(limit.KeyCount(), 5000u);
  clock.Advance(kMinute);
  limit.Failed("fresh");
  EXPECT_EQ(limit.KeyCount(), 1u);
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

}  // namespace
}  // namespace gnss
