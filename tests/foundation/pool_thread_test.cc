#include "foundation/pool_thread.h"
#include "support/test_sync.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

namespace gnss {
namespace {

// A child forked while the parent has parked pool threads: those threads do
// not exist in the child, so a body handed to one of them would never run.
TEST(PoolThreadTest, AForkedChildRunsTheBodiesItStarts) {
  std::atomic<bool> ran{false};
  ASSERT_FALSE(StartPoolThread([&] { ran = true; }));
  testing::AwaitTrue([&] { return ran.load() && ParkedPoolThreads() > 0; });

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::atomic<bool> child_ran{false};
    if (StartPoolThread([&] { child_ran = true; })) _exit(3);
    bool ok = testing::AwaitTrueWithin(std::chrono::seconds(10), [&] { return child_ran.load(); });
    _exit(ok ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace gnss
