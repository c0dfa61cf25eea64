#include "http/event_loops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <thread>

#include "support/test_sync.h"

namespace gnss {
namespace {

// An idle service lets the monitor sleep; a handler that then blocks its
// loop still has the loop handed over (the handler's start wakes the
// monitor): the task queued behind it runs while it waits.
TEST(EventLoopsTest, HandlerBlockingAfterAnIdleSpellIsHandedOver) {
  EventLoops loops(1, 4);
  testing::JoinedThread running([&] { loops.Run(); }, [&] { loops.Stop(); });
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(testing::AwaitTrueWithin(std::chrono::seconds(10), [&] { return loops.monitor_asleep(); }));
    std::atomic<bool> behind_ran{false};
    std::atomic<int> outcome{-1};  // 1: the task behind ran while the handler waited
    boost::asio::post(loops.Loop(0), [&] {
      EventLoops::Blocking([&] {
        boost::asio::post(loops.Loop(0), [&] { behind_ran = true; });
        outcome = testing::AwaitTrueWithin(std::chrono::seconds(10), [&] { return behind_ran.load(); }) ? 1 : 0;
      });
    });
    ASSERT_TRUE(testing::AwaitTrueWithin(std::chrono::seconds(20), [&] { return outcome.load() >= 0; }));
    EXPECT_EQ(outcome.load(), 1);
  }
  running.Join();
}

}  // namespace
}  // namespace gnss
