#include "accounts/login_guard.h"

#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "web/sys_user.h"

namespace gnss {
namespace {

TEST(VerifiedPhonesTest, OnlyTheVerifyingClientTakesTheGrant) {
  const Time t0 = Time::FromUnix(1'800'000'000);
  const Duration grant = kSecond * 60;
  VerifiedPhones phones;
  phones.Record("p", "10.0.0.1", t0);
  // Another client is refused and uses nothing up, however often it asks.
  for (const char* other : {"10.0.0.2", "", "10.0.0.10"}) {
    EXPECT_FALSE(phones.Take("p", other, t0.Add(kSecond), grant)) << other;
  }
  EXPECT_TRUE(phones.Take("p", "10.0.0.1", t0.Add(kSecond * 2), grant));
  EXPECT_FALSE(phones.Take("p", "10.0.0.1", t0.Add(kSecond * 3), grant));
  // A later verification by another client moves the grant to that client.
  phones.Record("q", "10.0.0.1", t0);
  phones.Record("q", "10.0.0.2", t0.Add(kSecond));
  EXPECT_FALSE(phones.Take("q", "10.0.0.1", t0.Add(kSecond * 2), grant));
  EXPECT_TRUE(phones.Take("q", "10.0.0.2", t0.Add(kSecond * 2), grant));
}

TEST(LoginLimitsTest, PasswordFailuresCountPerUserAndAddressAndPerAddress) {
  struct FoldCase {
    std::string name, folded;
  } folds[] = {{"Op-1", "op-1"}, {"OP-1  ", "op-1"}, {" op", " op"}, {"\xC3\x84x", "\xC3\x84x"}, {"", ""}};
  for (const FoldCase& c : folds) EXPECT_EQ(FoldUserName(c.name), c.folded) << c.name;
  // A name a row answers counts under the row's id, whatever its spelling.
  EXPECT_EQ(CountedUserName("Vïctim1 ", "victim1"), "victim1");
  EXPECT_EQ(CountedUserName("NoBody ", ""), "nobody");

  testing::ManualClock clock(Time::FromUnix(1'800'000'000));
  LoginLimits limits(clock.AsClock());
  testing::LogCapture capture;
  // Ten failures of one user from one address: the user is refused from
  // that address only, until the first failure leaves the minute.
  for (int i = 0; i < kPasswordFailuresPerName; ++i) {
    ASSERT_TRUE(limits.AddressAllowed("10.0.0.1"));
    ASSERT_TRUE(limits.PasswordAllowed("op", true, "10.0.0.1", true));
    limits.PasswordFailed("op", true, "10.0.0.1", true);
    clock.Advance(kSecond);
  }
  EXPECT_FALSE(limits.PasswordAllowed("op", true, "10.0.0.1", true));
  EXPECT_TRUE(limits.AddressAllowed("10.0.0.1"));
  EXPECT_TRUE(limits.PasswordAllowed("op", true, "10.0.0.2", true));
  EXPECT_TRUE(limits.PasswordAllowed("op2", true, "10.0.0.1", true));
  clock.Advance(kSecond * 50);
  EXPECT_TRUE(limits.PasswordAllowed("op", true, "10.0.0.1", true));
  int reported = 0;
  for (const auto& line : capture.log().lines()) {
    reported += line.message.find("用户[op]从地址[10.0.0.1]") != std::string::npos;
  }
  EXPECT_EQ(reported, 1);

  // A hundred failures from one address, each under a name of its own (one
  // longer than any user id among them, counted on the address only); those
  // of a request of the casters' gateway do not count on the address.
  const std::string too_long(kUserIdMaxChars + 1, 'x');
  for (int i = 0; i < kPasswordFailuresPerAddress; ++i)
    limits.PasswordFailed("gw-" + std::to_string(i), false, "10.0.2.1", false);
  EXPECT_TRUE(limits.AddressAllowed("10.0.2.1"));
  for (int i = 0; i < kPasswordFailuresPerAddress; ++i) {
    const std::string name = i == 0 ? too_long : "guess-" + std::to_string(i);
    ASSERT_TRUE(limits.AddressAllowed("10.0.2.1")) << i;
    ASSERT_TRUE(limits.PasswordAllowed(name, false, "10.0.2.1", true)) << i;
    limits.PasswordFailed(name, false, "10.0.2.1", true);
  }
  EXPECT_FALSE(limits.AddressAllowed("10.0.2.1"));
  EXPECT_TRUE(limits.AddressAllowed("10.0.2.2"));
  EXPECT_TRUE(limits.PasswordAllowed(too_long, false, "10.0.2.2", true));
}

TEST(LoginLimitsTest, RefusedPhoneNumbersCountPerAddress) {
  testing::ManualClock clock(Time::FromUnix(1'800'000'000));
  LoginLimits limits(clock.AsClock());
  for (int i = 0; i < kPhoneRefusalsPerAddress; ++i) {
    ASSERT_TRUE(limits.PhoneAllowed("10.0.0.1"));
    limits.PhoneRefused("10.0.0.1");
  }
  EXPECT_FALSE(limits.PhoneAllowed("10.0.0.1"));
  EXPECT_TRUE(limits.PhoneAllowed("10.0.0.2"));
  clock.Advance(kMinute);
  EXPECT_TRUE(limits.PhoneAllowed("10.0.0.1"));
}

// The counts keyed by client address take an IPv6 client by its /64: the
// refused numbers, the code exchanges and the password failures of its
// addresses add up, and the next /64 is another client.
TEST(LoginLimitsTest, TheAddressesOfAnIPv6Slash64AreOneClient) {
  testing::ManualClock clock(Time::FromUnix(1'800'000'000));
  LoginLimits limits(clock.AsClock());
  testing::LogCapture capture;
  auto host = [](int i) { return "2001:db8:7:8:" + std::to_string(i) + "::1"; };
  for (int i = 0; i < kPhoneRefusalsPerAddress; ++i) limits.PhoneRefused(host(i));
  EXPECT_FALSE(limits.PhoneAllowed("2001:db8:7:8::99"));
  EXPECT_TRUE(limits.PhoneAllowed("2001:db8:7:9::99"));
  for (int i = 0; i < kExchangesPerAddress; ++i) ASSERT_TRUE(limits.TakeExchange(host(i))) << i;
  EXPECT_FALSE(limits.TakeExchange("2001:db8:7:8::99"));
  EXPECT_FALSE(limits.TakeExchange("2001:db8:7:8::98"));
  EXPECT_TRUE(limits.TakeExchange("2001:db8:7:9::99"));
  EXPECT_EQ(capture.log().Find("loginSpecial").message,
            "loginSpecial: 地址[2001:db8:7:8::99]登录请求过多, 暂停换取会话");
  for (int i = 0; i < kPasswordFailuresPerName; ++i) limits.PasswordFailed("op", true, host(i), true);
  EXPECT_FALSE(limits.PasswordAllowed("op", true, "2001:db8:7:8::99", true));
  EXPECT_TRUE(limits.PasswordAllowed("op", true, "2001:db8:7:9::99", true));
  clock.Advance(kMinute);
  EXPECT_TRUE(limits.TakeExchange("2001:db8:7:8::99"));
  EXPECT_TRUE(limits.PasswordAllowed("op", true, "2001:db8:7:8::99", true));
}

}  // namespace
}  // namespace gnss
