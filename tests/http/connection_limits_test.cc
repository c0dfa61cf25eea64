#include "http/connection_limits.h"

#include <gtest/gtest.h>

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
  auto limits = std::make_shared<ConnectionLimits>(2, 3);
  using Refusal = ConnectionLimits::Refusal;
  std::vector<ConnectionPlace> held(3);
  EXPECT_EQ(limits->Take("a", held[0]), Refusal::kNone);
  EXPECT_EQ(limits->Take("a", held[1]), Refusal::kNone);
  ConnectionPlace refused;
  EXPECT_EQ(limits->Take("a", refused), Refusal::kAddress);
  EXPECT_EQ(limits->Take("b", held[2]), Refusal::kNone);
  EXPECT_EQ(limits->Take("c", refused), Refusal::kTotal);
  EXPECT_EQ(limits->Open(), 3u);

  held[0].Release();
  held[0].Release();  // once only
  EXPECT_EQ(limits->OpenFrom("a"), 1u);
  EXPECT_EQ(limits->Take("c", held[0]), Refusal::kNone);
  ConnectionPlace moved = std::move(held[2]);  // a place moves with its connection
  held[2] = std::move(held[1]);
  EXPECT_EQ(limits->Open(), 3u);
  held.clear();
  EXPECT_EQ(limits->Open(), 1u);
  moved = ConnectionPlace();
  EXPECT_EQ(limits->Open(), 0u);
  EXPECT_EQ(limits->OpenFrom("a"), 0u);
}

}  // namespace
}  // namespace gnss
