#include "foundation/every_second_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/manual_clock.h"

namespace gnss {
namespace {

// Occurrences in a burst: the first ones get their lines, the rest are
// counted into the first line of the next second, whatever the clock does.
TEST(EverySecondLogTest, AtMostTheLinesOfASecondEachWithTheCountSinceTheLast) {
  testing::ManualClock clock(Time::FromCivil(2026, 12, 16, 10, 0, 0, 0, Zone::Utc()));
  EverySecondLog one(1, clock.AsClock());
  EverySecondLog three(3, clock.AsClock());
  std::vector<int64_t> lines_one, lines_three;
  auto burst = [&](int n) {
    for (int i = 0; i < n; ++i) {
      if (auto c = one.Note()) lines_one.push_back(*c);
      if (auto c = three.Note()) lines_three.push_back(*c);
    }
  };
  burst(1000);
  clock.Advance(kMillisecond * 999);
  burst(10);
  EXPECT_EQ(lines_one, (std::vector<int64_t>{1}));
  EXPECT_EQ(lines_three, (std::vector<int64_t>{1, 1, 1}));
  clock.Advance(kMillisecond * 1);
  burst(1);
  EXPECT_EQ(lines_one, (std::vector<int64_t>{1, 1010}));
  EXPECT_EQ(lines_three, (std::vector<int64_t>{1, 1, 1, 1008}));
  clock.Advance(-kSecond * 60);  // set back: a new second
  burst(1);
  EXPECT_EQ(lines_one.back(), 1);
}

TEST(EverySecondLogTest, StatementHeadKeepsWholeCharactersWithin300Bytes) {
  EXPECT_EQ(StatementHead("SELECT 1"), "SELECT 1");
  const std::string long_text = "INSERT INTO t VALUES ('" + std::string(298, 'x') + "中')";
  const std::string head = StatementHead(long_text);
  EXPECT_EQ(head, long_text.substr(0, 300) + "...");
  const std::string wide = std::string(299, 'a') + "中中";  // the character at byte 299 does not fit
  EXPECT_EQ(StatementHead(wide), std::string(299, 'a') + "...");
}

}  // namespace
}  // namespace gnss
