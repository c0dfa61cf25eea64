#include "http/handler_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "support/test_sync.h"

namespace gnss {
namespace {

// Jobs that wait at the gate, counted as they start and finish.
struct GatedJobs {
  testing::Gate gate;
  std::atomic<int> running{0};
  std::atomic<int> finished{0};
  std::function<void()> Job() {
    return [this] {
      ++running;
      gate.Wait();
      ++finished;
    };
  }
};

TEST(HandlerPoolTest, ThreadsUpToTheMaximumThenAQueueThenRefusal) {
  GatedJobs jobs;
  HandlerPool pool(2, 1);
  EXPECT_TRUE(pool.Post(jobs.Job()));
  EXPECT_TRUE(pool.Post(jobs.Job()));
  testing::AwaitTrue([&] { return jobs.running == 2; });
  EXPECT_EQ(pool.threads(), 2u);
  EXPECT_TRUE(pool.Post(jobs.Job()));  // waits in the queue
  EXPECT_EQ(pool.queued(), 1u);
  EXPECT_FALSE(pool.Post(jobs.Job()));  // beyond the queue
  jobs.gate.Open();
  testing::AwaitTrue([&] { return jobs.finished == 3; });
  EXPECT_EQ(pool.threads(), 2u);  // reused, not more
}

TEST(HandlerPoolTest, PlacesTakenByCallersCountAgainstTheMaximum) {
  HandlerPool pool(2, 1);
  EXPECT_TRUE(pool.TryEnter());
  EXPECT_TRUE(pool.TryEnter());
  EXPECT_FALSE(pool.TryEnter());
  std::atomic<int> ran{0};
  EXPECT_TRUE(pool.Post([&] { ++ran; }));  // waits for a place
  EXPECT_EQ(pool.queued(), 1u);
  EXPECT_FALSE(pool.Post([&] { ++ran; }));  // beyond the queue
  EXPECT_EQ(ran, 0);
  pool.Leave();
  testing::AwaitTrue([&] { return ran == 1; });
  EXPECT_EQ(pool.queued(), 0u);
  // The job's place is free again once it has run: the caller takes it.
  testing::AwaitTrue([&] {
    if (!pool.TryEnter()) return false;
    pool.Leave();
    return true;
  });
  std::thread stopper([&] { pool.Stop(); });  // waits for the place still taken
  pool.Leave();
  stopper.join();
  EXPECT_FALSE(pool.TryEnter());
}

TEST(HandlerPoolTest, IdleThreadsLeaveAndAFaultingJobKeepsThePool) {
  HandlerPool pool(4, 16, std::chrono::milliseconds(20));
  std::atomic<int> ran{0};
  EXPECT_TRUE(pool.Post([] { throw std::runtime_error("handler fault"); }));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(pool.Post([&] { ++ran; }));
  testing::AwaitTrue([&] { return ran == 5; });
  testing::AwaitTrue([&] { return pool.threads() == 0; });
  EXPECT_TRUE(pool.Post([] {}));
}

TEST(HandlerPoolTest, StopDropsQueuedJobsAndWaitsForRunningOnes) {
  GatedJobs jobs;
  auto pool = std::make_unique<HandlerPool>(1, 4);
  auto held = std::make_shared<int>(0);
  EXPECT_TRUE(pool->Post(jobs.Job()));
  testing::AwaitTrue([&] { return jobs.running == 1; });
  std::atomic<bool> queued_ran{false};
  EXPECT_TRUE(pool->Post([held, &queued_ran] { queued_ran = true; }));
  std::thread stopper([&] { pool->Stop(); });
  testing::AwaitTrue([&] { return pool->queued() == 0; });  // Stop has taken the queue
  jobs.gate.Open();
  stopper.join();
  EXPECT_FALSE(queued_ran);
  EXPECT_EQ(held.use_count(), 1);  // the dropped job released what it held
  EXPECT_FALSE(pool->Post([] {}));
}

}  // namespace
}  // namespace gnss
