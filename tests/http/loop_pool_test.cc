#include "http/internal/loop_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gnss {
namespace {

// A pool of at most 4 objects and 100 bytes, steered step by step: "k30"
// keeps an object of 30 bytes, "t" takes one (and fails the case when none
// comes), "-" takes from an empty pool, "|" is a turn of the give-back.
struct Case {
  const char* name;
  std::vector<std::string> steps;
  std::vector<std::size_t> freed_per_turn;
  std::size_t kept;
  std::size_t room;
};

TEST(LoopPoolTest, KeepsWithinItsBoundsAndFreesWhatAWholeTurnDidNotNeed) {
  const Case cases[] = {
      {"a burst is freed at the second turn after it", {"k10", "k10", "k10", "|", "|"}, {0, 3}, 0, 0},
      {"steady use keeps only what it needs",
       {"k10", "k10", "k10", "|", "t", "k10", "|", "t", "k10", "|"},
       {0, 2, 0},
       1,
       10},
      {"what is taken back in a turn stays", {"k10", "k10", "|", "t", "t", "k10", "k10", "|"}, {0, 0}, 2, 20},
      {"at most four", {"k1", "k1", "k1", "k1", "k1", "k1"}, {}, 4, 4},
      {"at most 100 bytes", {"k60", "k60", "k40", "k1"}, {}, 2, 100},
      {"a take from an empty pool gets none", {"-", "k5", "t", "-"}, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopPool<std::size_t> pool(4, 100);
    std::vector<std::size_t> freed;
    for (const std::string& step : c.steps) {
      if (step == "|") {
        freed.push_back(pool.GiveBackIdle());
      } else if (step == "t") {
        ASSERT_NE(pool.Take(), nullptr);
      } else if (step == "-") {
        ASSERT_EQ(pool.Take(), nullptr);
      } else {
        std::size_t room = std::stoul(step.substr(1));
        pool.Keep(std::make_shared<std::size_t>(room), room);
      }
    }
    EXPECT_EQ(freed, c.freed_per_turn);
    EXPECT_EQ(pool.kept(), c.kept);
    EXPECT_EQ(pool.room(), c.room);
  }
}

// The last object kept is the first taken (its memory is the warmest), and
// the turns free the oldest.
TEST(LoopPoolTest, TakesTheLastKeptAndFreesTheOldest) {
  LoopPool<int> pool(8, 1000);
  for (int i = 1; i <= 3; ++i) pool.Keep(std::make_shared<int>(i), 1);
  EXPECT_EQ(pool.GiveBackIdle(), 0u);
  ASSERT_EQ(*pool.Take(), 3);  // the fewest kept in this turn: 2
  pool.Keep(std::make_shared<int>(4), 1);
  EXPECT_EQ(pool.GiveBackIdle(), 2u);  // 1 and 2 waited the whole turn
  ASSERT_EQ(pool.kept(), 1u);
  EXPECT_EQ(*pool.Take(), 4);
}

}  // namespace
}  // namespace gnss
