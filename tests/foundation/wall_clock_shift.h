// Moves this test process's wall clock (CLOCK_REALTIME as clock_gettime gives
// it, which std::chrono::system_clock and Time::Now read) by an offset, as an
// operator or a time service stepping the clock would. The monotonic clock is
// left as it is. Any thread; for tests that run in a process of their own.
#pragma once

#include <chrono>

namespace gnss::testing {

void ShiftWallClock(std::chrono::nanoseconds offset);

}  // namespace gnss::testing
