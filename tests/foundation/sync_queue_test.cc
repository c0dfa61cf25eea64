/*
 * Checks a queue that threads share. One thread first sees that an empty pop gives no value and
 * that items leave in push order, then four producers push while the test thread pops until it has
 * taken all 20000 numbers.
 */
#include "foundation/sync_queue.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace gnss {
namespace {

TEST(SyncQueueTest, FirstInFirstOutAcrossThreads) {
  SyncQueue<std::string> queue;
  EXPECT_FALSE(queue.Pop().has_value());
  queue.Push("a");
  queue.Push("b");
  EXPECT_EQ(queue.Count(), 2);
  EXPECT_EQ(queue.Pop().value(), "a");
  EXPECT_EQ(queue.Pop().value(), "b");

  // Each producer's values come out in its own order, and none is lost or doubled.
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 5000;
  SyncQueue<int> numbers;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) numbers.Push(p * kPerProducer + i);
    });
  }
  // -1 lies below every pushed number, so producer 0's first value, 0, passes the check too.
  std::vector<int> last(kProducers, -1);
  int taken = 0;
  while (taken < kProducers * kPerProducer) {
    std::optional<int> v = numbers.Pop();
    if (!v) {
      std::this_thread::yield();
      continue;
    }
    // Each producer has its own range of 5000 numbers: 12345 / 5000 = 2 names producer 2.
    int p = *v / kPerProducer;
    ASSERT_GT(*v, last[p]);
    last[p] = *v;
    ++taken;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(numbers.Count(), 0);
}

}  // namespace
}  // namespace gnss
