/*
 * Replaces clock_gettime for the process and adds a settable offset to the two realtime clocks.
 * ShiftWallClock stores the offset in an atomic, which each call reads after asking the real
 * function.
 */
#include "foundation/wall_clock_shift.h"

#include <dlfcn.h>
#include <time.h>

#include <atomic>
#include <cstdint>

namespace {

std::atomic<int64_t> wall_offset_ns{0};

using ClockGetTime = int (*)(clockid_t, struct timespec*);

ClockGetTime RealClockGetTime() {
  // RTLD_NEXT skips this definition; finding it again would recurse without end.
  static ClockGetTime real = reinterpret_cast<ClockGetTime>(::dlsym(RTLD_NEXT, "clock_gettime"));
  return real;
}

}  // namespace

// The program's own definition comes before the C library's for every caller
// in the process, the C++ library included.
extern "C" int clock_gettime(clockid_t clock, struct timespec* ts) {
  int rc = RealClockGetTime()(clock, ts);
  int64_t offset = wall_offset_ns.load(std::memory_order_relaxed);
  if (rc != 0 || offset == 0 || (clock != CLOCK_REALTIME && clock != CLOCK_REALTIME_COARSE)) return rc;
  int64_t ns = static_cast<int64_t>(ts->tv_sec) * 1'000'000'000 + ts->tv_nsec + offset;
  ts->tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  ts->tv_nsec = static_cast<long>(ns % 1'000'000'000);
  // Division truncates toward zero, so a total of -1 ns becomes second -1 with 999999999 ns.
  if (ts->tv_nsec < 0) {
    ts->tv_nsec += 1'000'000'000;
    ts->tv_sec -= 1;
  }
  return rc;
}

namespace gnss::testing {

void ShiftWallClock(std::chrono::nanoseconds offset) {
  // Replaces the earlier offset, so zero restores the real time.
  wall_offset_ns.store(offset.count(), std::memory_order_relaxed);
}

}  // namespace gnss::testing
