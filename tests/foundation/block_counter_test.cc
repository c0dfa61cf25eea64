/*
 * Exercises a counter that lends out a fixed number of tokens and makes further callers wait until
 * one comes back. A token returns through EndUse or when its object is destroyed, also while an
 * exception unwinds. The threaded tests watch WaitCnt to know that a caller is queued before they
 * release a token. The text report is compared with the tokens still held.
 */
#include "foundation/block_counter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/panic.h"
#include "support/test_sync.h"

namespace gnss {
namespace {

using testing::AwaitTrue;

TEST(BlockCounterTest, FortyFirstCallerWaitsUntilATokenComesBack) {
  BlockCounter block(40);
  std::vector<BlockToken> held;
  for (int i = 0; i < 40; ++i) held.push_back(block.BeginUse2());
  EXPECT_EQ(block.UseCnt(), 40);

  std::atomic<bool> got{false};
  std::thread late([&] {
    BlockToken token = block.BeginUse2();
    got = true;
  });
  AwaitTrue([&] { return block.WaitCnt() == 1; });
  EXPECT_FALSE(got.load());
  EXPECT_EQ(block.UseCnt(), 40);

  // The spent token object stays in held, so the clear below destroys 40 objects while only 39
  // uses are left. The final count of 0 shows that an ended token is not returned twice.
  held.front().EndUse();
  late.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(block.UseCnt(), 39);  // the late caller's token is back too
  held.clear();
  EXPECT_EQ(block.UseCnt(), 0);
}

TEST(BlockCounterTest, WaitersAreServedInArrivalOrder) {
  BlockCounter block(1);
  BlockToken first = block.BeginUse2();
  constexpr int kWaiters = 8;
  std::vector<int> served;
  std::mutex served_mu;
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      // Declared before the lock, the token is destroyed after it. With a single token, the next
      // waiter can't record itself until this one has, so served shows the order of service.
      BlockToken token = block.BeginUse2();
      std::lock_guard lock(served_mu);
      served.push_back(i);
    });
    // Each thread must be queued before the next one starts, or the scheduler could change the
    // arrival order.
    AwaitTrue([&] { return block.WaitCnt() == i + 1; });
  }
  first.EndUse();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(BlockCounterTest, StringListsHoldersOldestFirst) {
  BlockCounter block(40);
  std::vector<BlockToken> held;
  for (int i = 0; i < 40; ++i) {
    held.push_back(block.BeginUse2());
    held.back().SetDebugInfo("sql " + std::to_string(i));
  }
  std::string text = block.String();
  ASSERT_TRUE(text.starts_with("max:40, block cnt:40\r\n")) << text;

  // The lazy group ends at the first blank line, so one match can't swallow the following holders.
  const std::regex item(
      "id:(\\d+), start block time:\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}, debuginfo:sql (\\d+), "
      "callstack:\r\n([\\s\\S]*?)\r\n\r\n");
  std::vector<int> order;
  std::vector<uint64_t> ids;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), item); it != std::sregex_iterator(); ++it) {
    order.push_back(std::stoi((*it)[2]));
    ids.push_back(std::stoull((*it)[1]));
    EXPECT_FALSE((*it)[3].str().empty());
  }
  ASSERT_EQ(order.size(), 40u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(order[i], i);
    EXPECT_EQ(ids[i], held[i].id());
  }

  held.resize(10);
  EXPECT_TRUE(block.String().starts_with("max:40, block cnt:10\r\n"));
}

TEST(BlockCounterTest, FaultingHolderGivesItsTokenBack) {
  BlockCounter block(2);
  // Three faults against two tokens: if a fault kept its token, the third BeginUse2 would wait
  // forever.
  for (int i = 0; i < 3; ++i) {
    PanicHandler([&] {
      BlockToken token = block.BeginUse2();
      throw std::runtime_error("query failed half way");
    });
  }
  EXPECT_EQ(block.UseCnt(), 0);
  EXPECT_EQ(block.String(), "max:2, block cnt:0\r\n");
}

}  // namespace
}  // namespace gnss
