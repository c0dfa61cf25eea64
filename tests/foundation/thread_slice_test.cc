#include "foundation/thread_slice.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace gnss {
namespace {

using std::chrono::microseconds;

TEST(ThreadTimeSlice, TheTurnAskedIsKeptWithinTheKernelsBoundsAndTheNiceValueStays) {
  struct Case {
    int nice;
    microseconds asked;
    microseconds kept;
  };
  const Case cases[] = {
      {0, microseconds(100), microseconds(100)},
      {0, microseconds(700), microseconds(700)},
      {5, microseconds(100), microseconds(100)},  // a nice value is neither lost nor raised
      {0, microseconds(10), microseconds(100)},   // below the least turn
  };
  for (const Case& c : cases) {
    // On a thread of its own, so the test runner's thread keeps its turns.
    std::thread([&] {
      const id_t tid = static_cast<id_t>(::syscall(SYS_gettid));
      ASSERT_EQ(::setpriority(PRIO_PROCESS, tid, c.nice), 0);
      const microseconds before = ThreadTimeSlice();
      Error err = SetThreadTimeSlice(c.asked);
      ASSERT_TRUE(err.ok()) << err.message();
      if (ThreadTimeSlice() == before && before != c.kept) {
        GTEST_SKIP() << "this kernel keeps no turn per thread";
      }
      EXPECT_EQ(ThreadTimeSlice(), c.kept) << c.asked.count();
      EXPECT_EQ(::getpriority(PRIO_PROCESS, tid), c.nice) << c.asked.count();
    }).join();
  }
}

}  // namespace
}  // namespace gnss
