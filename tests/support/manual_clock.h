// A wall clock that a test moves by hand, for the components that take a
// Clock: they read the time the test set instead of the test waiting for it.
// Thread-safe: the component's threads read it while the test moves it.
#pragma once

#include <mutex>

#include "foundation/clock.h"
#include "foundation/time_value.h"

namespace gnss::testing {

class ManualClock {
 public:
  // Every reading moves the clock on by step_per_read after it is taken.
  explicit ManualClock(Time start, Duration step_per_read = Duration(0)) : now_(start), step_(step_per_read) {}
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  Time Now() {
    std::lock_guard lock(mu_);
    Time t = now_;
    now_ = now_.Add(step_);
    return t;
  }
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
  }
  // A Clock reading this one, which must outlive every use of it.
  Clock AsClock() {
    return [this] { return Now(); };
  }

 private:
  std::mutex mu_;
  Time now_;  // guarded by mu_
  const Duration step_;
};

}  // namespace gnss::testing
