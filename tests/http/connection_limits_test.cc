#include "http/connection_limits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace gnss {
namespace {

TEST(ConnectionLimitsTest, TheServersBoundKeepsTheReserveOfTheDescriptorLimit) {
  struct Case {
    std::size_t limit, reserve, bound;
  };
  const Case cases[] = {
      {65536, 256, 65280}, {1024, 256, 768}, {512, 256, 256}, {64, 256, 32}, {64, 0, 64}, {1, 256, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.limit << " less " << c.reserve);
    EXPECT_EQ(ConnectionBoundOf(c.limit, c.reserve), c.bound);
  }
}

TEST(ConnectionLimitsTest, PlacesAreBoundedPerKeyAndInAllAndComeBackWhenReleased) {
  auto limits = std::make_shared<ConnectionLimits>(2, 100, 3);
  using Refusal = ConnectionLimits::Refusal;
  std::vector<ConnectionPlace> held(3);
  EXPECT_EQ(limits->Take("a", "n", held[0]), Refusal::kNone);
  EXPECT_EQ(limits->Take("a", "n", held[1]), Refusal::kNone);
  ConnectionPlace refused;
  EXPECT_EQ(limits->Take("a", "n", refused), Refusal::kAddress);
  EXPECT_EQ(limits->Take("b", "n", held[2]), Refusal::kNone);
  EXPECT_EQ(limits->Take("c", "n", refused), Refusal::kTotal);  // none of them idle
  EXPECT_EQ(limits->Open(), 3u);

  held[0].Release();
  held[0].Release();  // once only
  EXPECT_EQ(limits->OpenFrom("a"), 1u);
  EXPECT_EQ(limits->Take("c", "n", held[0]), Refusal::kNone);
  ConnectionPlace moved = std::move(held[2]);  // a place moves with its connection
  held[2] = std::move(held[1]);
  EXPECT_EQ(limits->Open(), 3u);
  held.clear();
  EXPECT_EQ(limits->Open(), 1u);
  moved = ConnectionPlace();
  EXPECT_EQ(limits->Open(), 0u);
  EXPECT_EQ(limits->OpenFrom("a"), 0u);
  EXPECT_EQ(limits->OpenIn("n"), 0u);
}

// A network holds at most its bound whatever its addresses, and never more
// than the server's bound.
TEST(ConnectionLimitsTest, ANetworkHoldsAtMostItsBoundOverItsAddresses) {
  using Refusal = ConnectionLimits::Refusal;
  auto limits = std::make_shared<ConnectionLimits>(2, 3, 10);
  std::vector<ConnectionPlace> held(4);
  EXPECT_EQ(limits->Take("10.0.0.1", "10.0.0.0/24", held[0]), Refusal::kNone);
  EXPECT_EQ(limits->Take("10.0.0.1", "10.0.0.0/24", held[1]), Refusal::kNone);
  EXPECT_EQ(limits->Take("10.0.0.2", "10.0.0.0/24", held[2]), Refusal::kNone);
  ConnectionPlace refused;
  EXPECT_EQ(limits->Take("10.0.0.3", "10.0.0.0/24", refused), Refusal::kNetwork);
  EXPECT_EQ(limits->Take("10.0.1.3", "10.0.1.0/24", held[3]), Refusal::kNone);
  EXPECT_EQ(limits->OpenIn("10.0.0.0/24"), 3u);
  held[0].Release();
  EXPECT_EQ(limits->Take("10.0.0.3", "10.0.0.0/24", held[0]), Refusal::kNone);

  EXPECT_EQ(ConnectionLimits(256, 1024, 100).per_network(), 100u);
}

// At the bound a new connection takes the place of the connection idle the
// longest, whose reclaim runs once; one that went busy again is not taken,
// and a taken one learns it when it next goes busy. Past half the bound
// (and only then) those idle since a time are taken back, oldest first.
TEST(ConnectionLimitsTest, IdlePlacesAreTakenBackOldestFirst) {
  using Refusal = ConnectionLimits::Refusal;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0 = Clock::now();
  const auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
  auto limits = std::make_shared<ConnectionLimits>(10, 10, 4);
  std::vector<ConnectionPlace> held(4);
  std::vector<int> reclaimed;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(limits->Take("a" + std::to_string(i), "n", held[i]), Refusal::kNone);
    held[i].OnReclaim([&reclaimed, i] { reclaimed.push_back(i); });
  }
  held[2].Idle(at(1));
  held[0].Idle(at(2));
  held[1].Idle(at(3));
  EXPECT_TRUE(held[1].Busy());  // busy again: not idle any more
  EXPECT_EQ(limits->IdleCount(), 2u);

  ConnectionPlace newer;
  EXPECT_EQ(limits->Take("b", "n", newer), Refusal::kNone);
  EXPECT_EQ(reclaimed, std::vector<int>{2});
  EXPECT_EQ(limits->Open(), 4u);
  EXPECT_EQ(limits->OpenFrom("a2"), 0u);
  EXPECT_FALSE(held[2].Busy());  // its place is gone: it closes
  held[2].Release();             // and ends, counted down once only
  EXPECT_EQ(limits->Open(), 4u);

  // 4 of 4 open: past half. Idle since 2 s or earlier: held[0] only.
  held[3].Idle(at(5));
  EXPECT_EQ(limits->ReclaimIdle(at(2)), 1u);
  EXPECT_EQ(reclaimed, (std::vector<int>{2, 0}));
  EXPECT_EQ(limits->Open(), 3u);
  // A loop that read its clock before another's went idle counts from the other's time.
  held[1].Idle(at(4));
  EXPECT_EQ(limits->ReclaimIdle(at(4)), 0u);
  // At half (2 of 4) nothing is taken back, however long idle.
  newer.Release();
  EXPECT_EQ(limits->Open(), 2u);
  EXPECT_EQ(limits->ReclaimIdle(at(60)), 0u);
  ConnectionPlace again;
  EXPECT_EQ(limits->Take("c", "n", again), Refusal::kNone);
  EXPECT_EQ(limits->ReclaimIdle(at(60)), 2u);
  EXPECT_EQ(reclaimed, (std::vector<int>{2, 0, 3, 1}));
  EXPECT_EQ(limits->Open(), 1u);
  EXPECT_EQ(limits->IdleCount(), 0u);
  held.clear();
  EXPECT_EQ(limits->Open(), 1u);
}

// Each loop lists its idle connections apart; the bound and the reclaim
// still take the connection idle the longest of all loops, and one that went
// busy again in its own list is never taken.
TEST(ConnectionLimitsTest, IdlePlacesOfEveryLoopAreTakenBackOldestFirst) {
  using Refusal = ConnectionLimits::Refusal;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0 = Clock::now();
  const auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
  auto limits = std::make_shared<ConnectionLimits>(10, 10, 5, 3);
  std::vector<ConnectionPlace> held(5);
  std::vector<int> reclaimed;
  const std::string addresses[] = {"a0", "a1", "a2", "a3", "a4"};
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(limits->Take(addresses[i], "n", held[i], i), Refusal::kNone);  // loops 0 1 2 0 1
    held[i].OnReclaim([&reclaimed, i] { reclaimed.push_back(i); });
  }
  held[4].Idle(at(1));          // loop 1
  held[2].Idle(at(2));          // loop 2
  held[0].Idle(at(3));          // loop 0
  held[1].Idle(at(4));          // loop 1, behind held[4]
  held[3].Idle(at(5));          // loop 0, behind held[0]
  EXPECT_TRUE(held[4].Busy());  // the oldest, busy again
  EXPECT_EQ(limits->IdleCount(), 4u);

  ConnectionPlace newer;
  EXPECT_EQ(limits->Take("b", "n", newer, 2), Refusal::kNone);
  EXPECT_EQ(reclaimed, std::vector<int>{2});
  EXPECT_FALSE(held[2].Busy());
  // 5 of 5 open: past half. Idle since 4 s or earlier: held[0], then held[1].
  EXPECT_EQ(limits->ReclaimIdle(at(4)), 2u);
  EXPECT_EQ(reclaimed, (std::vector<int>{2, 0, 1}));
  EXPECT_EQ(limits->IdleCount(), 1u);
  EXPECT_EQ(limits->Open(), 3u);
  held.clear();
  newer.Release();
  EXPECT_EQ(limits->Open(), 0u);
  EXPECT_EQ(limits->IdleCount(), 0u);
}

TEST(ConnectionLimitsTest, ANetworkIsASlash24OfIpv4AndASlash48OfIpv6) {
  struct Case {
    std::string host, counted;
  } cases[] = {
      {"10.0.0.1", "10.0.0.0/24"},
      {"10.0.0.255", "10.0.0.0/24"},
      {"10.0.1.7", "10.0.1.0/24"},
      {"::ffff:10.0.0.7", "10.0.0.0/24"},
      {"2001:db8:1:2::1", "2001:db8:1::/48"},
      {"2001:DB8:1:ffff:ffff:ffff:ffff:ffff", "2001:db8:1::/48"},
      {"2001:db8:2::1", "2001:db8:2::/48"},
      {"::1", "::/48"},
      {"fe80::1%eth0", "fe80::/48"},
      {"", ""},
      {"not-an-address", "not-an-address"},
  };
  for (const Case& c : cases) EXPECT_EQ(CountedNetworkOf(c.host), c.counted) << c.host;
}

}  // namespace
}  // namespace gnss
