// Running test code on fewer CPUs than the test's thread may use, with no
// change to the test's own thread: a new thread is narrowed and ends, so
// nothing is left to restore for the tests after it. Thread-safe.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>

#include <functional>
#include <thread>
#include <vector>

namespace gnss::testing {

// The CPUs of the calling thread's affinity mask, in order.
inline std::vector<int> ThreadMaskCpus() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  EXPECT_EQ(::sched_getaffinity(0, sizeof(mask), &mask), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &mask)) cpus.push_back(cpu);
  }
  return cpus;
}

// Runs fn on a new thread whose mask holds only cpus, and waits for it.
inline void RunOnCpus(const std::vector<int>& cpus, const std::function<void()>& fn) {
  std::thread narrowed([&] {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    for (int cpu : cpus) CPU_SET(cpu, &mask);
    ASSERT_EQ(::sched_setaffinity(0, sizeof(mask), &mask), 0);
    fn();
  });
  narrowed.join();
}

}  // namespace gnss::testing
